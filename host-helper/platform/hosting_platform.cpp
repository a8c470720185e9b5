/*
 * Implements the terminal attach and the relaunch on top of PosixInterop and bundles them with the
 * installer and dialog objects. Both operations end by replacing the current process, so a return
 * from either means failure, given as 127.
 */
#include "platform/hosting_platform.h"

#include "platform/posix_interop.h"
#include "platform/tool_paths.h"

namespace Quillmoor::Agent::Host::Hosting {

using Infrastructure::PosixInterop;

namespace {

// PosixInterop::Exec expects argv[0] in its list, so the program goes in front.
std::vector<std::string> WithProgram(const std::string& program,
                                     const std::vector<std::string>& arguments) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

int PosixTerminalAttach::AttachAndExec(const std::string& tty, const std::string& program,
                                       const std::vector<std::string>& arguments) {
    int terminal = PosixInterop::OpenTerminal(tty);
    if (terminal < 0) return 127;
    // The kernel grants this only to a session leader without a controlling terminal, so the
    // caller must have arranged that.
    if (PosixInterop::IoctlNoArgument(terminal, PosixInterop::SetControllingTerminalRequest()) != 0)
        return 127;
    const unsigned char ready = PosixInterop::ReadyByte;
    // Has to precede the loop, which replaces descriptor 1 with the terminal; the byte would
    // otherwise go there.
    if (PosixInterop::Write(1, &ready, 1) != 1) return 127;
    for (int target = 0; target <= 2; ++target) {
        if (PosixInterop::DuplicateTo(terminal, target) < 0) return 127;
    }
    // A descriptor from 0 to 2 is now a standard stream and must stay open.
    if (terminal > 2) PosixInterop::Close(terminal);
    PosixInterop::Exec(program, WithProgram(program, arguments));
    return 127;
}

int MacOsRelauncher::WaitThenLaunch(std::int32_t pid, bool exec, const std::string& target,
                                    const std::vector<std::string>& arguments) {
    PosixInterop::WaitForExit(pid);
    if (exec) {
        PosixInterop::Exec(target, WithProgram(target, arguments));
    } else {
        const std::string opener = Infrastructure::kOpenToolPath;
        // Only the target is passed on here; arguments serve the exec form alone.
        PosixInterop::Exec(opener, {opener, "-n", Infrastructure::ToolOperand(target)});
    }
    return 127;
}

HelperPlatform HostingPlatform::CreateHelperPlatform() {
    return HelperPlatform{std::make_shared<PosixTerminalAttach>(),
                          std::make_shared<MacOsRelauncher>(), CreateHostInstaller(),
                          std::make_shared<UnsupportedShellDialog>()};
}

}  // namespace Quillmoor::Agent::Host::Hosting
