#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "core/helper_interfaces.h"
#include "install/install_steps.h"

// One install of a staged update from start to end: wait for the front-end to exit, check
// the staged bundle, swap it in, keep the previous build as the restore point, open the new
// build and watch it, and roll back when it does not come up.
namespace Quillmoor::Agent::Host::Hosting {

class HostInstallWatch {
public:
    static constexpr std::chrono::seconds PollInterval{2};
    static constexpr std::chrono::seconds GoneGrace{10};
    static constexpr std::chrono::seconds ReadyTimeout{300};
    static const std::string& TimeoutReason();

    HostInstallWatch(IHostInstallSteps& installer, IInstallClock& time, SleepFunction sleep);

    // 0 when the new build serves, 1 in every other outcome. Errors of the status directory,
    // the log and the status files escape.
    int Run(const HostInstall& install);

    // "did not pass its check: " and the text without trailing white space and full stops.
    static std::string CheckReason(const std::string& text);

private:
    struct FileStamp;
    int Watch(const HostInstall& install, UtcTime swap_time, const FileStamp& serving_before,
              const FileStamp& failed_before, std::ostream& log);
    int RollBack(const HostInstall& install, UtcTime swap_time, const std::string& reason,
                 std::ostream& log);
    void KeepRestorePoint(const HostInstall& install, std::ostream& log);
    void Note(std::ostream& log, const std::string& sentence);
    // Notes that an exchange took place but its directories could not be synced.
    void NoteIfNotSynced(ExchangeResult result, std::ostream& log);

    IHostInstallSteps& installer_;
    IInstallClock& time_;
    SleepFunction sleep_;
};

}  // namespace Quillmoor::Agent::Host::Hosting
