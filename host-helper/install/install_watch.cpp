/*
 * Replaces an installed application bundle with a staged one, then polls until the new build
 * reports that it serves or has to be undone. Run drives the sequence: a problem before the first
 * exchange ends the install with the old bundle in place, and after it control passes to Watch, or
 * straight to RollBack when the application does not open. The staging path changes meaning on the
 * way: after the exchange it holds the previous build, which KeepRestorePoint puts at the restore
 * point for RollBack to use. The new build answers through status files whose names carry the
 * upgrade id.
 */
#include "install/install_watch.h"

#include <charconv>
#include <filesystem>
#include <sys/stat.h>

#include "install/helper_log.h"
#include "install/install_errors.h"
#include "install/install_files.h"
#include "install/paths.h"
#include "install/unicode_text.h"

namespace Quillmoor::Agent::Host::Hosting {

namespace fs = std::filesystem;

namespace {

const char* const kNoRestorePoint = "No usable restore point; the new build stays.";
const char* const kSwapBackFailed = "The swap back did not happen; the new build stays.";
// Worded to follow "Build 42 " and to take a closing full stop, both of which RollBack adds; the
// texts of CheckReason and TimeoutReason have the same shape.
const char* const kStoppedEarly = "stopped before it was ready";
const char* const kNotSynced = "The bundles were exchanged, but syncing their directories failed.";

std::string ShortestNumber(double value) {
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 5.0 becomes "5". It adds no terminating zero, hence the string is built up to the end
    // pointer.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts; a missing path or a
    // directory does not.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Both paths name the very same directory entry.
bool SameEntry(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

// The identity of a status file as it was at the swap. A marker or failure file left by an
// earlier install with the same upgrade id still has it; one the new build writes does not.
struct HostInstallWatch::FileStamp {
    // Stays false, with the other fields zero, when stat fails, so two absent files compare equal.
    // Watch therefore tests this flag before it takes a match for a leftover.
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};

    static FileStamp Of(const std::string& path) {
        struct stat info {};
        FileStamp stamp;
        if (stat(path.c_str(), &info) != 0) return stamp;
        stamp.present = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
#ifdef __APPLE__
        stamp.modified = info.st_mtimespec;
#else
        stamp.modified = info.st_mtim;
#endif
        return stamp;
    }

    // An inode number can be used again once a file is deleted, so size and modification time are
    // compared as well.
    bool operator==(const FileStamp& other) const {
        return present == other.present && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

const std::string& HostInstallWatch::TimeoutReason() {
    // 300 s divided by 60 gives 5, hence "was not ready within 5 minutes".
    static const std::string reason =
        "was not ready within " +
        ShortestNumber(std::chrono::duration<double, std::ratio<60>>(ReadyTimeout).count()) + " minutes";
    return reason;
}

// Only references to installer and time are kept, so both must outlive this object.
HostInstallWatch::HostInstallWatch(IHostInstallSteps& installer, IInstallClock& time, SleepFunction sleep)
    : installer_(installer), time_(time), sleep_(std::move(sleep)) {}

std::string HostInstallWatch::CheckReason(const std::string& text) {
    // White space goes first so that a stop in front of a line break is reached: "crashed at
    // start.\n" becomes "crashed at start". Callers add their own closing stop.
    std::string trimmed = TrimTrailingWhiteSpace(text);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
    return "did not pass its check: " + trimmed;
}

void HostInstallWatch::NoteIfNotSynced(ExchangeResult result, std::ostream& log) {
    if (result == ExchangeResult::ExchangedNotFlushed) Note(log, kNotSynced);
}

void HostInstallWatch::Note(std::ostream& log, const std::string& sentence) {
    log << FormatUtc(time_.UtcNow(), Fraction::SevenDigits) + " " + sentence + "\n";
}

int HostInstallWatch::Run(const HostInstall& install) {
    const std::string& status = install.StatusDirectory;
    // The log lies in this directory, so the directory has to exist first.
    fs::create_directories(status);
    HelperLog helper_log(HostInstallFiles::Named(status, "helper", install.UpgradeId, ".log"));
    std::ostream& log = helper_log.Stream();

    installer_.WaitForExit(install.ParentPid);

    // A returned text is the reason for the refusal; an empty optional lets the install go on.
    if (const auto reason = installer_.VerifyStaged(install.Staging, install.Destination, install.Build)) {
        const std::string failure = "The staged build " + CheckReason(*reason) + ".";
        Note(log, failure + " Nothing was swapped.");
        HostInstallFiles::WriteText(HostInstallFiles::Named(status, "failed", install.UpgradeId, ""), failure);
        installer_.OpenApplication(install.Destination);
        return 1;
    }
    // Nothing is opened on this path, because a host is already running from the bundle.
    if (installer_.IsHostRunning(install.Destination)) {
        Note(log, "A host still runs from the installed bundle; nothing was swapped.");
        return 1;
    }
    // An exchange that happened is never reported as not done: the new build is in place
    // whether or not the directories could be synced afterwards.
    const ExchangeResult swapped = installer_.Exchange(install.Destination, install.Staging);
    if (swapped == ExchangeResult::NotExchanged) {
        Note(log, "The swap did not happen; the previous build stays.");
        installer_.OpenApplication(install.Destination);
        return 1;
    }
    NoteIfNotSynced(swapped, log);

    KeepRestorePoint(install, log);
    const std::string serving = HostInstallFiles::Named(status, "serving", install.UpgradeId, "");
    const std::string failed = HostInstallFiles::Named(status, "failed", install.UpgradeId, "");
    // Both stamps must be taken before the application is opened. Taken later, they could describe
    // a file the new build has just written, and Watch would ignore it as a leftover.
    const FileStamp serving_before = FileStamp::Of(serving);
    const FileStamp failed_before = FileStamp::Of(failed);
    // ReadyTimeout counts from here, and a later rollback record carries the same time.
    const UtcTime swap_time = time_.UtcNow();
    HostInstallFiles::WriteSwap(status, HostSwapRecord{install.UpgradeId, swap_time});
    Note(log, "Build " + install.Build + " is installed; the previous build is the restore point.");

    if (!installer_.OpenApplication(install.Destination)) {
        return RollBack(install, swap_time, kStoppedEarly, log);
    }
    return Watch(install, swap_time, serving_before, failed_before, log);
}

// Staging holds the previous build at this point. A free restore point is filled by a rename; an
// occupied one is exchanged, which leaves the older build in staging to be deleted.
void HostInstallWatch::KeepRestorePoint(const HostInstall& install, std::ostream& log) {
    try {
        const std::string parent = ParentDirectory(install.RestorePoint);
        if (!parent.empty()) fs::create_directories(parent);
        // symlink_status does not follow links, so a dangling link counts as occupied.
        if (!fs::exists(fs::symlink_status(install.RestorePoint))) {
            fs::rename(install.Staging, install.RestorePoint);
        } else if (SameEntry(install.RestorePoint, install.Staging)) {
            // The previous build already sits at the restore point; deleting the "older"
            // one would delete it.
        } else if (const ExchangeResult kept = installer_.Exchange(install.RestorePoint, install.Staging);
                   kept != ExchangeResult::NotExchanged) {
            NoteIfNotSynced(kept, log);
            HostInstallFiles::RemoveTree(install.Staging);
        } else {
            Note(log, "The restore point could not be replaced.");
        }
    } catch (const std::exception& error) {
        // I/O errors are only noted, since the new build is already in place and the install can
        // go on; other exceptions are passed up.
        if (!IsIoError(error)) throw;
        Note(log, std::string("The restore point could not be kept: ") + error.what());
    }
}

int HostInstallWatch::Watch(const HostInstall& install, UtcTime swap_time, const FileStamp& serving_before,
                            const FileStamp& failed_before, std::ostream& log) {
    const std::string serving = HostInstallFiles::Named(install.StatusDirectory, "serving", install.UpgradeId, "");
    const std::string failed = HostInstallFiles::Named(install.StatusDirectory, "failed", install.UpgradeId, "");
    bool seen = false;
    UtcTime last_seen{};
    // Each cycle looks for the serving file first, so it wins over a failure text, a vanished host
    // and the timeout.
    for (bool first = true;; first = false) {
        if (!first) sleep_(PollInterval);
        if (IsRegularFile(serving) && !(serving_before.present && FileStamp::Of(serving) == serving_before)) {
            Note(log, "Build " + install.Build + " serves.");
            return 0;
        }
        const UtcTime now = time_.UtcNow();
        const bool running = installer_.IsHostRunning(install.Destination);
        if (running) {
            seen = true;
            last_seen = now;
        }
        std::optional<std::string> failure = HostInstallFiles::ReadText(failed);
        if (failure && failed_before.present && FileStamp::Of(failed) == failed_before) failure.reset();
        if (!running) {
            // A failure text is acted on at once only when no host runs; otherwise it waits for
            // the timeout and then replaces the timeout as the reason.
            if (failure) return RollBack(install, swap_time, CheckReason(*failure), log);
            // last_seen starts at the epoch, so without seen the first cycle would already find
            // the grace period exceeded. A host that never appears is left to the timeout.
            if (seen && now - last_seen >= GoneGrace) return RollBack(install, swap_time, kStoppedEarly, log);
        }
        if (now - swap_time < ReadyTimeout) continue;
        return RollBack(install, swap_time, failure ? CheckReason(*failure) : TimeoutReason(), log);
    }
}

int HostInstallWatch::RollBack(const HostInstall& install, UtcTime swap_time, const std::string& reason,
                               std::ostream& log) {
    const std::string norestore = HostInstallFiles::Named(install.StatusDirectory, "norestore", install.UpgradeId, "");
    Note(log, "Build " + install.Build + " " + reason + ".");
    if (!installer_.VerifyRestorePoint(install.RestorePoint, log)) {
        Note(log, kNoRestorePoint);
        HostInstallFiles::Write(norestore, kNoRestorePoint);
        if (!installer_.IsHostRunning(install.Destination)) installer_.OpenApplication(install.Destination);
        return 1;
    }
    // After a timeout the new build may still be running, so its hosts are stopped before its
    // bundle is moved away.
    installer_.StopHosts(install.Destination);
    // An exchange whose sync failed still put the previous build back in place.
    const ExchangeResult swapped_back = installer_.Exchange(install.Destination, install.RestorePoint);
    if (swapped_back == ExchangeResult::NotExchanged) {
        Note(log, kSwapBackFailed);
        HostInstallFiles::Write(norestore, kSwapBackFailed);
        // The hosts were stopped above, so the build that stays has to be opened again.
        installer_.OpenApplication(install.Destination);
        return 1;
    }
    NoteIfNotSynced(swapped_back, log);
    const UtcTime rolled_back_at = time_.UtcNow();
    const LocalTime local = time_.LocalNow();
    // Written before the application opens, so the record is already there when the previous build
    // starts.
    HostInstallFiles::WriteRollback(
        install.StatusDirectory,
        HostRollbackRecord{install.UpgradeId, install.Build, reason,
                           HostInstallFiles::ApplicationLog(install.StatusDirectory, local), swap_time,
                           rolled_back_at, false});
    Note(log, "The previous build is back.");
    installer_.OpenApplication(install.Destination);
    return 1;
}

}  // namespace Quillmoor::Agent::Host::Hosting
