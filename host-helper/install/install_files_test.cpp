/*
 * Checks the status-directory helpers against a real file system, each test in its own TempDir, so
 * no state passes between tests. File names, log names and JSON are compared with literal text,
 * which pins the exact format on disk. Records are also written and parsed back, and malformed
 * ones must raise InvalidDataError. The file tests lay out awkward entries first (links, a FIFO, a
 * leftover or locked temporary) and then check both the result and that neighbouring files kept
 * their bytes.
 */
#include "install/install_files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/helper_errors.h"
#include "install/test_bundles.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

// Given in upper case on purpose: the names and JSON expected below hold it in lower case, so
// formatting must not echo the input.
const Guid kId = *Guid::Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// Dereferences the parse result unchecked, so pass only literals that ParseIsoTime accepts.
UtcTime At(const char* iso) { return *ParseIsoTime(iso); }

TEST(StatusFileNames, KindIdAndExtension) {
    EXPECT_EQ(HostInstallFiles::Named("/s", "failed", kId, ""), "/s/failed-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // A trailing slash on the directory must not give a double slash in the name.
    EXPECT_EQ(HostInstallFiles::Named("/s/", "swap", kId, ".json"),
              "/s/swap-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.json");
    // Blank covers whitespace as well as the empty string; otherwise a file could land at the root
    // or under a directory named by spaces.
    for (const char* blank : {"", "  ", "\t"}) {
        EXPECT_THROW(HostInstallFiles::Named(blank, "helper", kId, ".log"), std::invalid_argument);
    }
}

TEST(StatusFileNames, ApplicationLogBesideTheStatusDirectory) {
    // 23:30 UTC on 31 December is already 1 January two hours east.
    const LocalTime local{At("2026-12-31T23:30:00Z"), std::chrono::minutes(120)};
    // The date comes from local time: 23:30 UTC plus 120 minutes is 01:30 on 1 January 2027, hence
    // 20270101.
    EXPECT_EQ(HostInstallFiles::ApplicationLog("/data/updates", local), "/data/logs/agent-qm-20270101.log");
    // Repeated trailing slashes are dropped before the parent is taken; otherwise the parent would
    // be /data/updates itself and the logs would land inside it.
    EXPECT_EQ(HostInstallFiles::ApplicationLog("/data/updates//", local), "/data/logs/agent-qm-20270101.log");
    // The opposite case, with a negative offset: 01:00 UTC less 300 minutes is 20:00 on the day
    // before, so the year goes back too.
    const LocalTime west{At("2027-01-01T01:00:00Z"), std::chrono::minutes(-300)};
    EXPECT_EQ(HostInstallFiles::ApplicationLog("/data/updates", west), "/data/logs/agent-qm-20261231.log");
}

TEST(StatusRecords, SwapTimeFractionsAreTrimmed) {
    // A whole second has no fraction at all, .12 is not padded to seven digits, and the leading
    // zeros of .0000001 survive. The input's Z is written as +00:00.
    const std::pair<const char*, const char*> cases[] = {
        {"2026-12-19T13:07:40Z", "2026-12-19T13:07:40+00:00"},
        {"2026-12-19T13:07:40.12Z", "2026-12-19T13:07:40.12+00:00"},
        {"2026-12-19T13:07:40.1234567Z", "2026-12-19T13:07:40.1234567+00:00"},
        {"2026-12-19T13:07:40.0000001Z", "2026-12-19T13:07:40.0000001+00:00"},
    };
    for (const auto& [time, written] : cases) {
        EXPECT_EQ(HostInstallJson::Serialize(HostSwapRecord{kId, At(time)}),
                  std::string("{\"upgradeId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"swappedAt\":\"") +
                      written + "\"}");
    }
}

TEST(StatusRecords, RollbackMembersInOrderWithDefaultEscaping) {
    // The reason mixes the characters whose escaping is easily got wrong: quotes, HTML-sensitive
    // signs, a backtick, a backslash, a newline, a control character, and one character inside and
    // one outside the 16-bit range.
    const HostRollbackRecord record{kId,
                                    "42",
                                    "did not pass its check: it's \"bad\" <1+1> & `x`\\\n\u00e9\U0001F600\x01",
                                    std::nullopt,
                                    At("2026-12-19T13:07:40.5Z"),
                                    At("2026-12-19T13:12:41Z"),
                                    false};
    EXPECT_EQ(HostInstallJson::Serialize(record),
              "{\"upgradeId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"build\":\"42\","
              "\"reason\":\"did not pass its check: it\\u0027s \\u0022bad\\u0022 \\u003C1\\u002B1\\u003E "
              "\\u0026 \\u0060x\\u0060\\\\\\n\\u00E9\\uD83D\\uDE00\\u0001\","
              "\"logPath\":null,\"swappedAt\":\"2026-12-19T13:07:40.5+00:00\","
              "\"rolledBackAt\":\"2026-12-19T13:12:41+00:00\",\"shown\":false}");
}

TEST(StatusRecords, RoundTripThroughTheFiles) {
    TempDir dir;
    // Not created here, so WriteSwap has to make the directory itself.
    const std::string status = dir / "status";
    // Seven fraction digits, so a loss of precision on either the write or the read breaks the
    // equality.
    const HostSwapRecord swap{kId, At("2026-12-19T13:07:40.1234567Z")};
    HostInstallFiles::WriteSwap(status, swap);
    EXPECT_EQ(HostInstallJson::ParseSwap(ReadFile(HostInstallFiles::Named(status, "swap", kId, ".json"))), swap);

    // Every optional is set, the two times differ and Shown is not its default, so a swapped or
    // forgotten member cannot pass unnoticed.
    const HostRollbackRecord rollback{kId, "7", "was not ready within 5 minutes", "/x/logs/agent-qm-1.log",
                                      At("2026-12-19T13:07:40Z"), At("2026-12-19T13:12:40.01Z"), true};
    HostInstallFiles::WriteRollback(status, rollback);
    EXPECT_EQ(HostInstallJson::ParseRollback(ReadFile(HostInstallFiles::Named(status, "rollback", kId, ".json"))),
              rollback);
}

TEST(StatusRecords, MalformedRecordsAreRefused) {
    // In order: no JSON, not an object, a missing id, an unparsable id, month 13, eight fraction
    // digits where seven is the limit, and a number in place of the time.
    const char* swaps[] = {
        "",
        "[]",
        "{\"swappedAt\":\"2026-12-19T13:07:40+00:00\"}",
        "{\"upgradeId\":\"nope\",\"swappedAt\":\"2026-12-19T13:07:40+00:00\"}",
        "{\"upgradeId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"swappedAt\":\"2026-13-19T13:07:40+00:00\"}",
        "{\"upgradeId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"swappedAt\":\"2026-12-19T13:07:40.12345678Z\"}",
        "{\"upgradeId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"swappedAt\":1}",
    };
    for (const char* json : swaps) EXPECT_THROW(HostInstallJson::ParseSwap(json), InvalidDataError) << json;
    // Left without its closing brace so that each case below can append its own ending.
    const std::string rollback_base =
        "{\"upgradeId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"build\":null,\"reason\":null,"
        "\"logPath\":null,\"swappedAt\":\"2026-12-19T13:07:40Z\",\"rolledBackAt\":\"2026-12-19T13:07:40Z\"";
    // Shows the base itself is valid, so the refusals that follow are due to the "shown" member
    // alone.
    EXPECT_NO_THROW(HostInstallJson::ParseRollback(rollback_base + ",\"shown\":false}"));
    EXPECT_THROW(HostInstallJson::ParseRollback(rollback_base + "}"), InvalidDataError);
    // Types are not coerced: the string "false" is no boolean, and below the number 3 is no build
    // text.
    EXPECT_THROW(HostInstallJson::ParseRollback(rollback_base + ",\"shown\":\"false\"}"), InvalidDataError);
    EXPECT_THROW(HostInstallJson::ParseRollback(
                     "{\"upgradeId\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"build\":3,\"reason\":null,"
                     "\"logPath\":null,\"swappedAt\":\"2026-12-19T13:07:40Z\","
                     "\"rolledBackAt\":\"2026-12-19T13:07:40Z\",\"shown\":false}"),
                 InvalidDataError);
}

TEST(StatusTextFiles, WriteTextAndReadTextRoundTrip) {
    TempDir dir;
    const std::string path = dir / "nested/deeper/failed-x";
    // Neither parent directory exists yet, so this also covers their creation.
    HostInstallFiles::WriteText(path, std::nullopt);
    EXPECT_EQ(ReadFile(path), "");
    HostInstallFiles::WriteText(path, "Build 5 crashed.");
    EXPECT_EQ(ReadFile(path), "Build 5 crashed.");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(StatusTextFiles, ReadTextTrimsAndDecodes) {
    TempDir dir;
    // Whitespace alone gives an empty string, not nothing. A byte-order mark selects the decoding
    // and is dropped, and trimming includes Unicode spaces. The two six-byte strings carry their
    // length because they contain NUL bytes.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  \n\t ", ""},
        {"crashed at start.\n", "crashed at start."},
        {"\xEF\xBB\xBF bom\r\n", "bom"},
        {std::string("\xFF\xFE" "h\0i\0", 6), "hi"},
        {std::string("\xFE\xFF\0h\0i", 6), "hi"},
        {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},
    };
    int i = 0;
    for (const auto& [bytes, text] : cases) {
        const std::string path = dir / ("f" + std::to_string(i++));
        WriteFile(path, bytes);
        // The index was already advanced, so a failure on file f0 is reported as 1.
        EXPECT_EQ(HostInstallFiles::ReadText(path), text) << i;
    }
    EXPECT_EQ(HostInstallFiles::ReadText(dir / "missing"), std::nullopt);
    fs::create_directory(dir / "adir");
    EXPECT_EQ(HostInstallFiles::ReadText(dir / "adir"), std::nullopt);
}

TEST(StatusTextFiles, ReplacesWholeAndReusesALeftoverTemporary) {
    TempDir dir;
    const std::string path = dir / "norestore-x";
    WriteFile(path, "an old and much longer sentence");
    // Longer than the new text, so a write that failed to truncate it would leave old bytes after
    // "new".
    WriteFile(path + ".tmp", "leftover bytes from an earlier failed write, longer than the new text");
    HostInstallFiles::Write(path, "new");
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(StatusTextFiles, FailedWriteLeavesTheOldFileAndRaisesIo) {
    TempDir dir;
    const std::string path = dir / "failed-x";
    WriteFile(path, "old");
    // A directory in the temporary file's place makes the write fail.
    fs::create_directory(path + ".tmp");
    EXPECT_THROW(HostInstallFiles::Write(path, "new"), IoError);
    EXPECT_EQ(ReadFile(path), "old");
    // A temporary file held by another writer is not written into.
    fs::remove(path + ".tmp");
    const int held = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file description, so the second open inside Write conflicts even
    // within this process. Write must fail at once; waiting for the lock would hang the test,
    // which releases it only afterwards.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_THROW(HostInstallFiles::Write(path, "new"), IoError);
    close(held);
    EXPECT_EQ(ReadFile(path), "old");
}

// What may sit under a status file's name that the watch must not take for its text.
TEST(StatusTextFiles, ReadTextTakesOnlyASmallRegularFile) {
    TempDir dir;
    WriteFile(dir / "target", "not the status file");
    // The target is readable, so getting nothing for the link can only come from refusing the link
    // itself.
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    // No writer ever opens this FIFO, so a plain blocking open for reading would never return.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The limit is inclusive: 65536 bytes are read, 65537 are refused whole rather than cut short.
    WriteFile(dir / "limit", std::string(HostInstallFiles::MaxTextSize, 'a'));
    WriteFile(dir / "over", std::string(HostInstallFiles::MaxTextSize + 1, 'a'));
    struct Case { const char* name; std::optional<std::string> text; };
    const Case cases[] = {
        {"target", "not the status file"},
        {"link", std::nullopt},
        {"fifo", std::nullopt},  // and the open does not block
        {"over", std::nullopt},
        {"limit", std::string(HostInstallFiles::MaxTextSize, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(HostInstallFiles::ReadText(dir / c.name), c.text) << c.name;
}

TEST(StatusTextFiles, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    TempDir dir;
    WriteFile(dir / "elsewhere", "kept");
    // An open that followed this link would truncate or overwrite "elsewhere"; the write must fail
    // and must not create the final file either.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "failed.tmp").c_str()), 0);
    EXPECT_THROW(HostInstallFiles::WriteText(dir / "failed", "text"), IoError);
    EXPECT_EQ(ReadFile(dir / "elsewhere"), "kept");
    EXPECT_FALSE(fs::exists(dir / "failed"));
}

TEST(StatusTreeRemoval, LinksAreRemovedNeverFollowed) {
    TempDir dir;
    WriteFile(dir / "outside/keep/file", "outside");
    WriteFile(dir / "old.app/Contents/Info.plist", "x");
    WriteFile(dir / "old.app/Contents/MacOS/deep/file", "y");
    // Links to a directory, to a file and to nothing take different paths through a removal, so
    // the tree holds one of each.
    ASSERT_EQ(::symlink((dir / "outside/keep").c_str(), (dir / "old.app/Contents/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside/keep/file").c_str(), (dir / "old.app/filelink").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (dir / "old.app/dangling").c_str()), 0);
    HostInstallFiles::RemoveTree(dir / "old.app");
    // symlink_status looks at the entry itself; a plain exists would call a leftover dangling link
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "old.app")));
    EXPECT_EQ(ReadFile(dir / "outside/keep/file"), "outside");

    // A restore point that is itself a link: the link goes, its target stays.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "linked.app").c_str()), 0);
    HostInstallFiles::RemoveTree(dir / "linked.app");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked.app")));
    EXPECT_EQ(ReadFile(dir / "outside/keep/file"), "outside");
    // Removing what is already gone is no error, so a caller need not check first.
    EXPECT_NO_THROW(HostInstallFiles::RemoveTree(dir / "missing.app"));
}

}  // namespace
}  // namespace Quillmoor::Agent::Host::Hosting
