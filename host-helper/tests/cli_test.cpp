// The helper's command line as the front-end sees it: argument lists, exit statuses and the exact
// text on standard error, from the built program.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pwd.h>
#include <string>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

using hosthelper_test::RunHelper;

namespace {

// Runs the built helper with many argument lists and compares the exit status and the text on
// standard error with fixed expectations. One table covers the shapes that are refused or end at
// once, while separate tests follow relaunch through its wait and into the program it becomes.
// Status 2 goes with a usage or path message, 3 with an unavailable operation, and 127 with a
// program that could not be executed. The relaunch tests use either a process id that cannot
// exist, so there is nothing to wait for, or a forked sleeper, so the wait can be timed.
const std::string kUsage =
    "usage: Quillmoor.Agent.Host.Helper terminal <tty> <program> [args...] | relaunch <pid> open "
    "<application> | relaunch <pid> exec <executable> [args...] | verify <candidate> <installed> | "
    "install <pid> <destination> <staging> <build> <upgrade id> <status directory> <restore "
    "point> | dialog <default index> <title> <message> <label> [<label> [<label>]] | askpass "
    "<socket> <challenge> | agent-parent <socket> <absolute program> [args...]\n";
const std::string kNotAvailable = "This operation is not available on this operating system.\n";
const std::string kAbsolute = "agent-parent needs an absolute program path.\n";
// The accepted form, with hyphens and no brackets; the table derives its braced and parenthesised
// variants from it.
const std::string kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Far above the kernel's largest process id, so no such process exists.
const std::string kGonePid = "2147483646";

struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
};

