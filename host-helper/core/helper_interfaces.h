// The helper's dispatch interfaces: the platform record the dispatcher hands commands to, the
// install record built from the "install" command line, and the four platform interfaces.
//
// Linking: the installer implementation lives in the install module (static library
// hosthelper_install), which defines CreateHostInstaller(). When that module is not part of the
// build, hosthelper_install_stub defines it instead and answers every install and verify with
// failure (exit status 1, nothing written).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/guid.h"

namespace Quillmoor::Agent::Host::Hosting {

// Built from the "install" command line: pid, destination, staging, build, upgrade id, status
// directory, restore point. ParentPid is > 0; UpgradeId prints in lower case whatever case was given.
struct HostInstall {
    std::int32_t ParentPid = 0;
    std::string Destination;
    std::string Staging;
    std::string Build;
    Guid UpgradeId;
    std::string StatusDirectory;
    std::string RestorePoint;

    bool operator==(const HostInstall&) const = default;
};

// "terminal": makes tty the controlling terminal, writes the ready byte, moves the standard
// streams onto it and executes program with [program, arguments...]. Returns an exit status
// (127) only on failure; on success the process is replaced.
class ITerminalAttach {
public:
    virtual ~ITerminalAttach() = default;
    virtual int AttachAndExec(const std::string& tty, const std::string& program,
                              const std::vector<std::string>& arguments) = 0;
};

// "relaunch": waits until pid has gone, then executes target with [target, arguments...] (exec set)
// or opens the application bundle target (exec clear; arguments empty). Returns an exit status
// (127) only on failure; on success the process is replaced.
class IRelauncher {
public:
    virtual ~IRelauncher() = default;
    virtual int WaitThenLaunch(std::int32_t pid, bool exec, const std::string& target,
                               const std::vector<std::string>& arguments) = 0;
};

// "verify" and "install". Verify writes its result and its error text to output (the helper's
// standard output). Both return an exit status: 0 success, 1 refused or failed.
class IHostInstaller {
public:
    virtual ~IHostInstaller() = default;
    virtual int Verify(const std::string& candidate, const std::string& installed,
                       std::ostream& output) = 0;
    virtual int Install(const HostInstall& install) = 0;
};

// A dialog service. On this operating system no dialog is offered: "dialog" always ends in
// UnsupportedHelperMode::Report.
class IShellDialog {
public:
    virtual ~IShellDialog() = default;
};

class UnsupportedShellDialog final : public IShellDialog {};

struct UnsupportedHelperMode {
    // Writes "This operation is not available on this operating system." to standard error; returns 3.
    static int Report();
};

// The operating-system implementations the dispatcher uses. Members compare one by one
// (the objects are compared by identity).
struct HelperPlatform {
    std::shared_ptr<ITerminalAttach> Terminal;
    std::shared_ptr<IRelauncher> Relauncher;
    std::shared_ptr<IHostInstaller> Installer;
    std::shared_ptr<IShellDialog> Dialog;

    bool operator==(const HelperPlatform&) const = default;
};

// A new installer (the platform's MacOsHostInstaller); defined by the install module, or by the
// stand-in library when that module is absent.
std::shared_ptr<IHostInstaller> CreateHostInstaller();

}  // namespace Quillmoor::Agent::Host::Hosting
