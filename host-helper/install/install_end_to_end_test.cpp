// The test build of the helper program runs whole installs against the stand-in opener,
// signature checker and property-list converter (reading fixtures inside the test bundles) and
// the real pgrep and pkill.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/test_bundles.h"
#include "platform/child_process.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

// Becomes part of the status file names and of the log's name, so the tests can tell exactly which
// files an install leaves.
const std::string kId = "5d2c6f0e-1a3b-4c5d-8e9f-0a1b2c3d4e5f";
const std::string kGonePid = "2147483646";  // above any process id the kernel hands out
const std::string kHostPath = "/Contents/MacOS/Quillmoor.Agent.Host.Desktop";

// Writes a shell script and sets its mode afterwards, because a newly written file is not
// executable.
void Executable(const std::string& path, const std::string& script) {
    WriteFile(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
}

// A bundle with the stand-ins' fixtures: a signature (unless unsigned), the property list as
// JSON, and a host executable running `host_script`.
void StandInBundle(const std::string& bundle, const std::string& build, const std::string& host_script,
                   bool signed_bundle = true) {
    // The build also serves as the bundle's content marker. Reading Contents/MacOS/content later
    // tells which bundle ended up at a path after the exchanges.
    MakeBundle(bundle, AppPlist(build), build);
    // The short version is "1." followed by the build, so build 10 has version 1.10. Verify prints
    // both.
    WriteFile(bundle + "/Contents/Info.plist.json",
              "{\"CFBundleIdentifier\":\"" HOSTHELPER_APP_IDENTIFIER "\",\"CFBundleShortVersionString\":\"1." +
                  build + "\",\"CFBundleVersion\":\"" + build + "\"}");
    if (signed_bundle)
        WriteFile(bundle + "/Contents/_CodeSignature/stand-in", "CDHash=ab12\nTeamIdentifier=TEAM123456\nAuthority=Test CA\n");
    Executable(bundle + kHostPath, host_script);
}

// A process whose command line is that of a host started from the bundle.
class DecoyHost {
public:
    // Forks and replaces the child with sleep, passing the host's path as its argument zero. pgrep
    // -f matches against the command line, so the process looks like a host although no host
    // program runs.
    explicit DecoyHost(const std::string& bundle) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string name = bundle + kHostPath;
            ::execl("/bin/sleep", name.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Visible to pgrep once the exec has renamed it; bounded by the event, not by a time.
        for (int i = 0; i < 5000 && !Visible(bundle + kHostPath); ++i) ::usleep(1000);
        // Looked up once more because the loop may also have ended at its limit of 5000 tries. A
        // test must check Ready() before it relies on the decoy.
        visible_ = Visible(bundle + kHostPath);
    }
    bool Ready() const { return visible_; }
    ~DecoyHost() {
        ::kill(pid_, SIGKILL);
        // Collecting the child keeps a killed decoy from staying behind as a zombie.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    bool Visible(const std::string& name) const {
        // Arguments in this file are separated by NUL bytes and argument zero comes first, so
        // comparing the beginning is enough. Until the exec the child still shows the test
        // program's own command line.
        std::string cmdline = ReadFile("/proc/" + std::to_string(pid_) + "/cmdline");
        return cmdline.rfind(name, 0) == 0;
    }
    pid_t pid_ = -1;
    bool visible_ = false;
};

class InstallEndToEnd : public ::testing::Test {
protected:
    std::string Dest() const { return dir / "Applications/Quill.app"; }
    std::string Staging() const { return dir / "staging/Quill.app"; }
    std::string Restore() const { return dir / "support/restore/Quill.app"; }
    std::string Status(const std::string& name) const { return dir / ("support/updates/" + name); }

    Infrastructure::ChildOutput Install(const std::string& build = "10") {
        // Runs the helper as a separate program with the argument order of its install command.
        // The process id is one that cannot exist, so there is no old host to wait for.
        return Infrastructure::RunChild(STAND_IN_HELPER_PATH,
                                        {"install", kGonePid, Dest(), Staging(), build, kId,
                                         dir / "support/updates", Restore()});
    }
    std::vector<std::string> Sentences() const {
        std::vector<std::string> sentences;
        std::istringstream lines(ReadFile(Status("helper-" + kId + ".log")));
        for (std::string line; std::getline(lines, line);) {
            const auto space = line.find(' ');
            // Removes the time stamp so that whole sentences can be compared. A stamp with seven
            // decimals and an offset, such as 2024-05-06T07:08:09.1234567+00:00, has 33
            // characters, which puts the first space at index 33. Lines of another shape are kept
            // whole, so a malformed stamp shows up as a failed comparison.
            sentences.push_back(line[0] == '2' && space == 33 ? line.substr(space + 1) : line);
        }
        return sentences;
    }
    // Looks at the entry itself without following it, so a dangling link counts as existing.
    bool Exists(const std::string& path) const { return fs::exists(fs::symlink_status(path)); }

    TempDir dir;
};

TEST_F(InstallEndToEnd, NewBuildThatServesStaysInstalled) {
    StandInBundle(Dest(), "9", "");
    // The new host's script creates the empty serving file, the sign the watch waits for.
    StandInBundle(Staging(), "10", ": > '" + Status("serving-" + kId) + "'\n");
    const auto result = Install();
    EXPECT_EQ(result.ExitCode, 0) << result.Errors;
    EXPECT_EQ(ReadFile(Dest() + "/Contents/MacOS/content"), "10");
    // The exchange does not delete the old build; it ends up at the restore path.
    EXPECT_EQ(ReadFile(Restore() + "/Contents/MacOS/content"), "9");
    EXPECT_EQ(ReadFile(Dest() + "/Contents/opened"), "opened\n");
    EXPECT_FALSE(Exists(Staging()));
    EXPECT_TRUE(Exists(Status("swap-" + kId + ".json")));
    EXPECT_EQ(Sentences(), (std::vector<std::string>{
                               "Build 10 is installed; the previous build is the restore point.",
                               "Build 10 serves."}));
}

TEST_F(InstallEndToEnd, NewBuildThatFailsIsRolledBackAndThePreviousOpened) {
    StandInBundle(Dest(), "9", "");
    // The new host reports its own failure by writing the reason to the failed file. The line end
    // is trimmed on reading, so the logged sentence ends with the reason's full stop.
    StandInBundle(Staging(), "10", "printf 'crashed at start.\\n' > '" + Status("failed-" + kId) + "'\n");
    const auto result = Install();
    EXPECT_EQ(result.ExitCode, 1) << result.Errors;
    EXPECT_EQ(ReadFile(Dest() + "/Contents/MacOS/content"), "9");
    // The opener's mark lies inside the bundle and moves with it. Found next to content 9, it
    // shows that the previous build was opened after the rollback.
    EXPECT_EQ(ReadFile(Dest() + "/Contents/opened"), "opened\n");
    // Rolling back is a second exchange, so the failed build now sits where the restore point was.
    EXPECT_EQ(ReadFile(Restore() + "/Contents/MacOS/content"), "10");
    EXPECT_TRUE(Exists(Status("rollback-" + kId + ".json")));
    EXPECT_EQ(Sentences(), (std::vector<std::string>{
                               "Build 10 is installed; the previous build is the restore point.",
                               "Build 10 did not pass its check: crashed at start.",
                               "The previous build is back."}));
}

TEST_F(InstallEndToEnd, HostStillRunningFromTheInstalledBundleIsFoundByPgrep) {
    StandInBundle(Dest(), "9", "");
    StandInBundle(Staging(), "10", "");
    DecoyHost host(Dest());
    // Without a visible decoy the install would go ahead and the test would prove nothing.
    ASSERT_TRUE(host.Ready());
    const auto result = Install();
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(Sentences(), (std::vector<std::string>{"A host still runs from the installed bundle; nothing was swapped."}));
    EXPECT_EQ(ReadFile(Dest() + "/Contents/MacOS/content"), "9");
    EXPECT_EQ(ReadFile(Staging() + "/Contents/MacOS/content"), "10");
    // The running host is left alone: nothing is swapped and no second one is opened.
    EXPECT_FALSE(Exists(Dest() + "/Contents/opened"));
}

TEST_F(InstallEndToEnd, UnsignedStagedBuildIsRefusedAndTheInstalledOneOpened) {
    StandInBundle(Dest(), "9", "");
    StandInBundle(Staging(), "10", "", /*signed_bundle=*/false);
    const auto result = Install();
    EXPECT_EQ(result.ExitCode, 1);
    // The text from VerifyStaged is carried into the failed file behind the watch's own words, so
    // the reason outlives the helper.
    EXPECT_EQ(ReadFile(Status("failed-" + kId)),
              "The staged build did not pass its check: The staged bundle's signature, team, identifier, "
              "version or build was refused.");
    EXPECT_EQ(ReadFile(Dest() + "/Contents/MacOS/content"), "9");
    // Although nothing was swapped, the installed build is opened again, as the user would
    // otherwise be left without a host.
    EXPECT_EQ(ReadFile(Dest() + "/Contents/opened"), "opened\n");
}

TEST_F(InstallEndToEnd, VerifyThroughTheStandInTools) {
    StandInBundle(Dest(), "9", "");
    StandInBundle(Staging(), "10", "");
    auto result = Infrastructure::RunChild(STAND_IN_HELPER_PATH, {"verify", Staging(), Dest()});
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output, "1.10\n10\n9\n");
    // A relative bundle path that begins with "-" reaches the tools as a path.
    StandInBundle(dir / "-n.app", "11", "");
    Infrastructure::ChildOptions options;
    // The bundle is named relative to this directory, so the helper has to start there to find it.
    options.WorkingDirectory = dir.Path().string();
    options.RedirectOutput = true;
    auto child = Infrastructure::ChildProcess::Start(STAND_IN_HELPER_PATH, {"verify", "-n.app", Dest()}, options);
    result = child.ReadToEndAndWait();
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(result.Output, "1.11\n11\n9\n");
}

}  // namespace
}  // namespace Quillmoor::Agent::Host::Hosting
