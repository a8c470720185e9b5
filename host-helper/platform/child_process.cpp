/*
 * Starts a program with fork and execv, optionally captures its two output streams, and reaps it.
 * Start learns whether the exec worked from a close-on-exec status pipe: end of file means
 * success, an error number means failure. The ChildProcess it returns owns the process id and the
 * read ends of the pipes, with -1 marking a closed one. Those pipes have to be drained before the
 * wait, so Wait and ReadToEndAndWait call each other until both are closed.
 */
#include "platform/child_process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "core/helper_errors.h"

namespace Quillmoor::Agent::Host::Infrastructure {

namespace {

// A pipe whose two ends are close-on-exec; the child's copies made by dup2 are not.
bool MakePipe(int ends[2]) noexcept {
#if defined(__APPLE__)
    if (::pipe(ends) != 0) return false;
    for (int i = 0; i < 2; ++i) ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
    return true;
#else
    return ::pipe2(ends, O_CLOEXEC) == 0;
#endif
}

// Setting the descriptor to -1 makes a second call harmless, so cleanup paths may overlap.
void CloseIfOpen(int& descriptor) noexcept {
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

// Runs in the forked child: only async-signal-safe calls. Reports errno through status_fd.
[[noreturn]] void ChildMain(const char* path, char* const* argv, const char* directory, int out,
                            int err, int status_fd) noexcept {
    // An ignored signal stays ignored across exec, and the signal mask is inherited too, so both
    // are reset here.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGPIPE, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int error = 0;
    if (out >= 0 && (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)) error = errno;
    if (error == 0 && directory != nullptr && ::chdir(directory) != 0) error = errno;
    if (error == 0) {
        ::execv(path, argv);
        // execv returns only when it failed.
        error = errno;
    }
    // After a successful exec this is never reached, and the close-on-exec status pipe simply
    // closes. _exit then leaves without running exit handlers or flushing stdio buffers copied
    // from the parent.
    while (::write(status_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

}  // namespace

int ExitCodeOfWaitStatus(int status) noexcept {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int WaitForChild(pid_t pid) noexcept {
    int status = 0;
    for (;;) {
        pid_t result = ::waitpid(pid, &status, 0);
        if (result == pid) return ExitCodeOfWaitStatus(status);
        if (result < 0 && errno == EINTR) continue;
        return -1;
    }
}

ChildProcess ChildProcess::Start(const std::string& path, const std::vector<std::string>& arguments,
                                 const ChildOptions& options) {
    const std::string failure = path + " did not start.";

    // Everything the child touches is prepared before fork.
    std::vector<char*> argv;
    // Two extra slots: the path as argv[0] and the terminating null. The pointers borrow from path
    // and arguments, which outlive the fork.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const char* directory =
        options.WorkingDirectory.empty() ? nullptr : options.WorkingDirectory.c_str();

    // -1 marks an end that was not opened, so close_all works after a failure at any point.
    int status[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* ends : {status, out, err}) {
            CloseIfOpen(ends[0]);
            CloseIfOpen(ends[1]);
        }
    };
    if (!MakePipe(status) ||
        (options.RedirectOutput && (!MakePipe(out) || !MakePipe(err)))) {
        // Saved first, because closing descriptors can change errno.
        int error = errno;
        close_all();
        throw StartError(failure, error);
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        close_all();
        throw StartError(failure, error);
    }
    if (pid == 0) ChildMain(path.c_str(), argv.data(), directory, out[1], err[1], status[1]);

    // The parent must drop its write ends. While it held status[1] the read below would never see
    // the end, and the same goes for the output pipes in ReadToEndAndWait.
    CloseIfOpen(status[1]);
    CloseIfOpen(out[1]);
    CloseIfOpen(err[1]);

    // The status pipe closes empty when the exec succeeded, or carries the child's errno.
    int child_error = 0;
    std::size_t have = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&child_error);
    while (have < sizeof child_error) {
        ssize_t n = ::read(status[0], bytes + have, sizeof child_error - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    CloseIfOpen(status[0]);
    // No ChildProcess exists yet to reap the failed child, so it is done here before throwing. A
    // partly received error number is reported as EIO.
    if (have > 0) {
        WaitForChild(pid);
        CloseIfOpen(out[0]);
        CloseIfOpen(err[0]);
        throw StartError(failure, have == sizeof child_error ? child_error : EIO);
    }
    return ChildProcess(pid, out[0], err[0]);
}

// The source is left with no descriptors and marked as reaped, so its destructor neither closes
// nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_) {}

// Blocks until the child exits. The pipes are closed first so that a child still writing fails
// instead of stalling on a full pipe.
ChildProcess::~ChildProcess() {
    ClosePipes();
    if (pid_ > 0 && !reaped_) WaitForChild(pid_);
}

void ChildProcess::ClosePipes() noexcept {
    CloseIfOpen(out_);
    CloseIfOpen(err_);
}

int ChildProcess::Wait() {
    // ReadToEndAndWait calls back here once both pipes are closed, so this goes only one level
    // deep.
    if (out_ >= 0 || err_ >= 0) return ReadToEndAndWait().ExitCode;
    if (!reaped_) {
        // The code is kept because a child can be reaped only once; later calls return the stored
        // value.
        exit_code_ = WaitForChild(pid_);
        reaped_ = true;
    }
    return exit_code_;
}

ChildOutput ChildProcess::ReadToEndAndWait() {
    ChildOutput result;
    std::array<char, 4096> chunk{};
    while (out_ >= 0 || err_ >= 0) {
        // poll skips negative descriptors and clears their revents, so a finished pipe drops out.
        // Watching both keeps the child from blocking on one pipe while the helper waits on the
        // other.
        struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ClosePipes();
            throw IoError(std::string("Cannot read the output of a child process: ") +
                          std::strerror(error));
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read, which returns the remaining data first and 0 at the
            // end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            int& descriptor = i == 0 ? out_ : err_;
            std::string& text = i == 0 ? result.Output : result.Errors;
            ssize_t n = ::read(descriptor, chunk.data(), chunk.size());
            if (n > 0) {
                text.append(chunk.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                CloseIfOpen(descriptor);
            }
        }
    }
    result.ExitCode = Wait();
    return result;
}

ChildOutput RunChild(const std::string& path, const std::vector<std::string>& arguments,
                     ChildOptions options) {
    // options is a copy, so the caller's own is unchanged.
    options.RedirectOutput = true;
    return ChildProcess::Start(path, arguments, options).ReadToEndAndWait();
}

}  // namespace Quillmoor::Agent::Host::Infrastructure