TEST(HostHelperCommandLine, ExitStatusAndStandardErrorPerArgumentList) {
    // Command names are matched with their case. A process id must be plain digits from 1 to
    // 2147483647: a sign, a space, a comma, a non-ASCII digit or 2147483648 gives the usage text.
    // The default index of a dialog counts from zero and must be below the number of labels, so 2
    // with two labels is refused, while 02 with three labels is read as 2 and gets as far as
    // status 3.
    const std::vector<Case> table = {
        {{}, 2, kUsage},
        {{"askpass"}, 2, kUsage},
        {{"askpass", "/tmp/s"}, 2, kUsage},
        {{"askpass", "/tmp/s", "challenge", "extra"}, 2, kUsage},
        {{"Askpass", "/tmp/s", "challenge"}, 2, kUsage},
        {{"agent-parent", "/tmp/s"}, 2, kUsage},
        {{"agent-parent", "/tmp/s", "relative/program"}, 2, kAbsolute},
        {{"agent-parent", "/tmp/s", "/"}, 2, kAbsolute},
        {{"agent-parent", "/tmp/s", "/no/such/program", "x"}, 2, kAbsolute},
        {{"Agent-parent", "/tmp/s", "/bin/sh"}, 2, kUsage},
        {{"terminal"}, 2, kUsage},
        {{"terminal", "/dev/null"}, 2, kUsage},
        {{"Terminal", "/dev/null", "/bin/true"}, 2, kUsage},
        {{"verify"}, 2, kUsage},
        {{"verify", "/a"}, 2, kUsage},
        {{"verify", "/a", "/b", "/c"}, 2, kUsage},
        {{"Verify", "/a", "/b"}, 2, kUsage},
        {{"relaunch", "1", "open"}, 2, kUsage},
        {{"relaunch", "1", "open", "/A.app", "/B.app"}, 2, kUsage},
        {{"relaunch", "1", "Open", "/A.app"}, 2, kUsage},
        {{"relaunch", "1", "run", "/bin/true"}, 2, kUsage},
        {{"relaunch", "0", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", "+5", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", "-5", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", " 5", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", "5 ", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", "1,000", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", "2147483648", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", "99999999999999999999", "open", "/A.app"}, 2, kUsage},
        {{"relaunch", "", "exec", "/bin/true"}, 2, kUsage},
        {{"relaunch", "\xd9\xa3", "exec", "/bin/true"}, 2, kUsage},  // ARABIC-INDIC DIGIT THREE
        {{"relaunch", kGonePid, "exec", "/no/such/executable"}, 127, ""},
        {{"relaunch", kGonePid, "exec", "/no/such/executable", "a", "b"}, 127, ""},
        {{"relaunch", kGonePid, "open", "/Applications/Quillmoor.app"}, 127, ""},
        {{"install", "1", "/d", "/s", "42", kGuid, "/st"}, 2, kUsage},
        {{"install", "1", "/d", "/s", "42", kGuid, "/st", "/r", "/x"}, 2, kUsage},
        {{"install", "0", "/d", "/s", "42", kGuid, "/st", "/r"}, 2, kUsage},
        {{"install", "x", "/d", "/s", "42", kGuid, "/st", "/r"}, 2, kUsage},
        {{"install", "1", "/d", "/s", "42", "{" + kGuid + "}", "/st", "/r"}, 2, kUsage},
        {{"install", "1", "/d", "/s", "42", "(" + kGuid + ")", "/st", "/r"}, 2, kUsage},
        {{"install", "1", "/d", "/s", "42", "0f8fad5bd9cb469fa16570867728950e", "/st", "/r"}, 2, kUsage},
        {{"install", "1", "/d", "/s", "42", "0f8fad5b-d9cb-469f-a165-70867728950", "/st", "/r"}, 2, kUsage},
        {{"install", "1", "/d", "/s", "42", "0f8fad5b-d9cb-469f-a165-70867728950g", "/st", "/r"}, 2, kUsage},
        {{"Install", "1", "/d", "/s", "42", kGuid, "/st", "/r"}, 2, kUsage},
        {{"dialog", "0", "title", "message"}, 2, kUsage},
        {{"dialog", "0", "title", "message", "a", "b", "c", "d"}, 2, kUsage},
        {{"dialog", "2", "title", "message", "a", "b"}, 2, kUsage},
        {{"dialog", "-0", "title", "message", "a"}, 2, kUsage},
        {{"dialog", "x", "title", "message", "a"}, 2, kUsage},
        {{"dialog", "1", "title", "message", "a", "b"}, 3, kNotAvailable},
        {{"dialog", "0", "title", "message", "a"}, 3, kNotAvailable},
        {{"dialog", "02", "", "", "a", "b", "c"}, 3, kNotAvailable},
        {{"Dialog", "0", "title", "message", "a"}, 2, kUsage},
        {{"unknown", "a", "b"}, 2, kUsage},
        {{"unknown", "a", "b", "c"}, 2, kUsage},
        {{"--help"}, 2, kUsage},
    };
    for (const Case& c : table) {
        std::string shown;
        // The brackets make empty arguments and stray spaces visible in a failure, as in
        // [relaunch][5 ][exec].
        for (const auto& a : c.Args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const auto result = RunHelper(c.Args);
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_EQ(result.Err, c.Err);
        EXPECT_EQ(result.Out, "");
    }
}

TEST(HostHelperCommandLine, UsageLineIsExactly434Characters) {
    // The extra one is the closing line feed. Since the text is joined from several literals, a
    // space lost or doubled at a seam changes the length.
    EXPECT_EQ(kUsage.size(), 434u + 1u);
}

TEST(HostHelperRelaunch, ExecFormWithoutArgumentsPassesAVectorOfOneElement) {
    hosthelper_test::TempDir dir;
    const std::string script = dir.File("show-args");
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Prints the script's path, the number of arguments and the arguments themselves. Had the
        // helper passed the path again as an argument, the count would be 1 instead of 0.
        std::fputs("#!/bin/sh\necho \"$0|$#|$*\"\n", f);
        std::fclose(f);
        ::chmod(script.c_str(), 0755);
    }
    auto result = RunHelper({"relaunch", kGonePid, "exec", script});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Out, script + "|0|\n");
    EXPECT_EQ(result.Err, "");

    // Leading zeros in the process id are accepted. The count of 2 shows that "two words" stays
    // one argument; splitting it would give 3.
    result = RunHelper({"relaunch", "00" + kGonePid, "exec", script, "one", "two words"});
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Out, script + "|2|one two words\n");
}

