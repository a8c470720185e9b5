// In-process tests of the helper's pieces: text and JSON, the channel client, the GUID and
// number parsing, the system-call layer and child processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/helper_errors.h"
#include "core/helper_interfaces.h"
#include "helper/channel_client.h"
#include "helper/json_line.h"
#include "helper/program.h"
#include "helper/utf8.h"
#include "platform/child_process.h"
#include "platform/hosting_platform.h"
#include "platform/posix_interop.h"

using namespace Quillmoor::Agent::Host;
using Helper::ChannelClient;
using Helper::JsonKind;
using Helper::JsonReply;
using Infrastructure::PosixInterop;

namespace {

// Makes a new directory whose removal is left to the caller; mkdtemp writes the final name into
// pattern itself.
std::string TempDirectory() {
    std::string pattern = "/tmp/hosthelper-unit-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

// ------------------------------------------------------------------ numbers and GUIDs

TEST(HostHelperParsing, ProcessIdIsPositiveDigitsOnly) {
    EXPECT_EQ(Helper::Program::ProcessId("1"), 1);
    // Leading zeros are plain decimal padding, not an octal mark.
    EXPECT_EQ(Helper::Program::ProcessId("007"), 7);
    EXPECT_EQ(Helper::Program::ProcessId("2147483647"), 2147483647);
    // 2147483648 is one above the largest signed 32-bit value, and the row of nines overflows 64
    // bits as well. The other entries must be refused as a whole, not read up to the first
    // character that does not fit.
    for (const char* bad : {"", "0", "000", "-1", "+1", " 1", "1 ", "1,0", "2147483648",
                            "99999999999999999999999", "0x10", "1e3"})
        EXPECT_FALSE(Helper::Program::ProcessId(bad)) << bad;
}

// The label count is an exclusive bound: with 3 labels, 2 is the last valid index and 3 gives
// nothing. "-0" would be in range by value but is refused because of its sign.
TEST(HostHelperParsing, DefaultIndexIsBelowTheLabelCount) {
    EXPECT_EQ(Helper::Program::DefaultIndex("0", 1), 0);
    EXPECT_EQ(Helper::Program::DefaultIndex("2", 3), 2);
    EXPECT_EQ(Helper::Program::DefaultIndex("002", 3), 2);
    EXPECT_FALSE(Helper::Program::DefaultIndex("3", 3));
    EXPECT_FALSE(Helper::Program::DefaultIndex("-0", 3));
    EXPECT_FALSE(Helper::Program::DefaultIndex("", 3));
    EXPECT_FALSE(Helper::Program::DefaultIndex("99999999999", 3));
}

TEST(HostHelperParsing, GuidInTheHyphenatedFormOnly) {
    // Blanks and tabs around the GUID are dropped and upper-case digits are accepted. ToString
    // gives lower case, and equality compares the parsed values, so the case of the input does not
    // count.
    const auto upper = Hosting::Guid::Parse("  0F8FAD5B-D9CB-469F-A165-70867728950E\t");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->ToString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(upper, Hosting::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e"));
    // The fifth entry has the right length of 36 but an extra digit in place of the last hyphen,
    // so checking the length alone would let it through. The one before it is a digit short.
    for (const char* bad :
         {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "(0f8fad5b-d9cb-469f-a165-70867728950e)",
          "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950",
          "0f8fad5b-d9cb-469f-a16570867728950e0", "0f8fad5b-d9cb-469f-a165-70867728950z",
          "0f8fad5b_d9cb_469f_a165_70867728950e", ""})
        EXPECT_FALSE(Hosting::Guid::Parse(bad)) << bad;
}

// A fake installer records the install record the dispatcher builds.
class RecordingInstaller final : public Hosting::IHostInstaller {
public:
    // Static because the dispatcher gets its platform from a factory function and the test never
    // holds the installer object. Calls must be set back to 0 before a test counts with it.
    static inline Hosting::HostInstall Seen;
    static inline int Calls = 0;
    int Verify(const std::string&, const std::string&, std::ostream&) override { return 0; }
    int Install(const Hosting::HostInstall& install) override {
        Seen = install;
        ++Calls;
        return 0;
    }
};

// Takes the real platform and replaces only the installer. It is a plain function so that its
// address can be passed to Main as the factory.
Hosting::HelperPlatform RecordingPlatform() {
    auto platform = Hosting::HostingPlatform::CreateHelperPlatform();
    platform.Installer = std::make_shared<RecordingInstaller>();
    return platform;
}

TEST(HostHelperDispatch, InstallRecordCarriesTheLowerCaseGuid) {
    RecordingInstaller::Calls = 0;
    const int status = Helper::Program::Main(
        {"install", "0042", "/Applications/Q.app", "/tmp/stage/Q.app", "1234",
         "0F8FAD5B-D9CB-469F-A165-70867728950E", "/tmp/status", "/tmp/restore/Q.app"},
        &RecordingPlatform);
    EXPECT_EQ(status, 0);
    // Seen means something only after Install has run, so the test stops here if the dispatcher
    // never reached it.
    ASSERT_EQ(RecordingInstaller::Calls, 1);
    // "0042" must arrive as the number 42, and the upper-case GUID argument must equal the one
    // parsed from lower case.
    const Hosting::HostInstall expected{42,
                                        "/Applications/Q.app",
                                        "/tmp/stage/Q.app",
                                        "1234",
                                        *Hosting::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                        "/tmp/status",
                                        "/tmp/restore/Q.app"};
    EXPECT_EQ(RecordingInstaller::Seen, expected);
    EXPECT_EQ(RecordingInstaller::Seen.UpgradeId.ToString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(HostHelperDispatch, PlatformRecordsCompareMemberByMember) {
    const auto a = Hosting::HostingPlatform::CreateHelperPlatform();
    const auto b = Hosting::HostingPlatform::CreateHelperPlatform();
    EXPECT_EQ(a, a);
    EXPECT_NE(a, b);  // each record holds new objects
    ASSERT_TRUE(a.Terminal && a.Relauncher && a.Installer && a.Dialog);
    // The cast checks the concrete type behind the interface pointer, which the non-null check
    // above cannot show.
    EXPECT_NE(dynamic_cast<Hosting::UnsupportedShellDialog*>(a.Dialog.get()), nullptr);
}

// ------------------------------------------------------------------ UTF-8

TEST(HostHelperUtf8, IllFormedBytesBecomeReplacementCharacters) {
    auto decode = [](std::string_view text) {
        std::u32string out;
        // Next moves i forward itself, which is why the loop has no increment.
        for (std::size_t i = 0; i < text.size();) out.push_back(Helper::Utf8::Next(text, i));
        return out;
    };
    EXPECT_EQ(decode("a\xc3\xa9"), U"a\u00e9");
    EXPECT_EQ(decode("\xff"), U"\ufffd");
    // C0 can never start a character and AF is a stray continuation byte, so each gets its own
    // replacement.
    EXPECT_EQ(decode("\xc0\xaf"), U"\ufffd\ufffd");       // overlong
    // ED may not be followed by A0, so the sequence breaks after its first byte; A0 and 80 are
    // then strays, which makes three replacements.
    EXPECT_EQ(decode("\xed\xa0\x80"), U"\ufffd\ufffd\ufffd");  // surrogate
    EXPECT_EQ(decode("\xe2\x82"), U"\ufffd");              // truncated: one maximal subpart
    EXPECT_EQ(decode("\xf0\x9f\x98\x80"), U"\U0001F600");
    // F4 90 would lie above U+10FFFF, so F4 is cut off alone and the three continuation bytes
    // follow one by one.
    EXPECT_EQ(decode("\xf4\x90\x80\x80"), U"\ufffd\ufffd\ufffd\ufffd");
}

TEST(HostHelperUtf8, CutCountsUtf16Units) {
    EXPECT_EQ(Helper::Utf8::CutToUtf16Units("abcdef", 4), "abcd");
    // U+1F600 takes two UTF-16 units. After "ab" a limit of 3 leaves room for one, so the whole
    // character is dropped instead of being split; with 4 it fits.
    EXPECT_EQ(Helper::Utf8::CutToUtf16Units("ab\xf0\x9f\x98\x80", 3), "ab");
    EXPECT_EQ(Helper::Utf8::CutToUtf16Units("ab\xf0\x9f\x98\x80", 4), "ab\xf0\x9f\x98\x80");
    // The limit counts units, not bytes: two of these characters are 2 units but 4 bytes.
    EXPECT_EQ(Helper::Utf8::CutToUtf16Units("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    // An ill-formed byte comes out as U+FFFD, so the result can have more bytes than the input,
    // here 4 from 2.
    EXPECT_EQ(Helper::Utf8::CutToUtf16Units("a\xff", 5), "a\xef\xbf\xbd");
}

// ------------------------------------------------------------------ JSON writer

std::string Written(const std::function<void(Helper::JsonObjectWriter&)>& members) {
    std::string out;
    Helper::JsonObjectWriter writer(out);
    writer.WriteStartObject();
    members(writer);
    writer.WriteEndObject();
    return out;
}

TEST(HostHelperJsonWriter, CompactAsciiWithTheHtmlSensitiveCharactersEscaped) {
    EXPECT_EQ(Written([](auto& w) {
                  w.WriteString("agent", "register");
                  w.WriteString("command", "/bin/x --flag");
              }),
              R"({"agent":"register","command":"/bin/x --flag"})");
    EXPECT_EQ(Written([](auto& w) { w.WriteString("k", "\"\\&'+<>`/\b\f\n\r\t\x01\x7f"); }),
              R"({"k":"\u0022\\\u0026\u0027\u002B\u003C\u003E\u0060/\b\f\n\r\t\u0001\u007F"})");
    EXPECT_EQ(Written([](auto& w) { w.WriteBoolean("b", true); w.WriteBoolean("c", false); }),
              R"({"b":true,"c":false})");
}

TEST(HostHelperJsonWriter, InvalidUtf8StillGivesValidJson) {
    // FF, FE and the C3 cut short by "(" give one replacement each, the surrogate bytes ED A0 80
    // give three, and the unfinished F0 9F 98 gives one. The "(" and "y" must survive.
    const std::string bad = "x\xff\xfe\xc3(\xed\xa0\x80y\xf0\x9f\x98";
    const std::string line = Written([&](auto& w) { w.WriteString("challenge", bad); });
    // Printable ASCII only: the replacement characters must be escaped too, not written as UTF-8
    // bytes.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << line;
    const auto parsed = nlohmann::json::parse(line);  // throws on invalid JSON
    const std::string back = parsed.at("challenge").get<std::string>();
    EXPECT_EQ(back, "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"
                    "\xef\xbf\xbd");
}

TEST(HostHelperJsonWriter, RoundTripsEveryBmpAndAstralCharacter) {
    std::string text;
    // Covers every character from 1 to 7FF and then each 97th up to the end of Unicode. Surrogates
    // are skipped because they have no valid UTF-8 form.
    for (char32_t c = 1; c < 0x110000; c += (c < 0x800 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        Helper::Utf8::Append(text, c);
    }
    const std::string line = Written([&](auto& w) { w.WriteString("t", text); });
    EXPECT_EQ(nlohmann::json::parse(line).at("t").get<std::string>(), text);
}

// ------------------------------------------------------------------ JSON reader

JsonReply Parse(const std::string& text) {
    return JsonReply::Parse(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(HostHelperJsonReader, MembersOfTheRootObject) {
    const std::string text =
        R"( {"a":1,"password":"p\u0041ss","nested":{"password":"no"},"cancelled":true,"x":[true,null,-0.5e+3]} )";
    // The name "password" also occurs inside "nested" with another value; a lookup must see only
    // the members of the root object.
    const JsonReply reply = Parse(text);
    EXPECT_EQ(reply.RootKind(), JsonKind::Object);
    const auto password = reply.StringMember("password");
    ASSERT_TRUE(password);
    EXPECT_EQ(reply.DecodeString(*password), "pAss");
    EXPECT_TRUE(reply.IsTrue("cancelled"));
    // IsTrue wants the literal true; the number 1 does not count. StringMember likewise gives
    // nothing for a number, and names are compared with case.
    EXPECT_FALSE(reply.IsTrue("a"));
    EXPECT_FALSE(reply.StringMember("a"));
    EXPECT_FALSE(reply.Member("missing"));
    EXPECT_FALSE(reply.Member("Password"));
}

TEST(HostHelperJsonReader, EscapedNamesMatchAndTheLastDuplicateCounts) {
    const std::string text = R"({"pass\u0077ord":"one","password":"two"})";
    const JsonReply reply = Parse(text);
    EXPECT_EQ(reply.DecodeString(*reply.StringMember("password")), "two");
}

TEST(HostHelperJsonReader, NonObjectRootsHaveNoMembers) {
    EXPECT_EQ(Parse(R"(["password"])").RootKind(), JsonKind::Array);
    // Asking an array for a member gives nothing instead of throwing, even when an element has the
    // same text.
    EXPECT_FALSE(Parse(R"(["password"])").Member("password"));
    EXPECT_EQ(Parse(R"("s")").RootKind(), JsonKind::String);
    EXPECT_EQ(Parse("42").RootKind(), JsonKind::Number);
    EXPECT_EQ(Parse("null").RootKind(), JsonKind::Null);
}

TEST(HostHelperJsonReader, StrictGrammar) {
    // Besides the broken grammar, the list has lone and mismatched surrogate escapes, a raw tab
    // inside a string, ill-formed UTF-8, text after the root value and a leading byte order mark.
    for (const char* bad :
         {"", " ", "{", "}", "{\"a\":1,}", "[1,]", "{'a':1}", "{a:1}", "{\"a\" 1}", "01", "1.",
          ".5", "+1", "1e", "-", "tru", "nul", "NaN", "{\"a\":1}}", "{} {}", "/*c*/{}",
          "{\"a\":\"\t\"}", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
          "\"\\ud800\\u0041\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"abc",
          "\xef\xbb\xbf{}"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Parse(bad), Helper::JsonParseError);
    }
    // U+FFFD that is really in the input is well-formed and must pass; the reader may not take it
    // for the mark of a decoding error.
    EXPECT_NO_THROW(Parse("\"\xef\xbf\xbd\""));
    EXPECT_NO_THROW(Parse("\t\r\n {\"a\" : [ 1 , 2 ] }\r"));
}

TEST(HostHelperJsonReader, DepthLimitIs64) {
    EXPECT_NO_THROW(Parse(std::string(64, '[') + std::string(64, ']')));
    EXPECT_THROW(Parse(std::string(65, '[') + std::string(65, ']')), Helper::JsonParseError);
    // 32 arrays, one object and 31 more arrays make exactly 64 levels, so objects and arrays must
    // share one count.
    const std::string deep = std::string(32, '[') + "{\"a\":" + std::string(31, '[') +
                             std::string(31, ']') + "}" + std::string(32, ']');
    EXPECT_NO_THROW(Parse(deep));
}

TEST(HostHelperJsonReader, ParseMessagesNameThePositionNotTheText) {
    try {
        Parse("{\"password\":\"secret\x01\"}");
        FAIL();
    } catch (const Helper::JsonParseError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.find("secret"), std::string::npos);
        // Positions count from 0: the brace is 0, the quoted name 1 to 10, the colon 11, the
        // opening quote 12 and "secret" 13 to 18, which puts the raw control byte at 19.
        EXPECT_NE(message.find("LineNumber: 0 | BytePositionInLine: 19."), std::string::npos)
            << message;
    }
}

// ------------------------------------------------------------------ channel client

class Listener {
public:
    Listener() : dir_(TempDirectory()), path_(dir_ + "/c.sock") {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The kernel queues connections once listen has returned, so a test can call Connect and
        // then Accept on the same thread.
        EXPECT_EQ(::listen(fd_, 2), 0);
    }
    ~Listener() {
        ::close(fd_);
        std::filesystem::remove_all(dir_);
    }
    const std::string& Path() const { return path_; }
    // The caller owns the returned descriptor and closes it.
    int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

void Put(int fd, const std::string& bytes) {
    // Expects the whole text to go out in one write. A failed ASSERT here returns from Put only,
    // so the calling test goes on.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(HostHelperChannel, ReceiveReadsOneLineAtATime) {
    Listener listener;
    auto client = ChannelClient::Connect(listener.Path());
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // Three lines arrive together, so Receive must not lose what follows the first line feed. Only
    // the line feed is removed; the carriage return stays in the text.
    Put(peer, "first\n\nthird\r\n");
    std::vector<unsigned char> buffer(4096);
    // Only for results of 0 or more; -1 would put the end before the start.
    auto text = [&](std::ptrdiff_t n) { return std::string(buffer.begin(), buffer.begin() + n); };
    std::ptrdiff_t n = client->Receive(buffer);
    EXPECT_EQ(text(n), "first");
    n = client->Receive(buffer);
    EXPECT_EQ(n, 0);
    n = client->Receive(buffer);
    EXPECT_EQ(text(n), "third\r");
    ::close(peer);
    // End of stream gives -1, which keeps it apart from the 0 of an empty line.
    EXPECT_EQ(client->Receive(buffer), -1);
}

TEST(HostHelperChannel, LimitIsTheSmallerOfBufferAnd4096MinusOne) {
    Listener listener;
    auto client = ChannelClient::Connect(listener.Path());
    const int peer = listener.Accept();
    // Writing from a second thread keeps the test from blocking on a full socket buffer before it
    // has begun to read.
    std::thread writer([peer] {
        Put(peer, std::string(4095, 'a') + "\n");
        Put(peer, std::string(4096, 'b') + "\n");
        Put(peer, "tail\n");
    });
    std::vector<unsigned char> big(8192);
    // 4095 characters and their line feed make exactly 4096 bytes, the longest line that passes
    // even though the buffer holds 8192.
    EXPECT_EQ(client->Receive(big), 4095);
    EXPECT_EQ(client->Receive(big), -1);  // stops after 4096 bytes without a line feed...
    EXPECT_EQ(client->Receive(big), 0);   // ...and leaves the line feed unread
    // Here the buffer is the smaller bound: 5 bytes leave 4 for text, which "tail" fills exactly.
    std::vector<unsigned char> small(5);
    EXPECT_EQ(client->Receive(small), 4);
    EXPECT_EQ(std::string(small.begin(), small.begin() + 4), "tail");
    writer.join();
    ::close(peer);
}

TEST(HostHelperChannel, SmallBufferLimitsTheLine) {
    Listener listener;
    auto client = ChannelClient::Connect(listener.Path());
    const int peer = listener.Accept();
    Put(peer, "abcd\nabcde\n");
    std::vector<unsigned char> small(5);
    EXPECT_EQ(client->Receive(small), 4);
    // "abcde" uses up all 5 bytes before its line feed is seen, so the line is refused rather than
    // cut short.
    EXPECT_EQ(client->Receive(small), -1);
    ::close(peer);
}

TEST(HostHelperChannel, SendWritesOneEscapedLine) {
    Listener listener;
    auto client = ChannelClient::Connect(listener.Path());
    const int peer = listener.Accept();
    client->Send([](Helper::JsonObjectWriter& w) { w.WriteString("challenge", "a\nb\"c\xc3\xa9"); });
    char chunk[256];
    const ssize_t n = ::read(peer, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    // The line feed inside the value is escaped, so the only raw one ends the message. The
    // expected text is 34 bytes long, so the cut at 40 still shows extra bytes behind it.
    EXPECT_EQ(std::string(chunk, static_cast<std::size_t>(n)).substr(0, 40),
              std::string(R"({"challenge":"a\nb\u0022c\u00E9"})") + "\n");
    ::close(peer);
}

TEST(HostHelperChannel, SendToAClosedPeerIsAnIoError) {
    // Without this, a write to the closed peer would raise SIGPIPE and end the test process
    // instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    Listener listener;
    auto client = ChannelClient::Connect(listener.Path());
    ::close(listener.Accept());
    // The error may come at any of the 100 sends; the test does not depend on the first one
    // failing.
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i)
                client->Send([](Helper::JsonObjectWriter& w) { w.WriteString("k", "v"); });
        },
        IoError);
}

TEST(HostHelperChannel, ConnectFailuresAreConnectionErrors) {
    const std::string dir = TempDirectory();
    EXPECT_THROW(ChannelClient::Connect(dir + "/absent"), ConnectionError);
    EXPECT_THROW(ChannelClient::Connect(""), ConnectionError);
    // The explicit length of 8 keeps the zero byte in the string. Passed on as a C string, the
    // path would silently become "/tmp/a".
    EXPECT_THROW(ChannelClient::Connect(std::string("/tmp/a\0b", 8)), ConnectionError);
    // One byte longer than the whole sun_path field, so it must be refused and not shortened to
    // another path.
    EXPECT_THROW(ChannelClient::Connect("/" + std::string(sizeof(sockaddr_un::sun_path), 'x')),
                 ConnectionError);
    try {
        ChannelClient::Connect(dir + "/absent");
    } catch (const ConnectionError& error) {
        EXPECT_STREQ(error.what(), std::strerror(ENOENT));
    }
    std::filesystem::remove_all(dir);
}

TEST(HostHelperChannel, SocketIsCloseOnExec) {
    Listener listener;
    auto client = ChannelClient::Connect(listener.Path());
    // Without the flag, a program started by exec would inherit the socket and could hold the
    // connection open after the helper has closed its end.
    EXPECT_NE(::fcntl(client->Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
}

// ------------------------------------------------------------------ system-call layer

TEST(HostHelperPosix, SyncDirectoryAndItsErrors) {
    const std::string dir = TempDirectory();
    EXPECT_NO_THROW(PosixInterop::SyncDirectory(dir));
    try {
        PosixInterop::SyncDirectory(dir + "/missing");
        FAIL();
    } catch (const IoError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot open directory " + dir + "/missing to sync it (errno 2).");
    }
    std::filesystem::remove_all(dir);
}

TEST(HostHelperPosix, ExchangeNamesSwapsTwoDirectoriesAtomically) {
    const std::string dir = TempDirectory();
    std::filesystem::create_directory(dir + "/a");
    std::filesystem::create_directory(dir + "/b");
    // The marker files show which directory is behind each name after the exchange.
    std::ofstream(dir + "/a/from-a").put('a');
    std::ofstream(dir + "/b/from-b").put('b');
    ASSERT_EQ(PosixInterop::ExchangeNames(dir + "/a", dir + "/b"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "/a/from-b"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/b/from-a"));

    // A failed exchange must change nothing. The checks below would catch a fallback to a plain
    // rename, which would move "a" to "missing".
    EXPECT_NE(PosixInterop::ExchangeNames(dir + "/a", dir + "/missing"), 0);
    EXPECT_EQ(PosixInterop::LastError(), ENOENT);
    EXPECT_TRUE(std::filesystem::exists(dir + "/a/from-b"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
    std::filesystem::remove_all(dir);
}

TEST(HostHelperPosix, AliveAndWaitForExit) {
    EXPECT_TRUE(PosixInterop::Alive(static_cast<std::int32_t>(::getpid())));
    // This number is far above the process ids Linux gives out, so no process can have it. The
    // recorded error then tells "no such process" from a refused signal.
    EXPECT_FALSE(PosixInterop::Alive(2147483646));
    EXPECT_EQ(PosixInterop::LastError(), PosixInterop::EsrchError);
    // steady_clock is not moved by changes to the system time. A pause of 150 ms or more before
    // the first check would fail the test.
    const auto start = std::chrono::steady_clock::now();
    PosixInterop::WaitForExit(2147483646);  // gone: no sleep at all
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST(HostHelperPosix, WrappersRecordTheErrorNumber) {
    EXPECT_EQ(PosixInterop::Open("/no/such/file", 0), -1);
    EXPECT_EQ(PosixInterop::LastError(), ENOENT);
    EXPECT_EQ(PosixInterop::Close(-1), -1);
    EXPECT_EQ(PosixInterop::LastError(), EBADF);
    const int fd = PosixInterop::Open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    // A successful call sets the recorded error to 0, so the EBADF from the failed Close does not
    // linger.
    EXPECT_EQ(PosixInterop::LastError(), 0);
    EXPECT_EQ(PosixInterop::Write(fd, "x", 1), 1);
    EXPECT_EQ(PosixInterop::Close(fd), 0);
}

TEST(HostHelperPosix, SecureZeroClears) {
    unsigned char bytes[16];
    std::memset(bytes, 0xAB, sizeof bytes);
    PosixInterop::SecureZero(bytes, sizeof bytes);
    for (unsigned char b : bytes) EXPECT_EQ(b, 0);
}

// ------------------------------------------------------------------ child processes

TEST(HostHelperChild, CapturesBothStreamsWithoutStalling) {
    // 1 MiB on standard error first, then standard output: both pipes must be drained together.
    const auto output = Infrastructure::RunChild(
        "/bin/sh", {"-c", "head -c 1048576 /dev/zero >&2; echo out; exit 7"});
    EXPECT_EQ(output.ExitCode, 7);
    EXPECT_EQ(output.Output, "out\n");
    // 1 MiB is well above the usual 64 KiB capacity of a Linux pipe. If standard output were read
    // to its end first, head would block on standard error and the child would never finish.
    EXPECT_EQ(output.Errors.size(), 1048576u);
}

TEST(HostHelperChild, ArgumentsGoAsTheyAreWithoutAShell) {
    const auto output = Infrastructure::RunChild("/bin/echo", {"$HOME", "a b", ";", "`x`"});
    // A shell would expand $HOME, end the command at the semicolon and run x; here echo just joins
    // its arguments with single spaces.
    EXPECT_EQ(output.Output, "$HOME a b ; `x`\n");
}

TEST(HostHelperChild, WorkingDirectory) {
    Infrastructure::ChildOptions options;
    options.WorkingDirectory = "/";
    EXPECT_EQ(Infrastructure::RunChild("/bin/pwd", {}, options).Output, "/\n");
    // A directory that cannot be entered must surface as a StartError with the system's error
    // number, not as an exit code of the tool.
    options.WorkingDirectory = "/no/such/dir";
    try {
        Infrastructure::RunChild("/bin/pwd", {}, options);
        FAIL();
    } catch (const StartError& error) {
        EXPECT_EQ(error.ErrorNumber(), ENOENT);
    }
}

TEST(HostHelperChild, StartErrorNamesTheTool) {
    try {
        Infrastructure::ChildProcess::Start("/no/such/tool", {});
        FAIL();
    } catch (const StartError& error) {
        EXPECT_STREQ(error.what(), "/no/such/tool did not start.");
        EXPECT_EQ(error.ErrorNumber(), ENOENT);
    }
}

TEST(HostHelperChild, SignalledChildGives128PlusTheSignal) {
    // $$ is the shell's own process id, so the shell signals itself: 128 + 15 is 143 for TERM, and
    // 128 + 9 is 137 for KILL.
    EXPECT_EQ(Infrastructure::ChildProcess::Start("/bin/sh", {"-c", "kill -TERM $$"}).Wait(), 143);
    EXPECT_EQ(Infrastructure::RunChild("/bin/sh", {"-c", "kill -KILL $$"}).ExitCode, 137);
}

TEST(HostHelperChild, BrokenPipeIsAtItsDefaultInTheChild) {
    // An ignored signal stays ignored across exec, so the child would inherit this setting unless
    // it is put back to the default when the child starts.
    std::signal(SIGPIPE, SIG_IGN);
    const auto output = Infrastructure::RunChild("/bin/grep", {"^SigIgn", "/proc/self/status"});
    ASSERT_EQ(output.ExitCode, 0);
    // The label "SigIgn:" has none of the lower-case hexadecimal digits, so the first match is the
    // start of the mask.
    const auto hex = output.Output.substr(output.Output.find_first_of("0123456789abcdef"));
    // Signal n is bit n - 1 of the mask; SIGPIPE is 13 on Linux, so bit 12 (0x1000) must be clear.
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << output.Output;
}

}  // namespace
