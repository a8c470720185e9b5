/*
 * Launches a bundle's host executable detached from the helper and reports whether it really
 * started. A close-on-exec pipe carries the outcome: a successful exec closes it silently, a
 * failed one sends errno.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/host_installer.h"
#include "install/paths.h"
#include "install/platform/system_tools.h"

namespace Quillmoor::Agent::Host::Hosting::Platform {

using AppIdentity::MacOS::MacToolResult;

MacToolResult OpenStandIn(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2 || arguments[0] != "-n") return {1, "", "unrecognized arguments"};
    const std::string executable =
        JoinPath(arguments[1], std::string("Contents/MacOS/") + MacOsHostInstaller::HostExecutable);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {1, "", ""};
    // Two forks, so that the host is nobody's child here and the helper can end before it.
    const pid_t middle = fork();
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return {1, "", ""};
    }
    if (middle == 0) {
        close(report[0]);
        setsid();
        const pid_t host = fork();
        if (host == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
            execv(executable.c_str(), argv);
            const int error = errno;
            (void)!write(report[1], &error, sizeof error);
            _exit(127);
        }
        // Ending at once orphans the host, so the helper has only this short-lived process to
        // reap.
        _exit(host < 0 ? 1 : 0);
    }
    // The helper's own write end must be closed first, or the read below would never see end of
    // file.
    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // End of file alone is not enough: a failed second fork also closes the pipe without a
    // message, and shows only as exit status 1.
    const bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
    if (!started) return {1, "", "The application " + arguments[1] + " cannot be opened."};
    return {0, "", ""};
}

}  // namespace Quillmoor::Agent::Host::Hosting::Platform
