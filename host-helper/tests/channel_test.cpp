// askpass and agent-parent against a scripted front-end on a real Unix-domain socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

using hosthelper_test::FakeFrontEnd;
using hosthelper_test::RunHelper;
using hosthelper_test::Step;

namespace {

// Runs the helper's askpass and agent-parent commands against a scripted front-end and checks the
// exit status, both output streams and the exact lines the front-end received. Ask and Agent build
// a FakeFrontEnd from a list of steps, run the helper on its socket path, and only then call
// Finish for the transcript. A script follows the exchange: read a request, then answer it or hang
// up. A few tests use a listener of their own or a missing socket instead.
const std::string kAskFailed = "Quillmoor could not ask for the password.\n";
const std::string kRefused = "Quillmoor could not register a password agent: ";

struct AskOutcome {
    hosthelper_test::RunResult Run;
    hosthelper_test::Transcript Seen;
};

// The front-end is built before the helper starts, because its socket path is one of the
// arguments. Finish comes after RunHelper has returned, so the transcript covers the whole
// exchange.
AskOutcome Ask(std::vector<Step> script, const std::string& challenge = "Password for git:") {
    FakeFrontEnd frontend(std::move(script));
    auto run = RunHelper({"askpass", frontend.SocketPath(), challenge});
    return {run, frontend.Finish()};
}

// ------------------------------------------------------------------ askpass

TEST(HostHelperAskpass, PrintsThePasswordAndALineFeed) {
    const auto outcome = Ask({Step::Read(), Step::Reply(R"({"password":"s3cret"})")});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, "s3cret\n");
    EXPECT_EQ(outcome.Run.Err, "");
    ASSERT_EQ(outcome.Seen.Lines.size(), 1u);
    EXPECT_EQ(outcome.Seen.Lines[0], R"({"challenge":"Password for git:"})");
    EXPECT_EQ(outcome.Seen.Rest, "");
}

TEST(HostHelperAskpass, UnescapesThePassword) {
    const auto outcome = Ask({Step::Read(),
                              Step::Reply(R"({"x":[1,{"y":null}],"password":"a\u00e9\"\\\/\ud83d\ude00\tb"})")});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, "a\xc3\xa9\"\\/\xf0\x9f\x98\x80\tb\n");
}

TEST(HostHelperAskpass, EmptyPasswordPrintsALoneLineFeed) {
    const auto outcome = Ask({Step::Read(), Step::Reply(R"({"password":""})")});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, "\n");
}

TEST(HostHelperAskpass, PasswordWinsOverCancelled) {
    const auto outcome = Ask({Step::Read(), Step::Reply(R"({"cancelled":true,"password":"p"})")});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, "p\n");
}

TEST(HostHelperAskpass, CancelledEndsWithStatusOneAndNoMessage) {
    const auto outcome = Ask({Step::Read(), Step::Reply(R"({"cancelled":true})")});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Out, "");
    // Cancelling and failing both end with status 1; the empty standard error is what tells them
    // apart, since a failure prints kAskFailed.
    EXPECT_EQ(outcome.Run.Err, "");
}

TEST(HostHelperAskpass, RepliesThatAreNotAPasswordFail) {
    // Three kinds of bad reply: valid JSON with neither a string password nor a true cancelled,
    // JSON that does not parse, and strings with a bad UTF-8 byte or an unpaired surrogate. In the
    // last entry the raw line feed ends the line early, so the helper has only the text up to the
    // letter a to parse.
    const std::vector<std::string> replies = {
        R"({"cancelled":false})", R"({"cancelled":"true"})", R"({"password":42})",
        R"({"Password":"p"})",    R"(["password","p"])",     R"("password")",
        "",                       "{",                       R"({"password":"p",})",
        R"({"password":"p"} x)",  "{\"password\":\"\xff\"}", R"({"password":"\ud800"})",
        "{\"password\":\"a\nb\"}"};
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply);
        const auto outcome = Ask({Step::Read(), Step::Send(reply + "\n")});
        EXPECT_EQ(outcome.Run.Status, 1);
        EXPECT_EQ(outcome.Run.Out, "");
        EXPECT_EQ(outcome.Run.Err, kAskFailed);
    }
}

TEST(HostHelperAskpass, CarriageReturnBeforeTheLineFeedIsWhiteSpace) {
    const auto outcome = Ask({Step::Read(), Step::Send("{\"password\":\"p\"}\r\n")});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, "p\n");
}

