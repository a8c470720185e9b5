// An install killed with SIGKILL before each of its system calls in turn: whatever the moment,
// the installed bundle is the old or the new one, whole, no bundle is lost, and every status
// file is absent or complete.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/host_installer.h"
#include "install/install_watch.h"
#include "install/platform/system_tools.h"
#include "install/test_bundles.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

const char* const kIdText = "5d2c6f0e-1a3b-4c5d-8e9f-0a1b2c3d4e5f";
const char* const kStart = "2026-12-19T13:07:40Z";

// Time stands still unless the replaced sleep advances it, so the times in the expected records
// are exact. With the offset of 60 minutes the start is 14:07:40 local, still 19 December, which
// fixes the log's name.
class FixedClock final : public IInstallClock {
public:
    UtcTime now = *ParseIsoTime(kStart);
    UtcTime UtcNow() override { return now; }
    LocalTime LocalNow() override { return {now, std::chrono::minutes(60)}; }
};

using Manifest = std::map<std::string, std::string>;

// Every entry under the bundle and its content, links not followed; nothing when absent.
std::optional<Manifest> Read(const std::string& bundle) {
    if (!fs::exists(fs::symlink_status(bundle))) return std::nullopt;
    Manifest manifest;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        const std::string name = fs::relative(entry.path(), bundle).string();
        // Directories get an entry too, so one that is missing or extra makes two manifests
        // differ.
        manifest[name] = entry.is_regular_file() ? ReadFile(entry.path().string()) : "<dir>";
    }
    return manifest;
}

struct Scenario {
    const char* name;
    bool serves;                // the new build serves; otherwise it reports a failure
    bool older_restore_point;   // an earlier restore point is replaced and deleted
};

// Each round lays out fresh bundles, forks a traced child that runs the install, and lets the
// parent judge what is left on disk. The manifests are taken before the fork, so they describe the
// untouched builds.
class InstallKilled : public ::testing::TestWithParam<Scenario> {
protected:
    std::string Dest() const { return *dir / "Applications/Quill.app"; }
    std::string Staging() const { return *dir / "staging/Quill.app"; }
    std::string Restore() const { return *dir / "support/restore/Quill.app"; }
    std::string Status(const std::string& kind, const std::string& ext = "") const {
        return *dir / ("support/updates/" + kind + "-" + kIdText + ext);
    }

    void Lay() {
        dir.emplace();
        MakeBundle(Dest(), AppPlist("9"), "old");
        MakeBundle(Staging(), AppPlist("10"), "new");
        if (GetParam().older_restore_point) MakeBundle(Restore(), AppPlist("8"), "older");
        old_build = *Read(Dest());
        new_build = *Read(Staging());
    }

    // The install as the helper runs it, with the tools answered in this process.
    [[noreturn]] void Install() {
        FakeTools fake;
        for (const auto& path : {Dest(), Staging(), Restore()}) fake.signatures[path] = {};
        FixedClock clock;
        // Starts from the real tools and replaces only the checks, the commands and the sleep; the
        // remaining ones stay real, so their system calls are among the moments tested.
        MacOsHostInstaller::Tools tools = MacOsHostInstaller::SystemTools();
        tools.checks = fake.Runner();
        const bool serves = GetParam().serves;
        tools.run = [&](const std::string& tool, const std::vector<std::string>&) -> MacToolResult {
            // Exit status 1 from pgrep means no process matched, so no host appears to be running.
            if (tool == Platform::kPgrepPath) return {1, "", ""};
            // Only the new build answers when opened. After a rollback the old content is
            // installed and opening it writes nothing, so it cannot leave a second report.
            if (tool == Platform::kOpenPath && ReadFile(Dest() + "/Contents/MacOS/content") == "new")
                WriteFile(serves ? Status("serving") : Status("failed"), serves ? "" : "crashed at start.\n");
            return {0, "", ""};
        };
        // Moves the clock instead of waiting, so time limits still expire but take no real time.
        tools.sleep = [&](std::chrono::milliseconds d) { clock.now += d; };
        MacOsHostInstaller installer(tools);
        HostInstallWatch watch(installer, clock, tools.sleep);
        HostInstall install{static_cast<std::int32_t>(0x7FFFFFF0), Dest(), Staging(), "10",
                            *Guid::Parse(kIdText), *dir / "support/updates", Restore()};
        const int status = watch.Run(install);
        ::_exit(status);  // no exit handlers in the traced child
    }