TEST(HostHelperRelaunch, OpenFormExecutesTheOpenerWhichIsMissingHere) {
    if (::access("/usr/bin/open", F_OK) == 0) GTEST_SKIP() << "/usr/bin/open exists on this machine";
    const auto result = RunHelper({"relaunch", kGonePid, "open", "/Applications/Quillmoor.app"});
    EXPECT_EQ(result.Status, 127);
    EXPECT_EQ(result.Out, "");
    EXPECT_EQ(result.Err, "");
}

TEST(HostHelperRelaunch, ProgramStartsWithBrokenPipeAtItsDefault) {
    // The helper ignores SIGPIPE for itself; the program it becomes must not inherit that.
    const auto result = RunHelper({"relaunch", kGonePid, "exec", "/bin/sh", "-c",
                                   "grep '^SigIgn' /proc/self/status"});
    ASSERT_EQ(result.Status, 0);
    // The label before the mask contains no lower-case hex digit, so the first match is where the
    // mask starts.
    const auto hex = result.Out.substr(result.Out.find_first_of("0123456789abcdef"));
    const unsigned long long mask = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << result.Out;
}

TEST(HostHelperRelaunch, WaitsForTheProcessToEndFirst) {
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::usleep(700 * 1000);
        ::_exit(0);
    }
    // Reap the sleeper as soon as it ends, so that it does not linger as a zombie.
    std::thread reaper([sleeper] {
        // Runs on its own thread because the main thread is blocked in RunHelper. An unreaped
        // child still counts as an existing process, so without this the helper could go on
        // waiting for it.
        int status = 0;
        ::waitpid(sleeper, &status, 0);
    });
    // The clock starts a little after the fork, when part of the 700 ms may already have passed;
    // hence the lower bound of 650 ms.
    const auto start = std::chrono::steady_clock::now();
    const auto result = RunHelper({"relaunch", std::to_string(sleeper), "exec", "/bin/true"});
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the checks, since destroying a thread that is still joinable ends the whole
    // test program.
    reaper.join();
    EXPECT_EQ(result.Status, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(650));
}

// A process that exists but may not be signalled (EPERM) counts as alive: the helper, run as the
// user nobody, keeps waiting for a sleeper that belongs to root.
TEST(HostHelperRelaunch, KeepsWaitingForAProcessOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    // Copied out at once, because getpwnam returns a pointer to storage that a later lookup may
    // overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::usleep(700 * 1000);
        ::_exit(0);
    }
    std::thread reaper([sleeper] {
        int status = 0;
        ::waitpid(sleeper, &status, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // The user id goes last, because the right to change groups is lost with it. The exit
        // codes keep the causes apart: 98 for this step, 99 for a helper that nobody cannot
        // execute, 97 for a failed exec.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(98);
        if (::access(HELPER_PATH, X_OK) != 0) ::_exit(99);
        const std::string pid = std::to_string(sleeper);
        ::execl(HELPER_PATH, HELPER_PATH, "relaunch", pid.c_str(), "exec", "/bin/true",
                static_cast<char*>(nullptr));
        ::_exit(97);
    }
    int status = 0;
    ::waitpid(helper, &status, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    reaper.join();
    ASSERT_TRUE(WIFEXITED(status));
    // The build directory may be closed to other users, which says nothing about the helper, so
    // this case skips instead of failing.
    if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "the built helper is not reachable by nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(waited, std::chrono::milliseconds(650));
}

TEST(HostHelperVerify, ShapeReachesTheInstaller) {
    // Whatever the installer decides, a well-formed verify is not a usage error.
    const auto result = RunHelper({"verify", "/no/such/candidate.app", "/no/such/installed.app"});
    EXPECT_EQ(result.Status, 1);
    EXPECT_EQ(result.Err.find("usage:"), std::string::npos);
}

}  // namespace
