// The operating-system implementations behind the helper's dispatch interfaces.
#pragma once

#include "core/helper_interfaces.h"

namespace Quillmoor::Agent::Host::Hosting {

// "terminal": open the terminal, make it the controlling terminal, write the ready byte 'R' to
// descriptor 1, move descriptors 0, 1 and 2 onto the terminal, execute the program.
// Every failure: 127, no message.
class PosixTerminalAttach final : public ITerminalAttach {
public:
    int AttachAndExec(const std::string& tty, const std::string& program,
                      const std::vector<std::string>& arguments) override;
};

// "relaunch": wait for the process to end, then execute the target (exec form) or
// "/usr/bin/open -n <application>" (open form). Every failure: 127, no message.
class MacOsRelauncher final : public IRelauncher {
public:
    int WaitThenLaunch(std::int32_t pid, bool exec, const std::string& target,
                       const std::vector<std::string>& arguments) override;
};

struct HostingPlatform {
    // A new record holding a new PosixTerminalAttach, installer, MacOsRelauncher and
    // UnsupportedShellDialog.
    static HelperPlatform CreateHelperPlatform();
};

}  // namespace Quillmoor::Agent::Host::Hosting
