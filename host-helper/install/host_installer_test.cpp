#include "install/host_installer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>

#include "core/helper_errors.h"
#include "install/platform/system_tools.h"
#include "install/test_bundles.h"
#include "platform/child_process.h"
#include "platform/posix_interop.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

// Each test builds its own installer from the fixture's tools. The installer takes a copy, so
// replacing a member of tools afterwards does not reach it, while tool_status, runs and fake are
// reached through the fixture and may change at any time.
class HostInstallerTest : public ::testing::Test {
protected:
    HostInstallerTest() {
        tools.checks = fake.Runner();
        tools.run = [this](const std::string& tool, const std::vector<std::string>& arguments) {
            std::string call = tool;
            for (const std::string& argument : arguments) call += " " + argument;
            runs.push_back(call);
            // The status function is looked up at each call, so a test can assign a new one after
            // the installer has been built.
            return MacToolResult{tool_status(tool), "", ""};
        };
        tools.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
    }

    std::string Bundle(const std::string& name, const std::string& build, Testing::FakeSignature signature = {}) {
        const std::string path = dir / name;
        MakeBundle(path, AppPlist(build), name);
        // Signatures are keyed by path, not by bundle, so a bundle that is moved needs an entry
        // under its new path as well.
        fake.signatures[path] = signature;
        return path;
    }

    TempDir dir;
    FakeTools fake;
    std::vector<std::string> runs;
    std::vector<std::chrono::milliseconds> slept;
    std::function<int(const std::string&)> tool_status = [](const std::string&) { return 0; };
    // Starts from the system's tools, and the constructor then replaces the checks, the runner and
    // the sleep; the directory calls are left as they are.
    MacOsHostInstaller::Tools tools = MacOsHostInstaller::SystemTools();
};

TEST(RunningHostPattern, EscapesTheDestinationOnly) {
    EXPECT_EQ(MacOsHostInstaller::RunningHostPattern("/Applications/My App.app"),
              "^/Applications/My App\\.app/Contents/MacOS/Quillmoor.Agent.Host.Desktop( |$)");
    // Covers the special characters of an extended regular expression in one path. A pattern
    // character left bare would make the host unfindable or match other paths.
    EXPECT_EQ(MacOsHostInstaller::RunningHostPattern("/a(1)+[x]{2}*?|^$\\b"),
              "^/a\\(1\\)\\+\\[x\\]\\{2\\}\\*\\?\\|\\^\\$\\\\b/Contents/MacOS/Quillmoor.Agent.Host.Desktop( |$)");
}

TEST_F(HostInstallerTest, VerifyPrintsVersionBuildAndInstalledBuild) {
    const std::string candidate = Bundle("new.app", "10");
    const std::string installed = Bundle("old.app", "9");
    MacOsHostInstaller installer(tools);
    std::ostringstream out;
    EXPECT_EQ(installer.Verify(candidate, installed, out), 0);
    EXPECT_EQ(out.str(), "1.0\n10\n9\n");
}

TEST_F(HostInstallerTest, VerifyRefusalIsSilentAndErrorsArePrintedWithoutLineEnd) {
    const std::string candidate = Bundle("new.app", "10");
    // The candidate carries the same build as the installed bundle, 10 against 10, which is
    // refused without an exception and therefore without text.
    const std::string same = Bundle("same.app", "10");
    MacOsHostInstaller installer(tools);
    std::ostringstream refused;
    EXPECT_EQ(installer.Verify(candidate, same, refused), 1);
    EXPECT_EQ(refused.str(), "");

    const std::string broken = Bundle("broken.app", "9");
    // Parses as a property list, but its root is a string, so the check raises invalid data
    // instead of refusing.
    WriteFile(broken + "/Contents/Info.plist", "<plist><string>x</string></plist>");
    std::ostringstream error;
    EXPECT_EQ(installer.Verify(candidate, broken, error), 1);
    EXPECT_EQ(error.str(), "Info.plist is not a dictionary");
}

TEST_F(HostInstallerTest, VerifyStagedComparesTheBuildAsText) {
    // The leading zero tells a comparison of text from one of numbers, since both "042" and "42"
    // would read as 42.
    const std::string staged = Bundle("staged.app", "042");
    const std::string installed = Bundle("old.app", "9");
    MacOsHostInstaller installer(tools);
    EXPECT_EQ(installer.VerifyStaged(staged, installed, "042"), std::nullopt);
    EXPECT_EQ(installer.VerifyStaged(staged, installed, "42"), "The staged bundle carries build 042, not 42.");
    const std::string unsigned_app = Bundle("unsigned.app", "50", {false, std::nullopt, "not signed at all"});
    EXPECT_EQ(installer.VerifyStaged(unsigned_app, installed, "50"),
              "The staged bundle's signature, team, identifier, version or build was refused.");
    // Without the installed property list the check raises an error instead of refusing, so the
    // reason is the error's own text. Only its beginning is compared, as the rest comes from the
    // system.
    fs::remove(installed + "/Contents/Info.plist");
    const std::optional<std::string> reason = installer.VerifyStaged(staged, installed, "042");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind("Info.plist could not be read: ", 0), 0u) << *reason;
}

