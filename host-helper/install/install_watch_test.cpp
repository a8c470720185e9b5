/*
 * Runs whole installs against real directories in a temporary folder, with a clock that moves only
 * when the code sleeps and with scripted answers for processes and checks. Each bundle holds one
 * small file named build, so a test can read which build sits at the destination, in staging or at
 * the restore point. Hooks in the scripted steps play the part of the new build: on_open and
 * host_running write status files at chosen moments. The tests then compare the exit code, the
 * log, the status files, the recorded calls and the elapsed fake time.
 */
#include "install/install_watch.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "install/install_files.h"
#include "install/test_bundles.h"
#include "platform/posix_interop.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

const Guid kId = *Guid::Parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
// The id is parsed from upper case, but file names and JSON carry it in lower case, so the
// expected texts use this form.
const std::string kIdText = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Time stands still between sleeps, so the elapsed times in the tests are exact and a five-minute
// timeout costs no real waiting.
class FakeClock final : public IInstallClock {
public:
    UtcTime now = *ParseIsoTime("2026-12-19T13:07:40Z");
    int sleeps = 0;
    UtcTime UtcNow() override { return now; }
    // One hour ahead of UTC: 13:07:40 becomes 14:07:40 on the same day, which gives the 20261219
    // in the expected application log name.
    LocalTime LocalNow() override { return {now, std::chrono::minutes(60)}; }
    // The returned function holds a pointer to this clock, so the clock must outlive the watch
    // that sleeps with it.
    SleepFunction Sleep() {
        return [this](std::chrono::milliseconds d) {
            ++sleeps;
            now += d;
        };
    }
    std::chrono::seconds SinceStart() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now - *ParseIsoTime("2026-12-19T13:07:40Z"));
    }
};

// Steps that move real directories and answer the rest from a script.
class ScriptedSteps final : public IHostInstallSteps {
public:
    explicit ScriptedSteps(FakeClock& clock) : clock_(clock) {}

    // The order of the calls as made. IsHostRunning is left out, because its count depends on the
    // number of polls.
    std::vector<std::string> calls;
    std::optional<std::string> staged_refusal;
    std::function<bool()> host_running = [] { return false; };
    // One queue serves every Exchange call, whether for the swap, the restore point or the swap
    // back, so a test must know which calls come first. Once it is empty, exchanges report
    // Exchanged if the real one works.
    std::vector<ExchangeResult> exchange_overrides;  // consumed first, in order
    bool open_result = true;
    std::function<void()> on_open = [] {};
    bool restore_point_usable = true;

    void WaitForExit(std::int32_t pid) override { calls.push_back("wait " + std::to_string(pid)); }
    std::optional<std::string> VerifyStaged(const std::string&, const std::string&, const std::string&) override {
        calls.push_back("verify staged");
        return staged_refusal;
    }
    bool IsHostRunning(const std::string&) override { return host_running(); }
    ExchangeResult Exchange(const std::string& a, const std::string& b) override {
        // Only the last path part is recorded. All the bundles are called Quill.app, so the
        // entries look alike and tell the number and place of exchanges, not their direction.
        calls.push_back("exchange " + fs::path(a).filename().string() + " " + fs::path(b).filename().string());
        ExchangeResult result = ExchangeResult::Exchanged;
        if (!exchange_overrides.empty()) {
            result = exchange_overrides.front();
            exchange_overrides.erase(exchange_overrides.begin());
        }
        // A scripted NotExchanged leaves the directories untouched, while ExchangedNotFlushed
        // still exchanges them for real, so the files on disk agree with the reported result.
        if (result != ExchangeResult::NotExchanged && Infrastructure::PosixInterop::ExchangeNames(a, b) != 0) {
            return ExchangeResult::NotExchanged;
        }
        return result;
    }
    bool OpenApplication(const std::string&) override {
        calls.push_back("open");
        // Runs before the result is returned and therefore before the first watch cycle. It also
        // runs when the application is opened again after a rollback.
        on_open();
        return open_result;
    }
    bool VerifyRestorePoint(const std::string& path, std::ostream& log) override {
        calls.push_back("verify restore point");
        // Written without a time stamp, unlike the lines from Note, so LogSentences returns it
        // without the leading "T".
        if (!restore_point_usable) log << "The restore point " << path << " failed its check.\n";
        return restore_point_usable;
    }
    void StopHosts(const std::string&) override { calls.push_back("stop hosts"); }

private:
    FakeClock& clock_;
};

