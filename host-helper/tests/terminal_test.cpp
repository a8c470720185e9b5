// "terminal" on a real pseudo-terminal: controlling terminal, ready byte, standard streams, exec.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

// Runs the helper's terminal command on a pseudo-terminal and checks what reaches the pipes, what
// the terminal shows and how the process ends. Pty holds the master side, and RunTerminal forks,
// prepares the session as Launch asks and executes the helper. The parent then reads standard
// output to its end, drains the terminal, reads standard error and reaps the child, in that order.
// A lone R on standard output is the ready byte; its absence means the helper gave up before
// attaching.
struct Pty {
    int Master = -1;
    std::string SlavePath;
    Pty() {
        // O_NOCTTY keeps the test program from gaining a controlling terminal, and O_CLOEXEC keeps
        // the master out of the helper.
        Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // On failure SlavePath stays empty, which is what the tests check for.
        if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
        SlavePath = ::ptsname(Master);
    }
    ~Pty() {
        if (Master >= 0) ::close(Master);
    }
    // Everything the terminal shows until its last slave descriptor closes.
    std::string Drain(int timeout_ms) const {
        std::string text;
        char chunk[512];
        for (;;) {
            pollfd fd = {Master, POLLIN, 0};
            // The timeout applies to each wait, not to the whole drain, so a terminal that keeps
            // printing is read for longer.
            if (::poll(&fd, 1, timeout_ms) <= 0) break;
            const ssize_t n = ::read(Master, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // EIO once no slave is open
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }
};

struct Launch {
    bool NewSession = true;
    bool CloseStandardInput = false;
    std::string OwnTerminal;  // opened as controlling terminal before the helper runs
    int DrainTimeoutMs = 5000;  // a terminal that is never opened shows nothing and never ends
};

struct TerminalRun {
    int Status = -1;
    std::string Out;  // the helper's standard output as the front-end reads it
    std::string Err;
    std::string Shown;  // what the terminal showed
};

std::string ReadAll(int descriptor) {
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(descriptor, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

TerminalRun RunTerminal(const Pty& pty, const std::string& tty,
                        const std::vector<std::string>& program, const Launch& launch = {}) {
    int out[2];
    int err[2];
    // The pipe ends close on exec, but the copies dup2 makes on 1 and 2 do not. The helper
    // therefore holds no other write end that would delay the end of the stream.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    std::vector<std::string> args = {HELPER_PATH, "terminal", tty};
    args.insert(args.end(), program.begin(), program.end());
    // The pointers refer to the strings in args, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (launch.NewSession) ::setsid();
        if (!launch.OwnTerminal.empty()) {
            // Without O_NOCTTY, a session leader that has no controlling terminal gets the one it
            // opens, so setsid has to come first.
            const int own = ::open(launch.OwnTerminal.c_str(), O_RDWR);  // becomes the ctty
            if (own < 0) ::_exit(90);
        }
        if (launch.CloseStandardInput) ::close(0);
        ::execv(HELPER_PATH, argv.data());
        ::_exit(91);
    }
    ::close(out[1]);
    ::close(err[1]);
    TerminalRun run;
    // The parent has to close its own write ends before this, or the read would not end.
    run.Out = ReadAll(out[0]);  // ends when descriptor 1 has moved onto the terminal
    run.Shown = pty.Drain(launch.DrainTimeoutMs);
    run.Err = ReadAll(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

TEST(HostHelperTerminal, AttachesWritesTheReadyByteAndExecutes) {
    Pty pty;
    ASSERT_FALSE(pty.SlavePath.empty());
    // Writing to /dev/tty works only with a controlling terminal. The commands are chained with
    // &&, so each later text also proves the earlier steps, while exit 6 runs either way.
    const auto run = RunTerminal(
        pty, pty.SlavePath,
        {"/bin/sh", "-c",
         "echo ctty-ok > /dev/tty && [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo streams-ok && tty "
         "&& echo to-stderr >&2; exit 6"});
    EXPECT_EQ(run.Out, "R");
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 6);
    EXPECT_NE(run.Shown.find("ctty-ok"), std::string::npos) << run.Shown;
    EXPECT_NE(run.Shown.find("streams-ok"), std::string::npos) << run.Shown;
    EXPECT_NE(run.Shown.find(pty.SlavePath), std::string::npos) << run.Shown;
    EXPECT_NE(run.Shown.find("to-stderr"), std::string::npos) << run.Shown;
}

TEST(HostHelperTerminal, TerminalThatCannotBeOpened) {
    Pty pty;
    Launch launch;
    // Nothing opens this terminal, so the drain runs for its full timeout; a short one keeps the
    // test quick.
    launch.DrainTimeoutMs = 100;
    const auto run = RunTerminal(pty, "/nonexistent/tty", {"/bin/true"}, launch);
    EXPECT_EQ(run.Status, 127);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");
}

TEST(HostHelperTerminal, NotASessionLeader) {
    Pty pty;
    Launch launch;
    launch.NewSession = false;
    const auto run = RunTerminal(pty, pty.SlavePath, {"/bin/true"}, launch);
    EXPECT_EQ(run.Status, 127);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, "");
}

TEST(HostHelperTerminal, SessionAlreadyHasAControllingTerminal) {
    Pty pty;
    Pty other;
    ASSERT_FALSE(other.SlavePath.empty());
    Launch launch;
    launch.OwnTerminal = other.SlavePath;
    const auto run = RunTerminal(pty, pty.SlavePath, {"/bin/true"}, launch);
    EXPECT_EQ(run.Status, 127);
    EXPECT_EQ(run.Out, "");
}

TEST(HostHelperTerminal, ProgramThatCannotBeExecutedAfterTheReadyByte) {
    Pty pty;
    const auto run = RunTerminal(pty, pty.SlavePath, {"/no/such/program"});
    EXPECT_EQ(run.Status, 127);
    // The ready byte goes out before the exec, so it does not promise that the program started;
    // only the status tells.
    EXPECT_EQ(run.Out, "R");
    EXPECT_EQ(run.Shown, "");
}

TEST(HostHelperTerminal, TerminalOnDescriptorZeroStaysOpen) {
    Pty pty;
    Launch launch;
    // A helper that closes its extra descriptor after copying it to 0, 1 and 2 would here close
    // the program's standard input.
    launch.CloseStandardInput = true;  // the terminal is opened as descriptor 0
    const auto run = RunTerminal(pty, pty.SlavePath, {"/bin/sh", "-c", "tty"}, launch);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "R");
    EXPECT_NE(run.Shown.find(pty.SlavePath), std::string::npos) << run.Shown;
}

// The program reads what is typed on the terminal; the ready byte and the end of the helper's
// output stream come before the program has any input, so before the exec.
TEST(HostHelperTerminal, ProgramReadsItsInputFromTheTerminal) {
    Pty pty;
    ASSERT_FALSE(pty.SlavePath.empty());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::setsid();
        ::execl(HELPER_PATH, HELPER_PATH, "terminal", pty.SlavePath.c_str(), "/bin/sh", "-c",
                "read line; echo \"got-$line\"", static_cast<char*>(nullptr));
        ::_exit(91);
    }
    ::close(out[1]);
    EXPECT_EQ(ReadAll(out[0]), "R");  // ends when descriptor 1 has moved onto the terminal
    ::close(out[0]);
    // Bytes written to the master arrive as typed input, and the line feed completes the line that
    // read is waiting for.
    ASSERT_EQ(::write(pty.Master, "hello\n", 6), 6);
    const std::string shown = pty.Drain(5000);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The terminal may echo the typed hello, so the prefix is needed to prove that the program
    // answered.
    EXPECT_NE(shown.find("got-hello"), std::string::npos) << shown;
}

// Under script(1) the helper is a session leader whose session already owns that terminal.
TEST(HostHelperTerminal, RunThroughScript) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
    // The escapes keep the outer shell from expanding $(tty) and $line, so they are evaluated
    // inside the new terminal. The exec replaces script's shell with the helper, which thereby
    // stays the session leader.
    const std::string command = std::string("exec ") + HELPER_PATH +
                                " terminal \\\"\\$(tty)\\\" /bin/sh -c 'read line; echo got-\\$line; exit 5'";
    // With -e, script returns the status of the command, which is how the 5 gets through.
    const auto result = hosthelper_test::RunShell(
        "printf 'typed\\n' | /usr/bin/script -qec \"" + command + "\" /dev/null");
    EXPECT_EQ(result.Status, 5) << result.Out << result.Err;
    const auto ready = result.Out.find('R');
    const auto got = result.Out.find("got-typed");
    ASSERT_NE(ready, std::string::npos) << result.Out;
    ASSERT_NE(got, std::string::npos) << result.Out;
    EXPECT_LT(ready, got);
}

}  // namespace