TEST(HostHelperAskpass, NestingDeeperThan64Fails) {
    // The object is one level and depth - 1 arrays sit inside it, so nested(64) has 63 brackets
    // and 64 levels, and nested(65) is one too deep. The arrays are under a key other than
    // password, so the limit covers values the helper has no use for.
    auto nested = [](int depth) {
        return "{\"password\":\"p\",\"n\":" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    auto outcome = Ask({Step::Read(), Step::Reply(nested(64))});
    EXPECT_EQ(outcome.Run.Status, 0);
    outcome = Ask({Step::Read(), Step::Reply(nested(65))});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Err, kAskFailed);
}

TEST(HostHelperAskpass, ReplyOf4095BytesIsAcceptedAnd4096Refused) {
    const std::string frame_start = R"({"password":")";
    const std::string frame_end = R"("})";
    // The frame takes 13 bytes in front and 2 behind, so 4095 - 13 - 2 = 4080 characters of
    // password fill the reply to exactly 4095 bytes.
    const std::string fits(4095 - frame_start.size() - frame_end.size(), 'x');
    auto outcome = Ask({Step::Read(), Step::Reply(frame_start + fits + frame_end)});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, fits + "\n");

    outcome = Ask({Step::Read(), Step::Reply(frame_start + fits + "y" + frame_end)});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Out, "");
    EXPECT_EQ(outcome.Run.Err, kAskFailed);
}

TEST(HostHelperAskpass, PeerClosingMidLineFails) {
    const auto outcome = Ask({Step::Read(), Step::Send(R"({"password":"s3c)"), Step::Hangup()});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Out, "");
    EXPECT_EQ(outcome.Run.Err, kAskFailed);
}

TEST(HostHelperAskpass, PeerClosingWithoutAReplyFails) {
    const auto outcome = Ask({Step::Hangup()});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Err, kAskFailed);
}

TEST(HostHelperAskpass, OnlyTheFirstLineCounts) {
    // Both lines go out in one Send, so they may reach the helper in a single read; it has to stop
    // at the first line feed.
    const auto outcome =
        Ask({Step::Read(), Step::Send("{\"password\":\"first\"}\n{\"password\":\"second\"}\n")});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, "first\n");
}

