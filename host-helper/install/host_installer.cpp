/*
 * Implements the verify and install commands and, in the same class, the platform steps that an
 * install is made of. Install passes this object to the watch, which drives the run and calls back
 * into the steps; Verify runs the bundle checks directly. Processes, pauses and directory calls go
 * through the injected tools, so the steps hold no other state. Expected check failures become
 * text for the caller, while other exceptions pass through the steps.
 */
#include "install/host_installer.h"

#include <iostream>
#include <memory>

#include "install/install_errors.h"
#include "install/install_watch.h"
#include "install/paths.h"
#include "install/platform/system_tools.h"
#include "platform/posix_interop.h"

namespace Quillmoor::Agent::Host::Hosting {

using Infrastructure::PosixInterop;

namespace {

// Together these bound StopHosts to 50 × 200 ms, or 10 seconds of pauses, plus the time the pgrep
// runs take.
constexpr int kStopChecks = 50;
constexpr std::chrono::milliseconds kStopPause{200};

// The text of an invalid-data or I/O error; anything else goes on to the caller.
std::string MessageOfCheckError() {
    try {
        // Rethrows the exception being handled to learn its type, so this function may be called
        // only from inside a catch block; with no exception in flight, the program would
        // terminate.
        throw;
    } catch (const std::exception& error) {
        if (!IsInvalidDataError(error) && !IsIoError(error)) throw;
        return error.what();
    }
}

}  // namespace

MacOsHostInstaller::Tools MacOsHostInstaller::SystemTools() {
    return {MacOsBundleCheck::DefaultRunner(), Platform::RunSystemTool, ThreadSleep,
            {PosixInterop::ExchangeNames, PosixInterop::SyncDirectory}};
}

MacOsHostInstaller::MacOsHostInstaller() : MacOsHostInstaller(SystemTools()) {}

MacOsHostInstaller::MacOsHostInstaller(Tools tools) : tools_(std::move(tools)) {}

int MacOsHostInstaller::Install(const HostInstall& install) {
    SystemInstallClock clock;
    HostInstallWatch watch(*this, clock, tools_.sleep);
    try {
        return watch.Run(install);
    } catch (const std::exception& error) {
        // Whatever stopped the install, the front-end must not read success from it.
        std::cerr << "The install stopped: " << error.what() << "\n";
        return 1;
    }
}

int MacOsHostInstaller::Verify(const std::string& candidate, const std::string& installed,
                               std::ostream& output) {
    try {
        const std::optional<BundleIdentity> identity =
            MacOsBundleCheck::VerifyAsync(candidate, installed, tools_.checks);
        // A refusal leaves the output empty. Only an error puts text there along with status 1,
        // which lets the reader tell the two apart.
        if (!identity) return 1;
        const std::optional<std::string> installed_build =
            MacOsBundleCheck::InstalledBuildAsync(installed, tools_.checks);
        if (!installed_build) return 1;
        output << identity->Version + "\n" + identity->Build + "\n" + *installed_build + "\n";
        output.flush();
        return 0;
    } catch (...) {
        output << MessageOfCheckError();
        output.flush();
        return 1;
    }
}

void MacOsHostInstaller::WaitForExit(std::int32_t pid) { PosixInterop::WaitForExit(pid); }

std::optional<std::string> MacOsHostInstaller::VerifyStaged(const std::string& staging,
                                                            const std::string& destination,
                                                            const std::string& build) {
    try {
        const std::optional<BundleIdentity> identity =
            MacOsBundleCheck::VerifyAsync(staging, destination, tools_.checks);
        if (!identity) return "The staged bundle's signature, team, identifier, version or build was refused.";
        // Builds are compared as text, not as numbers: a staged "042" does not match an expected
        // "42".
        if (identity->Build == build) return std::nullopt;
        return "The staged bundle carries build " + identity->Build + ", not " + build + ".";
    } catch (...) {
        return MessageOfCheckError();
    }
}

bool MacOsHostInstaller::VerifyRestorePoint(const std::string& restore_point, std::ostream& output) {
    try {
        if (MacOsBundleCheck::CheckAsync(restore_point, tools_.checks)) return true;
        output << "The restore point " + restore_point + " failed its check.\n";
    } catch (...) {
        output << "The restore point " + restore_point + " could not be checked: " + MessageOfCheckError() + "\n";
    }
    return false;
}

std::string MacOsHostInstaller::RunningHostPattern(const std::string& destination) {
    static const std::string special = ".[]()*+?{}|^$\\";
    std::string pattern = "^";
    for (char c : destination) {
        if (special.find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    // The leading ^ keeps out processes that merely mention the path in a later argument, and the
    // ending accepts the executable with or without arguments but not a longer name.
    return pattern + "/Contents/MacOS/" + HostExecutable + "( |$)";
}

bool MacOsHostInstaller::IsHostRunning(const std::string& destination) {
    // Only "no process matched" counts as not running; a tool failure might hide a host.
    return tools_.run(Platform::kPgrepPath, {"-f", RunningHostPattern(destination)}).ExitCode != 1;
}

void MacOsHostInstaller::StopHosts(const std::string& destination) {
    // The kill is sent once and its status is not used; whether a host is left is decided by the
    // pgrep checks below.
    tools_.run(Platform::kPkillPath, {"-KILL", "-f", RunningHostPattern(destination)});
    for (int check = 0; check < kStopChecks; ++check) {
        if (!IsHostRunning(destination)) return;
        tools_.sleep(kStopPause);
    }
}

ExchangeResult MacOsHostInstaller::Exchange(const std::string& a, const std::string& b) {
    if (tools_.directories.exchange_names(a, b) != 0) return ExchangeResult::NotExchanged;
    try {
        // An exchange changes an entry in each parent directory, so both are flushed. An empty
        // parent means a bare name, which lives in the current directory.
        tools_.directories.sync_directory(ParentDirectory(a).empty() ? "." : ParentDirectory(a));
        tools_.directories.sync_directory(ParentDirectory(b).empty() ? "." : ParentDirectory(b));
    } catch (const std::exception& error) {
        if (!IsIoError(error)) throw;
        // The names are already swapped here, so this must stay distinct from NotExchanged, where
        // both bundles are still in their old places.
        return ExchangeResult::ExchangedNotFlushed;
    }
    return ExchangeResult::Exchanged;
}

bool MacOsHostInstaller::OpenApplication(const std::string& application) {
    return tools_.run(Platform::kOpenPath, {"-n", Infrastructure::ToolOperand(application)}).ExitCode == 0;
}

std::shared_ptr<IHostInstaller> CreateHostInstaller() { return std::make_shared<MacOsHostInstaller>(); }

}  // namespace Quillmoor::Agent::Host::Hosting