class InstallWatchTest : public ::testing::Test {
protected:
    // The destination starts with "previous" and staging with "new". The restore point and the
    // status directory do not exist yet, so by default Run has to create them.
    InstallWatchTest() {
        install.ParentPid = 4242;
        install.Destination = dir / "Applications/Quill.app";
        install.Staging = dir / "staging/Quill.app";
        install.Build = "42";
        install.UpgradeId = kId;
        install.StatusDirectory = dir / "support/updates";
        install.RestorePoint = dir / "support/restore/Quill.app";
        WriteFile(install.Destination + "/build", "previous");
        WriteFile(install.Staging + "/build", "new");
    }

    int Run() {
        HostInstallWatch watch(steps, clock, clock.Sleep());
        return watch.Run(install);
    }
    std::string Status(const std::string& name) const { return install.StatusDirectory + "/" + name; }
    std::string Log() const { return ReadFile(Status("helper-" + kIdText + ".log")); }
    // The host check before the swap sees no host; afterwards `running` answers.
    void HostAfterOpen(std::function<bool()> running) {
        steps.on_open = [this] { opened = true; };
        steps.host_running = [this, running] { return opened && running(); };
    }
    void ServeOnOpen() {
        // The file appears after Run has taken its stamps, so it counts as written by the new
        // build.
        steps.on_open = [this] { WriteFile(Status("serving-" + kIdText), ""); };
    }
    // The log with every time stamp checked and replaced by "T".
    std::vector<std::string> LogSentences() const {
        std::vector<std::string> sentences;
        std::istringstream lines(Log());
        for (std::string line; std::getline(lines, line);) {
            const size_t space = line.find(' ');
            // A stamp with seven fraction digits and "+00:00" is 33 characters long, as in
            // 2026-12-19T13:07:40.0000000+00:00. A shorter form would leave the line unchanged and
            // fail the comparison.
            if (space != std::string::npos && ParseIsoTime(line.substr(0, space)) &&
                line.substr(0, space).size() == 33) {
                sentences.push_back("T " + line.substr(space + 1));
            } else {
                sentences.push_back(line);
            }
        }
        return sentences;
    }

    TempDir dir;
    FakeClock clock;
    ScriptedSteps steps{clock};
    HostInstall install;
    bool opened = false;
};

TEST_F(InstallWatchTest, ServingInTheFirstCycleEndsWithoutSleeping) {
    ServeOnOpen();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(clock.sleeps, 0);
    // The clock has not moved, so both lines carry the start time, with all seven zeros of the
    // fraction.
    EXPECT_EQ(Log(), "2026-12-19T13:07:40.0000000+00:00 Build 42 is installed; the previous build is the restore point.\n"
                     "2026-12-19T13:07:40.0000000+00:00 Build 42 serves.\n");
    EXPECT_EQ(ReadFile(install.Destination + "/build"), "new");
    EXPECT_EQ(ReadFile(install.RestorePoint + "/build"), "previous");
    EXPECT_FALSE(fs::exists(install.Staging));
    // In the JSON the time of a whole second has no fraction, unlike in the log.
    EXPECT_EQ(ReadFile(Status("swap-" + kIdText + ".json")),
              "{\"upgradeId\":\"" + kIdText + "\",\"swappedAt\":\"2026-12-19T13:07:40+00:00\"}");
    // There is a single exchange because the restore point was free and the previous build was
    // renamed into it.
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"wait 4242", "verify staged", "exchange Quill.app Quill.app", "open"}));
}

TEST_F(InstallWatchTest, RefusedStagedBundleWritesTheFailureAndSwapsNothing) {
    steps.staged_refusal = "The staged bundle's signature, team, identifier, version or build was refused.";
    EXPECT_EQ(Run(), 1);
    // The refusal text ends in a full stop, which is stripped and added again, so exactly one
    // remains.
    const std::string failure =
        "The staged build did not pass its check: The staged bundle's signature, team, identifier, version or build was refused.";
    EXPECT_EQ(ReadFile(Status("failed-" + kIdText)), failure);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{"T " + failure + " Nothing was swapped."}));
    // The last entry is the installed application being opened again after the refusal.
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"wait 4242", "verify staged", "open"}));
    EXPECT_EQ(ReadFile(install.Destination + "/build"), "previous");
    EXPECT_EQ(ReadFile(install.Staging + "/build"), "new");
}

