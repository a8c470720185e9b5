// Child processes started directly with an argument list (never through a shell, no PATH
// search). The child gets SIGPIPE at its default disposition and an empty signal mask; the
// helper's close-on-exec descriptors (its channel socket among them) are not inherited.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Quillmoor::Agent::Host::Infrastructure {

struct ChildOptions {
    // Empty: the helper's working directory.
    std::string WorkingDirectory;
    // Standard output and standard error each to a pipe (read by ReadToEndAndWait); otherwise the
    // child inherits the helper's. Standard input is always inherited.
    bool RedirectOutput = false;
};

struct ChildOutput {
    int ExitCode = 0;    // exit code, or 128 + signal number
    std::string Output;  // standard output as read (untrimmed)
    std::string Errors;  // standard error as read (untrimmed)
};

// The exit code of a waitpid status: WEXITSTATUS, or 128 + WTERMSIG for a signal.
int ExitCodeOfWaitStatus(int status) noexcept;

// Waits for a child with waitpid (retrying on EINTR); returns ExitCodeOfWaitStatus, or -1 when the
// wait failed.
int WaitForChild(pid_t pid) noexcept;

class ChildProcess {
public:
    // Starts path with the argument vector [path, arguments...]. Throws StartError with the message
    // "{path} did not start." and the error number when fork, chdir or exec fails.
    static ChildProcess Start(const std::string& path, const std::vector<std::string>& arguments,
                              const ChildOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipes and reaps the child if nobody waited for it.
    ~ChildProcess();

    pid_t Pid() const noexcept { return pid_; }

    // Waits for the exit, no time limit; exit code or 128 + signal. With redirected output, the
    // pipes are drained first (see ReadToEndAndWait) so the child cannot stall on a full pipe.
    int Wait();

    // Reads standard output and standard error to their ends at the same time, then waits.
    // Without redirected output the two texts are empty. Throws IoError when reading fails.
    ChildOutput ReadToEndAndWait();

private:
    ChildProcess(pid_t pid, int out, int err) noexcept : pid_(pid), out_(out), err_(err) {}
    void ClosePipes() noexcept;

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
};

// Start, ReadToEndAndWait; the output is redirected whatever options says.
ChildOutput RunChild(const std::string& path, const std::vector<std::string>& arguments,
                     ChildOptions options = {});

}  // namespace Quillmoor::Agent::Host::Infrastructure