TEST_F(HostInstallerTest, VerifyRestorePointWritesOneLineWhenItFails) {
    MacOsHostInstaller installer(tools);
    std::ostringstream log;
    EXPECT_TRUE(installer.VerifyRestorePoint(Bundle("restore.app", "9"), log));
    EXPECT_EQ(log.str(), "");
    // This bundle takes the path where the check returns false; the unreadable one below takes the
    // path where it raises. Both must return false, but with different lines.
    const std::string bad = Bundle("bad.app", "9", {true, std::nullopt, ""});
    EXPECT_FALSE(installer.VerifyRestorePoint(bad, log));
    EXPECT_EQ(log.str(), "The restore point " + bad + " failed its check.\n");
    const std::string unreadable = Bundle("unreadable.app", "9");
    WriteFile(unreadable + "/Contents/Info.plist", "<plist><array/></plist>");
    std::ostringstream log2;
    EXPECT_FALSE(installer.VerifyRestorePoint(unreadable, log2));
    EXPECT_EQ(log2.str(), "The restore point " + unreadable + " could not be checked: Info.plist is not a dictionary\n");
}

TEST_F(HostInstallerTest, OnlyStatusOneOfPgrepMeansNoHost) {
    MacOsHostInstaller installer(tools);
    // 0 means a match and 1 means none. 2 and 127 stand for a pgrep that failed or could not
    // start, which must count as running so that no swap happens under a live host.
    for (const auto& [status, running] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}, {2, true}, {127, true}}) {
        tool_status = [status = status](const std::string&) { return status; };
        EXPECT_EQ(installer.IsHostRunning("/A.app"), running) << status;
    }
    EXPECT_EQ(runs.back(), "/usr/bin/pgrep -f ^/A\\.app/Contents/MacOS/Quillmoor.Agent.Host.Desktop( |$)");
}

TEST_F(HostInstallerTest, StopHostsKillsThenWaitsAtMostFiftyChecks) {
    MacOsHostInstaller installer(tools);
    int pgreps = 0;
    // The counter moves only for pgrep, because && stops before it for other tools. The first two
    // checks see a host and the third does not, so exactly two pauses lie between them.
    tool_status = [&](const std::string& tool) { return tool == Platform::kPgrepPath && ++pgreps >= 3 ? 1 : 0; };
    installer.StopHosts("/A.app");
    EXPECT_EQ(runs.front(), "/usr/bin/pkill -KILL -f ^/A\\.app/Contents/MacOS/Quillmoor.Agent.Host.Desktop( |$)");
    EXPECT_EQ(pgreps, 3);
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(200)));

    runs.clear();
    slept.clear();
    tool_status = [](const std::string&) { return 0; };
    installer.StopHosts("/A.app");
    // One pkill and fifty pgrep runs make 51 calls. Each failed check is followed by a pause, the
    // last one included, hence 50 pauses.
    EXPECT_EQ(runs.size(), 51u);
    EXPECT_EQ(slept.size(), 50u);
}

TEST_F(HostInstallerTest, ExchangeSwapsRealDirectoriesAndReportsFlushFailures) {
    // The bundles lie in different parents, so the test can see that both directories are flushed,
    // a before b.
    WriteFile(dir / "a/Quill.app/build", "a");
    WriteFile(dir / "b/Quill.app/build", "b");
    std::vector<std::string> synced;
    tools.directories.sync_directory = [&](const std::string& path) {
        synced.push_back(path);
        Infrastructure::PosixInterop::SyncDirectory(path);
    };
    MacOsHostInstaller installer(tools);
    EXPECT_EQ(installer.Exchange(dir / "a/Quill.app", dir / "b/Quill.app"), ExchangeResult::Exchanged);
    EXPECT_EQ(ReadFile(dir / "a/Quill.app/build"), "b");
    EXPECT_EQ(ReadFile(dir / "b/Quill.app/build"), "a");
    EXPECT_EQ(synced, (std::vector<std::string>{dir / "a", dir / "b"}));

    EXPECT_EQ(installer.Exchange(dir / "a/Quill.app", dir / "missing"), ExchangeResult::NotExchanged);
    EXPECT_EQ(ReadFile(dir / "a/Quill.app/build"), "b");

    // Only the flush fails here; the exchange itself stays real. A new installer is needed because
    // the earlier one holds its own copy of the tools.
    tools.directories.sync_directory = [](const std::string& path) { throw IoError("Cannot sync directory " + path + " (errno 5)."); };
    MacOsHostInstaller failing(tools);
    EXPECT_EQ(failing.Exchange(dir / "a/Quill.app", dir / "b/Quill.app"), ExchangeResult::ExchangedNotFlushed);
    // The contents have changed places again, which shows that a failed flush is reported without
    // undoing the exchange.
    EXPECT_EQ(ReadFile(dir / "a/Quill.app/build"), "a");
}