    // Runs the install and kills it on entry to its `kill_at`-th system call (never, when 0).
    // True when the install ran to its end.
    bool RunKilledAt(long kill_at) {
        // The child stops itself before the install starts, giving the parent time to set the
        // trace options. Without that, early system calls would go uncounted.
        const pid_t child = ::fork();
        if (child == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            ::raise(SIGSTOP);
            Install();
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        long entries = 0;
        // Each system call stops the child twice, on entry and on return, and only entries count.
        // For kill_at 3 the stops are entry 1, return 1, entry 2, return 2, entry 3: two calls
        // have completed and the third never runs.
        bool entering = true;
        for (;;) {
            ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
            if (::waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) return true;
            // PTRACE_O_TRACESYSGOOD adds 0x80 to the signal of a system-call stop, which tells it
            // from an ordinary SIGTRAP. Other stops are resumed without flipping `entering`, or
            // entries and returns would be confused from then on.
            if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
            if (entering && ++entries == kill_at) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                // The child has been reaped by now, so nothing still changes the files when the
                // caller checks them.
                return false;
            }
            entering = !entering;
        }
    }

    void ExpectWholeOrAbsent(const std::string& path, const std::string& expected) {
        if (!fs::exists(path)) return;
        EXPECT_EQ(ReadFile(path), expected) << path;
    }

    void CheckInvariants() {
        // An absent bundle fails as well: nothing equals neither manifest.
        const auto dest = Read(Dest());
        ASSERT_TRUE(dest == old_build || dest == new_build) << "the installed bundle is neither build";
        // A build may sit in any of the three places. With the new one installed, for example, the
        // old one may be in staging or already at the restore point. The older restore point is
        // not checked, since replacing it is allowed.
        const std::optional<Manifest> places[] = {dest, Read(Staging()), Read(Restore())};
        for (const Manifest* build : {&old_build, &new_build}) {
            bool kept = false;
            for (const auto& place : places) kept = kept || place == *build;
            EXPECT_TRUE(kept) << "a build was lost";
        }
        ExpectWholeOrAbsent(Status("swap", ".json"),
                            std::string("{\"upgradeId\":\"") + kIdText + "\",\"swappedAt\":\"2026-12-19T13:07:40+00:00\"}");
        // The reason lacks the full stop and line end of the "crashed at start." the fake host
        // wrote. Both times equal the start because no sleep may come before them.
        ExpectWholeOrAbsent(Status("rollback", ".json"),
                            std::string("{\"upgradeId\":\"") + kIdText +
                                "\",\"build\":\"10\",\"reason\":\"did not pass its check: crashed at start\","
                                "\"logPath\":\"" + *dir / "support/logs/agent-qm-20261219.log" +
                                "\",\"swappedAt\":\"2026-12-19T13:07:40+00:00\","
                                "\"rolledBackAt\":\"2026-12-19T13:07:40+00:00\",\"shown\":false}");
        EXPECT_FALSE(fs::exists(Status("norestore")));
        // A missing or empty log passes; otherwise its last byte must end a line, so each line has
        // to reach the file in one piece.
        const std::string log = fs::exists(Status("helper", ".log")) ? ReadFile(Status("helper", ".log")) : "";
        EXPECT_TRUE(log.empty() || log.back() == '\n') << "a partial log line";
    }

    std::optional<TempDir> dir;
    Manifest old_build;
    Manifest new_build;
};

TEST_P(InstallKilled, AtEverySystemCallLeavesOneWholeBuildAndWholeStatusFiles) {
    long kill_at = 1;
    // There is no fixed upper bound: if the install makes N system calls, rounds 1 to N are killed
    // and round N+1 runs to its end, which stops the loop.
    for (;; ++kill_at) {
        SCOPED_TRACE("killed at system call " + std::to_string(kill_at));
        // Replaces the directory of the previous round, so nothing a killed install left behind
        // reaches the next.
        Lay();
        const bool finished = RunKilledAt(kill_at);
        CheckInvariants();
        if (finished) break;
        // An ASSERT inside CheckInvariants leaves only that function, so the test itself has to
        // stop here at the first bad moment.
        if (HasFailure()) return;
    }
    // The run that was not killed ended as the scenario says.
    EXPECT_EQ(*Read(Dest()), GetParam().serves ? new_build : old_build);
    // Guards against an empty success: a child that died at once would end the loop after a few
    // rounds.
    EXPECT_GT(kill_at, 20);
}

INSTANTIATE_TEST_SUITE_P(Installs, InstallKilled,
                         ::testing::Values(Scenario{"Serves", true, false},
                                           Scenario{"ServesReplacingAnOlderRestorePoint", true, true},
                                           Scenario{"RolledBack", false, false},
                                           Scenario{"RolledBackWithAnOlderRestorePoint", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quillmoor::Agent::Host::Hosting