TEST_F(InstallWatchTest, RunningHostStopsTheInstallBeforeTheSwap) {
    steps.host_running = [] { return true; };
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{"T A host still runs from the installed bundle; nothing was swapped."}));
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"wait 4242", "verify staged"}));
    // The one entry is the helper log: neither a failure file nor a swap record is written.
    EXPECT_EQ(std::distance(fs::directory_iterator(install.StatusDirectory), fs::directory_iterator{}), 1);
}

TEST_F(InstallWatchTest, FailedSwapKeepsThePreviousBuild) {
    steps.exchange_overrides = {ExchangeResult::NotExchanged};
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{"T The swap did not happen; the previous build stays."}));
    EXPECT_FALSE(fs::exists(Status("swap-" + kIdText + ".json")));
    EXPECT_EQ(steps.calls.back(), "open");
}

TEST_F(InstallWatchTest, SwapWhoseDirectorySyncFailedGoesOnAsSwapped) {
    steps.exchange_overrides = {ExchangeResult::ExchangedNotFlushed};
    ServeOnOpen();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{
                                  "T The bundles were exchanged, but syncing their directories failed.",
                                  "T Build 42 is installed; the previous build is the restore point.",
                                  "T Build 42 serves."}));
    EXPECT_EQ(ReadFile(install.Destination + "/build"), "new");
    EXPECT_EQ(ReadFile(install.RestorePoint + "/build"), "previous");
    EXPECT_TRUE(fs::exists(Status("swap-" + kIdText + ".json")));
    // A second entry would mean that the swap was repeated or undone because of the failed sync.
    EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), "exchange Quill.app Quill.app"), 1);
}

TEST_F(InstallWatchTest, FailureTextRollsBackWithTheTrimmedReason) {
    steps.on_open = [this] {
        if (!fs::exists(install.RestorePoint + "/build")) return;  // only the first open
        // The open after the rollback finds "previous" at the destination and writes nothing.
        if (ReadFile(install.Destination + "/build") == "new") WriteFile(Status("failed-" + kIdText), "crashed at start.\n");
    };
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{
                                  "T Build 42 is installed; the previous build is the restore point.",
                                  "T Build 42 did not pass its check: crashed at start.",
                                  "T The previous build is back."}));
    EXPECT_EQ(ReadFile(install.Destination + "/build"), "previous");
    // The swap back exchanges the two bundles, so the rejected build is kept at the restore point.
    EXPECT_EQ(ReadFile(install.RestorePoint + "/build"), "new");
    const HostRollbackRecord record =
        HostInstallJson::ParseRollback(ReadFile(Status("rollback-" + kIdText + ".json")));
    // Swap and rollback carry the same time, because the failure is found in the first cycle,
    // before any sleep. The reason is stored without the stop that the log line adds.
    EXPECT_EQ(record, (HostRollbackRecord{kId, "42", "did not pass its check: crashed at start",
                                          dir / "support/logs/agent-qm-20261219.log", clock.now, clock.now, false}));
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"wait 4242", "verify staged", "exchange Quill.app Quill.app",
                                                     "open", "verify restore point", "stop hosts",
                                                     "exchange Quill.app Quill.app", "open"}));
}

TEST_F(InstallWatchTest, EmptyFailureFileStillCounts) {
    steps.on_open = [this] { WriteFile(Status("failed-" + kIdText), ""); };
    EXPECT_EQ(Run(), 1);
    // Index 0 is the line about the installed build. Here the empty text leaves only the colon,
    // the space and the closing stop.
    EXPECT_EQ(LogSentences().at(1), "T Build 42 did not pass its check: .");
}

TEST_F(InstallWatchTest, HostGoneForTheGracePeriodRollsBack) {
    // Runs for the first 20 s, then disappears.
    HostAfterOpen([this] { return clock.SinceStart() < std::chrono::seconds(20); });
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences().at(1), "T Build 42 stopped before it was ready.");
    // Last seen at 18 s; 28 s is the first check 10 s later.
    EXPECT_EQ(clock.SinceStart(), std::chrono::seconds(28));
}

TEST_F(InstallWatchTest, HostAwayForEightSecondsIsNoRollback) {
    HostAfterOpen([this] {
        const auto t = clock.SinceStart();
        // The serving file is written inside the host check at 30 s, after that cycle has already
        // looked for it, so the next cycle at 32 s finds it.
        if (t >= std::chrono::seconds(30)) WriteFile(Status("serving-" + kIdText), "");
        // The checks at 10, 12, 14 and 16 s miss the host. It was last seen at 8 s, so the longest
        // gap measured is 8 s, below the 10 s of grace.
        return t < std::chrono::seconds(10) || t >= std::chrono::seconds(18);
    });
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(clock.SinceStart(), std::chrono::seconds(32));
}

