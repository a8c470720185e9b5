/*
 * Wraps system calls so that each one's error number survives in a per-thread variable, and builds
 * small process, file and socket operations on those wrappers. Recorded is the common path: it
 * clears errno, makes the call and stores the outcome for LastError. Since every wrapper
 * overwrites that value, a caller must read it before calling the next one. SyncDirectory and
 * WaitForExit show the two styles of use, one turning errors into exceptions and the other only
 * polling.
 */
#if defined(__APPLE__)
// Must be defined before string.h is first included, or the header does not declare memset_s.
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s
#endif
#include "platform/posix_interop.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#if defined(__APPLE__)
#include <stdio.h>  // renamex_np, RENAME_SWAP
#else
#include <stdio.h>  // renameat2, RENAME_EXCHANGE (glibc 2.28 and later)
#endif

#include "core/helper_errors.h"

namespace Quillmoor::Agent::Host::Infrastructure {

namespace {

// One per thread, so calls on other threads cannot overwrite an error before it is read.
thread_local int last_error = 0;

// Successful calls need not reset errno, so it is cleared first; otherwise an old error could be
// recorded for a call that worked.
template <typename Call>
auto Recorded(Call&& call) noexcept {
    errno = 0;
    auto result = call();
    last_error = errno;
    return result;
}

}  // namespace

int PosixInterop::LastError() noexcept { return last_error; }

// A function rather than a constant, because the value differs between systems and comes from a
// header included only here.
std::uint64_t PosixInterop::SetControllingTerminalRequest() noexcept {
    return static_cast<std::uint64_t>(TIOCSCTTY);
}

int PosixInterop::Kill(std::int32_t pid, std::int32_t signal) noexcept {
    return Recorded([&] { return ::kill(static_cast<pid_t>(pid), signal); });
}

int PosixInterop::DuplicateTo(int descriptor, int target) noexcept {
    return Recorded([&] { return ::dup2(descriptor, target); });
}

std::int64_t PosixInterop::Write(int descriptor, const void* buffer, std::size_t count) noexcept {
    return Recorded([&] { return static_cast<std::int64_t>(::write(descriptor, buffer, count)); });
}

// No mode is passed to open, so flags must not contain O_CREAT.
int PosixInterop::Open(const std::string& path, int flags) noexcept {
    return Recorded([&] { return ::open(path.c_str(), flags); });
}

int PosixInterop::FileSync(int descriptor) noexcept {
    return Recorded([&] { return ::fsync(descriptor); });
}

int PosixInterop::Close(int descriptor) noexcept {
    return Recorded([&] { return ::close(descriptor); });
}

int PosixInterop::Execute(const char* path, char* const argv[]) noexcept {
    return Recorded([&] { return ::execv(path, argv); });
}

int PosixInterop::IoctlNoArgument(int descriptor, std::uint64_t request) noexcept {
#if defined(__APPLE__)
    return Recorded([&] { return ::ioctl(descriptor, static_cast<unsigned long>(request)); });
#else
    return Recorded([&] { return ::ioctl(descriptor, static_cast<unsigned long>(request), 0); });
#endif
}

int PosixInterop::RenameExtended(const std::string& source, const std::string& target,
                                 std::uint32_t flags) noexcept {
#if defined(__APPLE__)
    return Recorded([&] { return ::renamex_np(source.c_str(), target.c_str(), flags); });
#else
    // Stops the build if the constant in the class ever differs from the Linux flag; the Darwin
    // branch has no such check.
    static_assert(RENAME_EXCHANGE == PosixInterop::RenameSwap);
    return Recorded([&] {
        // AT_FDCWD makes relative paths resolve against the working directory, as plain rename
        // does.
        return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
                           static_cast<unsigned int>(flags));
    });
#endif
}

void PosixInterop::SyncDirectory(const std::string& path) {
    int descriptor = Open(path, O_RDONLY);
    if (descriptor < 0) {
        throw IoError("Cannot open directory " + path + " to sync it (errno " +
                      std::to_string(LastError()) + ").");
    }
    int synced = FileSync(descriptor);
    // Taken before Close, which records its own result over it.
    int sync_error = LastError();
    Close(descriptor);
    if (synced != 0) {
        throw IoError("Cannot sync directory " + path + " (errno " + std::to_string(sync_error) +
                      ").");
    }
}

// Signal 0 delivers nothing and only tests the target. EPERM means the process exists but may not
// be signalled, so it counts as alive. An exited child that has not been reaped also counts.
bool PosixInterop::Alive(std::int32_t pid) noexcept {
    if (Kill(pid, 0) == 0) return true;
    return LastError() != EsrchError;
}

// Not for the caller's own unreaped child: it would stay alive by this test and the loop would not
// end.
void PosixInterop::WaitForExit(std::int32_t pid) {
    while (Alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void PosixInterop::Exec(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    // One extra slot for the null that ends the list.
    pointers.reserve(argv.size() + 1);
    for (const std::string& element : argv) pointers.push_back(const_cast<char*>(element.c_str()));
    pointers.push_back(nullptr);
    // The helper ignores SIGPIPE for itself; the program it becomes starts with the default.
    struct sigaction previous {};
    struct sigaction restored {};
    restored.sa_handler = SIG_DFL;
    sigemptyset(&restored.sa_mask);
    ::sigaction(SIGPIPE, &restored, &previous);
    // Does not return on success. What follows runs only after a failed exec and puts the earlier
    // SIGPIPE handling back, so the helper goes on as before.
    Execute(path.c_str(), pointers.data());
    int exec_error = last_error;
    ::sigaction(SIGPIPE, &previous, nullptr);
    last_error = exec_error;
}

// Both names must be on the same file system, as with any rename.
int PosixInterop::ExchangeNames(const std::string& a, const std::string& b) noexcept {
    return RenameExtended(a, b, RenameSwap);
}

// O_NOCTTY: the terminal becomes the controlling terminal only through TIOCSCTTY, never as a
// side effect of the open.
int PosixInterop::OpenTerminal(const std::string& path) noexcept { return Open(path, O_RDWR | O_NOCTTY); }

// The answer comes from the kernel's record of the peer, not from data the peer sends. A failed
// lookup counts as a different user.
bool PosixInterop::PeerIsSameUser(int socket_descriptor) noexcept {
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(socket_descriptor, &uid, &gid) != 0) return false;
    return uid == ::geteuid();
#else
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A reply of another size would leave the structure partly filled, so it is refused too.
    if (::getsockopt(socket_descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return false;
    }
    return credentials.uid == ::geteuid();
#endif
}

// A null buffer or a zero count is accepted and does nothing.
void PosixInterop::SecureZero(void* buffer, std::size_t count) noexcept {
    if (buffer == nullptr || count == 0) return;
#if defined(__APPLE__)
    ::memset_s(buffer, count, 0, count);
#else
    ::explicit_bzero(buffer, count);
#endif
}

}  // namespace Quillmoor::Agent::Host::Infrastructure