TEST_F(HostInstallerTest, OpenApplicationIsTrueOnlyForStatusZero) {
    MacOsHostInstaller installer(tools);
    EXPECT_TRUE(installer.OpenApplication("/A.app"));
    EXPECT_EQ(runs.back(), "/usr/bin/open -n /A.app");
    tool_status = [](const std::string&) { return 1; };
    EXPECT_FALSE(installer.OpenApplication("/A.app"));
    // A relative bundle path that looks like an option reaches the opener as a path.
    installer.OpenApplication("-n.app");
    EXPECT_EQ(runs.back(), "/usr/bin/open -n ./-n.app");
}

TEST_F(HostInstallerTest, InstallEndToEndOnRealBundles) {
    const std::string destination = Bundle("Applications/Quill.app", "9");
    const std::string staging = Bundle("staging/Quill.app", "10");
    // Signatures follow the bundles as they move.
    fake.signatures[dir / "restore/Quill.app"] = {};
    // The process id lies far above those the system hands out, so the install finds no old host
    // to wait for.
    HostInstall install{static_cast<std::int32_t>(0x7FFFFFF0), destination, staging, "10",
                        *Guid::Parse("01234567-89ab-cdef-0123-456789abcdef"), dir / "status", dir / "restore/Quill.app"};
    tool_status = [&](const std::string& tool) {
        // The opener plays the new host: it creates the serving file named after the upgrade id,
        // which the watch takes as proof that the build works. Without it the install would not
        // succeed.
        if (tool == Platform::kOpenPath) WriteFile(dir / "status/serving-01234567-89ab-cdef-0123-456789abcdef", "");
        return tool == Platform::kPgrepPath ? 1 : 0;
    };
    MacOsHostInstaller installer(tools);
    EXPECT_EQ(installer.Install(install), 0);
    EXPECT_EQ(ReadFile(destination + "/Contents/MacOS/content"), "staging/Quill.app");
    EXPECT_EQ(ReadFile(dir / "restore/Quill.app/Contents/MacOS/content"), "Applications/Quill.app");
    // The sentence is searched for inside the log because a time stamp stands before it.
    EXPECT_NE(ReadFile(dir / "status/helper-01234567-89ab-cdef-0123-456789abcdef.log").find(" Build 10 serves.\n"),
              std::string::npos);
}

TEST_F(HostInstallerTest, InstallThatCannotCreateItsStatusDirectoryFails) {
    // A regular file takes the place of the status directory's parent, so creating the directory
    // fails. Install must turn that exception into status 1 and a line on standard error.
    WriteFile(dir / "status", "a file");
    HostInstall install{1, dir / "d", dir / "s", "1", Guid{}, dir / "status/sub", dir / "r"};
    MacOsHostInstaller installer(tools);
    testing::internal::CaptureStderr();
    EXPECT_EQ(installer.Install(install), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("The install stopped: ", 0), 0u);
}

#ifndef __APPLE__
TEST(SystemToolStandIns, OpenerStartsTheHostExecutableDetached) {
    TempDir dir;
    const std::string app = dir / "Quill.app";
    const std::string marker = dir / "started";
    WriteFile(app + "/Contents/MacOS/Quillmoor.Agent.Host.Desktop", "#!/bin/sh\ntouch '" + marker + "'\n");
    fs::permissions(app + "/Contents/MacOS/Quillmoor.Agent.Host.Desktop", fs::perms::owner_all);
    EXPECT_EQ(Platform::RunSystemTool(Platform::kOpenPath, {"-n", app}).ExitCode, 0);
    // The opener returns before the script has run, so the marker is polled for, at most 200 × 10
    // ms, or two seconds.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) usleep(10000);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_NE(Platform::RunSystemTool(Platform::kOpenPath, {"-n", dir / "Missing.app"}).ExitCode, 0);
}

TEST(SystemToolStandIns, PgrepFindsAHostByItsCommandLine) {
    TempDir dir;
    // The space, the parentheses and the dot put the escaping to work against the real pgrep.
    const std::string app = dir / "My App (1).app";
    const std::string host = app + "/Contents/MacOS/Quillmoor.Agent.Host.Desktop";
    fs::create_directories(fs::path(host).parent_path());
    // A copy of sleep under the host's name gives a real process whose command line begins with
    // the bundle's path.
    fs::copy_file("/bin/sleep", host);
    MacOsHostInstaller installer;
    EXPECT_FALSE(installer.IsHostRunning(app));
    Infrastructure::ChildProcess child = Infrastructure::ChildProcess::Start(host, {"30"});
    EXPECT_TRUE(installer.IsHostRunning(app));
    // The same path without .app is a prefix of the running one and must not match, since the
    // pattern demands /Contents right after the destination.
    EXPECT_FALSE(installer.IsHostRunning(dir / "My App (1)"));
    kill(child.Pid(), SIGKILL);
    // Waits until the killed child is gone, so that the next check does not race with the signal.
    child.Wait();
    EXPECT_FALSE(installer.IsHostRunning(app));
}
#endif

}  // namespace
}  // namespace Quillmoor::Agent::Host::Hosting