TEST_F(InstallWatchTest, HostNeverSeenTimesOutAfterFiveMinutes) {
    // By default no host is ever reported, so the grace period never starts and only the timeout
    // can end the watch, after 150 sleeps of 2 s.
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(HostInstallWatch::TimeoutReason(), "was not ready within 5 minutes");
    EXPECT_EQ(LogSentences().at(1), "T Build 42 was not ready within 5 minutes.");
    EXPECT_EQ(clock.SinceStart(), std::chrono::seconds(300));
    EXPECT_EQ(clock.sleeps, 150);
}

TEST_F(InstallWatchTest, FailureWhileHostRunsWaitsForTheTimeoutAndKillsIt) {
    steps.host_running = [] { return true; };
    int opens = 0;
    steps.on_open = [&] {
        // Written on the first open only, so the open after the rollback adds no new failure. The
        // text also checks that trailing blanks and several stops are removed together.
        if (opens++ == 0) WriteFile(Status("failed-" + kIdText), "Model check failed...  ");
    };
    // The host check before the swap must see no host.
    bool swapped = false;
    steps.host_running = [&] { return swapped; };
    // The capture copies the earlier hook before the assignment replaces it, so the new hook can
    // call the old one.
    steps.on_open = [&, inner = steps.on_open] { swapped = true; inner(); };
    EXPECT_EQ(Run(), 1);
    // The failure text is there from the first cycle, but the host keeps running, so it is used
    // only when the timeout comes.
    EXPECT_EQ(clock.SinceStart(), std::chrono::seconds(300));
    EXPECT_EQ(LogSentences().at(1), "T Build 42 did not pass its check: Model check failed.");
    EXPECT_NE(std::find(steps.calls.begin(), steps.calls.end(), "stop hosts"), steps.calls.end());
}

TEST_F(InstallWatchTest, ApplicationThatDoesNotOpenRollsBackAtOnce) {
    // The answer applies to both opens; the second one, after the rollback, fails too, and its
    // result has no effect on the outcome.
    steps.open_result = false;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{
                                  "T Build 42 is installed; the previous build is the restore point.",
                                  "T Build 42 stopped before it was ready.", "T The previous build is back."}));
    EXPECT_EQ(ReadFile(install.Destination + "/build"), "previous");
}

TEST_F(InstallWatchTest, UnusableRestorePointLeavesTheNewBuild) {
    steps.open_result = false;
    steps.restore_point_usable = false;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{
                                  "T Build 42 is installed; the previous build is the restore point.",
                                  "T Build 42 stopped before it was ready.",
                                  "The restore point " + install.RestorePoint + " failed its check.",
                                  "T No usable restore point; the new build stays."}));
    EXPECT_EQ(ReadFile(Status("norestore-" + kIdText)), "No usable restore point; the new build stays.");
    EXPECT_EQ(ReadFile(install.Destination + "/build"), "new");
    EXPECT_EQ(steps.calls.back(), "open");  // no host runs, so the application is opened
}

TEST_F(InstallWatchTest, UnusableRestorePointWithARunningHostOpensNothing) {
    bool swapped = false;
    steps.host_running = [&] { return swapped; };
    steps.on_open = [&] { swapped = true; };
    steps.restore_point_usable = false;
    EXPECT_EQ(Run(), 1);
    // The host is still running when the timeout comes, so it is neither stopped nor opened a
    // second time.
    EXPECT_EQ(steps.calls.back(), "verify restore point");
}

TEST_F(InstallWatchTest, FailedSwapBackLeavesTheNewBuild) {
    steps.open_result = false;
    steps.exchange_overrides = {ExchangeResult::Exchanged, ExchangeResult::NotExchanged};
    // Nothing at the restore point: the previous build is moved there, no exchange.
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences().back(), "T The swap back did not happen; the new build stays.");
    EXPECT_EQ(ReadFile(Status("norestore-" + kIdText)), "The swap back did not happen; the new build stays.");
    EXPECT_EQ(ReadFile(install.Destination + "/build"), "new");
    // The failed exchange changes nothing on disk, so the previous build is still at the restore
    // point.
    EXPECT_EQ(ReadFile(install.RestorePoint + "/build"), "previous");
}

