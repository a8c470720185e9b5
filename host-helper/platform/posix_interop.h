// Thin wrappers over the C library's process, file and terminal calls, each recording the error
// number of its call as the thread's last error number, and the small operations composed from
// them. Darwin and Linux differ only inside the implementation (renamex_np RENAME_SWAP versus
// renameat2 RENAME_EXCHANGE, getpeereid versus SO_PEERCRED, memset_s versus explicit_bzero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quillmoor::Agent::Host::Infrastructure {

class PosixInterop {
public:
    static constexpr int EsrchError = 3;            // ESRCH
    static constexpr std::uint32_t RenameSwap = 2;  // RENAME_SWAP (Darwin) / RENAME_EXCHANGE (Linux)
    static constexpr unsigned char ReadyByte = 0x52;
    // The system's request code that sets the controlling terminal.
    static std::uint64_t SetControllingTerminalRequest() noexcept;

    // The error number recorded by the last wrapper called on this thread (0 when it succeeded).
    static int LastError() noexcept;

    // --- wrappers: each sets errno to 0, calls, and records errno ---
    static int Kill(std::int32_t pid, std::int32_t signal) noexcept;
    static int DuplicateTo(int descriptor, int target) noexcept;
    static std::int64_t Write(int descriptor, const void* buffer, std::size_t count) noexcept;
    static int Open(const std::string& path, int flags) noexcept;
    static int FileSync(int descriptor) noexcept;
    static int Close(int descriptor) noexcept;
    // execv; returns only on failure, with -1.
    static int Execute(const char* path, char* const argv[]) noexcept;
    // ioctl without an argument of its own (TIOCSCTTY). On Linux, whose TIOCSCTTY reads a third
    // argument (the "steal" flag), 0 is passed explicitly so that a terminal is never taken away.
    static int IoctlNoArgument(int descriptor, std::uint64_t request) noexcept;
    // renamex_np on Darwin, renameat2 on Linux.
    static int RenameExtended(const std::string& source, const std::string& target,
                              std::uint32_t flags) noexcept;

    // --- composite operations ---
    // Opens the directory read-only, fsyncs it, closes it. Throws IoError:
    // "Cannot open directory {path} to sync it (errno {n})." / "Cannot sync directory {path} (errno {n})."
    static void SyncDirectory(const std::string& path);
    // True while the process exists (kill(pid, 0) succeeds or fails other than with ESRCH).
    static bool Alive(std::int32_t pid) noexcept;
    // Returns once the process no longer exists: tests first, then every 200 ms, no time limit.
    static void WaitForExit(std::int32_t pid);
    // execv(path, argv) with argv[0] included; SIGPIPE is restored to its default for the new
    // program. Returns only when the exec failed (LastError() tells why).
    static void Exec(const std::string& path, const std::vector<std::string>& argv);
    // Atomically swaps two existing directory entries. 0 on success, non-zero otherwise (LastError()).
    static int ExchangeNames(const std::string& a, const std::string& b) noexcept;
    // Open(path, O_RDWR | O_NOCTTY).
    static int OpenTerminal(const std::string& path) noexcept;

    // --- helpers of the channel and the secret buffers ---
    // True when the peer of a connected Unix-domain socket runs as this process's effective user.
    static bool PeerIsSameUser(int socket_descriptor) noexcept;
    // Overwrites the bytes with zeros in a way the compiler does not remove.
    static void SecureZero(void* buffer, std::size_t count) noexcept;
};

}  // namespace Quillmoor::Agent::Host::Infrastructure