TEST(HostHelperAskpass, MissingSocketFails) {
    hosthelper_test::TempDir dir;
    const auto run = RunHelper({"askpass", dir.File("nobody-listens"), "challenge"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, kAskFailed);
}

TEST(HostHelperAskpass, SocketPathTooLongForTheAddressIsRefusedNotCut) {
    // A listener at the path the long one would be cut to must not be reached.
    hosthelper_test::TempDir dir;
    std::string cut = dir.Path() + "/";
    // Pads the path to one byte less than sun_path, which leaves room for the terminating zero:
    // 107 characters in a 108-byte field. The count is unsigned, so the directory path has to be
    // shorter than that.
    cut += std::string(sizeof(sockaddr_un::sun_path) - 1 - cut.size(), 's');
    ASSERT_EQ(cut.size(), sizeof(sockaddr_un::sun_path) - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, cut.data(), cut.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::fcntl(listener, F_SETFL, O_NONBLOCK);

    // Cut to what fits in sun_path, this is exactly the listener's path, so a helper that
    // truncated would connect to it.
    const auto run = RunHelper({"askpass", cut + "-longer", "challenge"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, kAskFailed);
    // The listener is non-blocking, so accept fails at once on an empty queue. A blocking accept
    // would hang here whenever the helper behaves as expected.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);  // nobody connected
    ::close(listener);
}

TEST(HostHelperAskpass, ChallengeIsEscapedIntoOneAsciiLine) {
    const std::string challenge = "Line1\nsay \"hi\" & <b>'+'`\\ \xc3\xa9 \xf0\x9f\x98\x80 \xff end";
    const auto outcome = Ask({Step::Read(), Step::Reply(R"({"cancelled":true})")}, challenge);
    ASSERT_EQ(outcome.Seen.Lines.size(), 1u);
    const std::string& line = outcome.Seen.Lines[0];
    EXPECT_EQ(line,
              "{\"challenge\":\"Line1\\nsay \\u0022hi\\u0022 \\u0026 \\u003Cb\\u003E\\u0027\\u002B"
              "\\u0027\\u0060\\\\ \\u00E9 \\uD83D\\uDE00 \\uFFFD end\"}");
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
    // Independently readable JSON, with the bad byte read as U+FFFD.
    const auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed.at("challenge").get<std::string>(),
              "Line1\nsay \"hi\" & <b>'+'`\\ \xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd end");
}

// A listener that runs as the user nobody, answering any request with a password.
TEST(HostHelperAskpass, PeerOfAnotherUserIsRefusedBeforeTheChallenge) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";

    hosthelper_test::TempDir dir;
    // The child creates the socket in this directory after it has become nobody, so others need
    // write access to it.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    const std::string path = dir.File("other.sock");
    int ready[2];
    int report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(report[0]);
        ::signal(SIGPIPE, SIG_IGN);  // the helper hangs up before reading anything
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. The child leaves through _exit so that the test program's exit handlers do
        // not run twice; codes 3, 4 and 5 tell which step failed.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0)
            ::_exit(4);
        (void)!::write(ready[1], "r", 1);
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) ::_exit(5);
        (void)!::write(connection, "{\"password\":\"stolen\"}\n", 22);
        // Count what the helper sent before it closed.
        char chunk[256];
        long total = 0;
        ssize_t n;
        while ((n = ::read(connection, chunk, sizeof chunk)) > 0) total += n;
        (void)!::write(report[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    // Blocks until the child is listening. The parent has closed its own write end, so if the
    // child exits early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    const auto run = RunHelper({"askpass", path, "Password:"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err, kAskFailed);

    // Starts at -1 so that a missing report cannot pass for a count of zero.
    long received = -1;
    EXPECT_EQ(::read(report[0], &received, sizeof received),
              static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0);  // the challenge never went out
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(report[0]);

    // agent-parent refuses the same peer before registering anything.
    const auto agent = RunHelper({"agent-parent", path, "/bin/true"});
    EXPECT_EQ(agent.Status, 1);
}

// ------------------------------------------------------------------ agent-parent

struct AgentOutcome {
    hosthelper_test::RunResult Run;
    hosthelper_test::Transcript Seen;
};

AgentOutcome Agent(std::vector<Step> script, const std::string& program,
                   const std::vector<std::string>& arguments) {
    FakeFrontEnd frontend(std::move(script));
    std::vector<std::string> args = {"agent-parent", frontend.SocketPath(), program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto run = RunHelper(args);
    return {run, frontend.Finish()};
}

// The script of a complete session: the registration and its answer, then the unregister request
// and its answer. Index 1 is the registration reply, which a test may replace.
std::vector<Step> Registered() {
    return {Step::Read(), Step::Reply(R"({"registered":true})"), Step::Read(),
            Step::Reply(R"({"ok":true})")};
}

TEST(HostHelperAgentParent, RegistersRunsAndUnregisters) {
    const auto outcome = Agent(Registered(), "/bin/sh", {"-c", "echo child-ran; exit 0"});
    EXPECT_EQ(outcome.Run.Status, 0);
    EXPECT_EQ(outcome.Run.Out, "child-ran\n");
    EXPECT_EQ(outcome.Run.Err, "");
    ASSERT_EQ(outcome.Seen.Lines.size(), 2u);
    // Program and arguments are joined with single spaces and no quoting, so spaces inside an
    // argument look the same as the separators.
    EXPECT_EQ(outcome.Seen.Lines[0],
              R"({"agent":"register","command":"/bin/sh -c echo child-ran; exit 0"})");
    EXPECT_EQ(outcome.Seen.Lines[1], R"({"agent":"unregister"})");
    EXPECT_EQ(outcome.Seen.Rest, "");
}

TEST(HostHelperAgentParent, EndsWithTheChildsExitStatus) {
    const auto outcome = Agent(Registered(), "/bin/sh", {"-c", "exit 3"});
    EXPECT_EQ(outcome.Run.Status, 3);
    EXPECT_EQ(outcome.Seen.Lines.size(), 2u);
}

TEST(HostHelperAgentParent, ChildEndedByASignalGives128PlusTheSignal) {
    // The shell signals itself, $$ being its own process id. TERM is 15, which gives 128 + 15 =
    // 143; KILL is 9, which gives 137.
    auto outcome = Agent(Registered(), "/bin/sh", {"-c", "kill -TERM $$"});
    EXPECT_EQ(outcome.Run.Status, 143);
    EXPECT_EQ(outcome.Seen.Lines.size(), 2u);
    outcome = Agent(Registered(), "/bin/sh", {"-c", "kill -KILL $$"});
    EXPECT_EQ(outcome.Run.Status, 137);
}

TEST(HostHelperAgentParent, ChildGetsBrokenPipeAtItsDefaultAndNoChannelSocket) {
    // Ignored signals stay ignored across exec, so grep reading its own status shows what the
    // shell was started with. In the same way ls shows the descriptors handed down to it.
    const auto outcome = Agent(Registered(), "/bin/sh",
                               {"-c", "grep '^SigIgn' /proc/self/status; ls -l /proc/self/fd/"});
    ASSERT_EQ(outcome.Run.Status, 0);
    const std::string& out = outcome.Run.Out;
    const auto line_end = out.find('\n');
    // The label before the mask contains no lower-case hex digit, so the first match is where the
    // mask starts, and stoull stops after its last digit.
    const auto hex = out.substr(out.find_first_of("0123456789abcdef"), line_end);
    // Bit n - 1 stands for signal n. SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << out;
    // The channel's socket is close-on-exec.
    EXPECT_EQ(out.find("socket:"), std::string::npos) << out;
}

TEST(HostHelperAgentParent, CommandTextIsCutTo512Characters) {
    const std::string long_argument(600, 'a');
    // The full text would be 10 + 600 = 610 characters, so the cut keeps the program, the space
    // and 502 letters.
    const auto outcome = Agent(Registered(), "/bin/true", {long_argument});
    ASSERT_FALSE(outcome.Seen.Lines.empty());
    const auto request = nlohmann::json::parse(outcome.Seen.Lines[0]);
    const std::string command = request.at("command").get<std::string>();
    EXPECT_EQ(command.size(), 512u);
    EXPECT_EQ(command, ("/bin/true " + long_argument).substr(0, 512));
}

TEST(HostHelperAgentParent, CutNeverSplitsASurrogatePair) {
    // "/bin/true " is 10 units; 501 more units of 'a' reach 511, and the emoji needs 2.
    const std::string argument = std::string(501, 'a') + "\xf0\x9f\x98\x80" + "b";
    const auto outcome = Agent(Registered(), "/bin/true", {argument});
    ASSERT_FALSE(outcome.Seen.Lines.empty());
    const auto request = nlohmann::json::parse(outcome.Seen.Lines[0]);
    // The result is 511 units, one below the limit, because the pair is dropped whole. The b after
    // it would fit, but must not move up into the gap.
    EXPECT_EQ(request.at("command").get<std::string>(), "/bin/true " + std::string(501, 'a'));
}

TEST(HostHelperAgentParent, RefusalsAndTheirReasons) {
    struct Refusal {
        std::string Reply;
        std::string Reason;
    };
    // A string under error becomes the reason as it stands. If it is absent or not a string, or
    // the reply is not an object, the fixed text is expected. Only the JSON value true registers,
    // so the string "true" is a refusal.
    const std::vector<Refusal> refusals = {
        {R"({"registered":false,"error":"Agents are turned off."})", "Agents are turned off."},
        {R"({"error":"No."})", "No."},
        {R"({"registered":"true"})", "the channel refused."},
        {R"({"registered":false,"error":7})", "the channel refused."},
        {R"(["registered"])", "the channel refused."},
        {R"("registered")", "the channel refused."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.Reply);
        const auto outcome =
            Agent({Step::Read(), Step::Reply(refusal.Reply)}, "/bin/sh", {"-c", "echo ran"});
        EXPECT_EQ(outcome.Run.Status, 1);
        EXPECT_EQ(outcome.Run.Out, "");  // the program never started
        EXPECT_EQ(outcome.Run.Err, kRefused + refusal.Reason + "\n");
        EXPECT_EQ(outcome.Seen.Lines.size(), 1u);
        EXPECT_EQ(outcome.Seen.Rest, "");  // no unregister
    }
}

TEST(HostHelperAgentParent, RegisteredWithAnErrorTextStillRegisters) {
    auto script = Registered();
    // The value of registered decides alone. Status 4 comes from the child's own exit, so it also
    // shows that the child ran.
    script[1] = Step::Reply(R"({"error":"ignored","registered":true})");
    const auto outcome = Agent(script, "/bin/sh", {"-c", "exit 4"});
    EXPECT_EQ(outcome.Run.Status, 4);
}

TEST(HostHelperAgentParent, ChannelClosedBeforeAReply) {
    const auto outcome = Agent({Step::Read(), Step::Send(R"({"regis)"), Step::Hangup()},
                               "/bin/sh", {"-c", "echo ran"});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Out, "");
    EXPECT_EQ(outcome.Run.Err, kRefused + "the channel closed.\n");
}

TEST(HostHelperAgentParent, OverlongReplyCountsAsClosed) {
    // A line of spaces would be a parse error if it were accepted, so the expected message shows
    // that the length is judged first.
    const auto outcome = Agent({Step::Read(), Step::Reply(std::string(5000, ' '))}, "/bin/true", {});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Err, kRefused + "the channel closed.\n");
}

TEST(HostHelperAgentParent, MalformedReplyGivesTheParseMessage) {
    for (const char* reply : {"", "{\"registered\":tru}", "nonsense"}) {
        SCOPED_TRACE(reply);
        const auto outcome = Agent({Step::Read(), Step::Reply(reply)}, "/bin/true", {});
        EXPECT_EQ(outcome.Run.Status, 1);
        ASSERT_EQ(outcome.Run.Err.rfind(kRefused, 0), 0u) << outcome.Run.Err;
        const std::string reason = outcome.Run.Err.substr(kRefused.size());
        EXPECT_NE(reason.find("LineNumber: 0 | BytePositionInLine: "), std::string::npos) << reason;
        EXPECT_EQ(reason.back(), '\n');
        // The first line feed is also the last character, so the parse message stays on one line.
        EXPECT_EQ(reason.find('\n'), reason.size() - 1);
    }
}

TEST(HostHelperAgentParent, MissingSocketIsRefusedWithTheConnectionError) {
    hosthelper_test::TempDir dir;
    const auto run = RunHelper({"agent-parent", dir.File("absent.sock"), "/bin/true"});
    EXPECT_EQ(run.Status, 1);
    // Where askpass prints one fixed message, agent-parent passes on the system's text for the
    // failed connection.
    EXPECT_EQ(run.Err, kRefused + std::strerror(ENOENT) + "\n");
}

TEST(HostHelperAgentParent, BadProgramPathContactsNothing) {
    hosthelper_test::TempDir dir;
    // Two relative paths, a directory and an absolute path with nothing there. The script below
    // would grant a registration, so Accepted being false shows that the path is checked before
    // connecting.
    for (const std::string& program : {std::string("sh"), std::string("./sh"), dir.Path(),
                                      dir.File("missing")}) {
        SCOPED_TRACE(program);
        FakeFrontEnd frontend({Step::Read(), Step::Reply(R"({"registered":true})")});
        const auto run = RunHelper({"agent-parent", frontend.SocketPath(), program});
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Err, "agent-parent needs an absolute program path.\n");
        EXPECT_FALSE(frontend.Finish().Accepted);
    }
}

TEST(HostHelperAgentParent, FrontEndLeavingWhileTheChildRunsDoesNotStopIt) {
    // The sleep leaves time for the hangup to happen while the child is running. Nobody is left to
    // take an unregister request, yet the child's status is passed on and nothing is printed.
    const auto outcome = Agent({Step::Read(), Step::Reply(R"({"registered":true})"), Step::Hangup()},
                               "/bin/sh", {"-c", "sleep 0.3; echo still-here; exit 5"});
    EXPECT_EQ(outcome.Run.Status, 5);
    EXPECT_EQ(outcome.Run.Out, "still-here\n");
    EXPECT_EQ(outcome.Run.Err, "");
}

TEST(HostHelperAgentParent, ProgramThatCannotStartAfterRegistration) {
    hosthelper_test::TempDir dir;
    // The file exists, so it gets past the path check made before registering, but mode 0644 has
    // no execute bit and exec refuses it even for root.
    const std::string program = dir.File("not-executable");
    FILE* f = std::fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
    ::chmod(program.c_str(), 0644);
    const auto outcome = Agent(Registered(), program, {});
    EXPECT_EQ(outcome.Run.Status, 1);
    EXPECT_EQ(outcome.Run.Err, program + " did not start.\n");
    EXPECT_EQ(outcome.Seen.Lines.size(), 1u);  // registered, never unregistered
    EXPECT_EQ(outcome.Seen.Rest, "");
}

}  // namespace