TEST_F(InstallWatchTest, OlderRestorePointIsReplacedAndDeleted) {
    // An occupied restore point leads to a second exchange, which brings "older" into staging,
    // where it is deleted.
    WriteFile(install.RestorePoint + "/build", "older");
    ServeOnOpen();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ReadFile(install.RestorePoint + "/build"), "previous");
    EXPECT_FALSE(fs::exists(install.Staging));
}

TEST_F(InstallWatchTest, RestorePointThatCannotBeReplacedIsNoted) {
    WriteFile(install.RestorePoint + "/build", "older");
    // Here the second answer goes to the exchange with the restore point, because something
    // already lies there.
    steps.exchange_overrides = {ExchangeResult::Exchanged, ExchangeResult::NotExchanged};
    ServeOnOpen();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(LogSentences().at(0), "T The restore point could not be replaced.");
    EXPECT_EQ(ReadFile(install.RestorePoint + "/build"), "older");
    // The previous build must not be deleted from staging when it did not reach the restore point.
    EXPECT_EQ(ReadFile(install.Staging + "/build"), "previous");
}

TEST_F(InstallWatchTest, RestorePointThatCannotBeKeptIsNotedAndTheInstallGoesOn) {
    // A regular file takes the place of the parent directory, so nothing can be created below it.
    WriteFile(dir / "support/restore", "a file where the directory should be");
    ServeOnOpen();
    EXPECT_EQ(Run(), 0);
    const std::vector<std::string> sentences = LogSentences();
    // rfind with position 0 tests the beginning only, since the system's error text after it can
    // differ.
    EXPECT_EQ(sentences.at(0).rfind("T The restore point could not be kept: ", 0), 0u) << sentences.at(0);
    EXPECT_EQ(sentences.at(1), "T Build 42 is installed; the previous build is the restore point.");
    EXPECT_EQ(ReadFile(install.Staging + "/build"), "previous");
}

TEST_F(InstallWatchTest, RestorePointNamingTheStagingBundleIsNotDeleted) {
    // Without the check for the same entry, the cleanup of staging would delete the only copy of
    // the previous build.
    install.RestorePoint = install.Staging;
    ServeOnOpen();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(ReadFile(install.Staging + "/build"), "previous");
}

TEST_F(InstallWatchTest, StatusFilesLeftByAnEarlierInstallAreNotTakenForTheNewBuild) {
    WriteFile(Status("serving-" + kIdText), "");
    // If this leftover counted, the first cycle would roll back at once, as no host runs.
    WriteFile(Status("failed-" + kIdText), "The staged build did not pass its check: earlier.");
    // No host is ever seen; the new build reports serving on its own in the third cycle.
    int checks = 0;
    steps.host_running = [&] {
        // The first check is the one before the swap, so the third falls in the second watch
        // cycle, after its look at the serving file. The third cycle finds the new file after two
        // sleeps.
        if (++checks == 3) {
            // The new file is as empty as the old one, so the size cannot tell them apart; inode
            // and modification time have to.
            fs::remove(Status("serving-" + kIdText));
            WriteFile(Status("serving-" + kIdText), "");
        }
        return false;
    };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(clock.sleeps, 2);
    EXPECT_EQ(LogSentences().back(), "T Build 42 serves.");
}

TEST_F(InstallWatchTest, LogIsAppendedToAcrossInstalls) {
    WriteFile(Status("helper-" + kIdText + ".log"), "earlier line\n");
    // A running host ends the install early, so exactly one line is added behind the existing one.
    steps.host_running = [] { return true; };
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(LogSentences(), (std::vector<std::string>{"earlier line", "T A host still runs from the installed bundle; nothing was swapped."}));
}

TEST(InstallWatchReasons, CheckReasonTrimsWhiteSpaceThenFullStops) {
    EXPECT_EQ(HostInstallWatch::CheckReason("crashed at start.\n"), "did not pass its check: crashed at start");
    // White space is trimmed once, giving "a. ..", and then the stops, giving "a. ". The blank
    // that this uncovers stays.
    EXPECT_EQ(HostInstallWatch::CheckReason("a. .. \t"), "did not pass its check: a. ");
    EXPECT_EQ(HostInstallWatch::CheckReason(""), "did not pass its check: ");
}

}  // namespace
}  // namespace Quillmoor::Agent::Host::Hosting
