#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/helper_interfaces.h"
#include "install/bundle_check.h"
#include "install/install_steps.h"

// The "verify" and "install" commands, and the platform steps of an install.
namespace Quillmoor::Agent::Host::Hosting {

// Runs pgrep, pkill or the opener: exit status and the two texts; 127 when it cannot start.
using SystemToolRunner =
    std::function<MacToolResult(const std::string& tool, const std::vector<std::string>& arguments)>;

// Directory entry exchange and directory flush; replaced in tests to make them fail.
struct DirectoryOperations {
    std::function<int(const std::string&, const std::string&)> exchange_names;  // 0 when exchanged
    std::function<void(const std::string&)> sync_directory;                     // raises an I/O error
};

class MacOsHostInstaller final : public IHostInstaller, public IHostInstallSteps {
public:
    static constexpr const char* HostExecutable = "Quillmoor.Agent.Host.Desktop";

    struct Tools {
        MacToolRunner checks;
        SystemToolRunner run;
        SleepFunction sleep;
        DirectoryOperations directories;
    };
    // The system's tools, the thread sleep and the system's directory calls.
    static Tools SystemTools();

    MacOsHostInstaller();
    explicit MacOsHostInstaller(Tools tools);

    int Install(const HostInstall& install) override;
    int Verify(const std::string& candidate, const std::string& installed, std::ostream& output) override;

    void WaitForExit(std::int32_t pid) override;
    std::optional<std::string> VerifyStaged(const std::string& staging, const std::string& destination,
                                            const std::string& build) override;
    bool VerifyRestorePoint(const std::string& restore_point, std::ostream& output) override;
    void StopHosts(const std::string& destination) override;
    bool IsHostRunning(const std::string& destination) override;
    ExchangeResult Exchange(const std::string& a, const std::string& b) override;
    bool OpenApplication(const std::string& application) override;

    // An extended regular expression matching the command line of a host started from the
    // bundle: the bundle path escaped, then the executable path inside it.
    static std::string RunningHostPattern(const std::string& destination);

private:
    Tools tools_;
};

}  // namespace Quillmoor::Agent::Host::Hosting
