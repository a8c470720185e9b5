/*
 * Tests the bundle reader from two sides. Canned runners fix the exit status and text, which pins
 * both the interpretation and the exact command line without starting a tool. The default runner
 * and real child processes then work on bundles made in temporary directories or on shell
 * commands. Recorded calls are flat string lists, so one comparison covers arguments, their order
 * and the working directory.
 */
#include "install/mac_app_bundle.h"

#include <gtest/gtest.h>

#include "core/helper_errors.h"
#include "install/bundle_check.h"
#include "install/test_bundles.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS {
namespace {

using Testing::TempDir;

// The lambda holds its own copy of the result and gives it on every call. `seen` is held as a bare
// pointer, so the vector must outlive the runner. Entries are appended, so several runs recorded
// in one vector follow one another.
MacToolRunner Answer(MacToolResult result, std::vector<std::string>* seen = nullptr) {
    return [result, seen](const std::string& tool, const std::vector<std::string>& arguments,
                          const std::string& working_directory) {
        if (seen) {
            seen->push_back(tool);
            seen->insert(seen->end(), arguments.begin(), arguments.end());
            seen->push_back("cwd=" + working_directory);
        }
        return result;
    };
}

TEST(MacAppBundlePaths, FolderAndInfoPlist) {
    // Any number of trailing slashes is cut like one, the root is its own parent, and a bare name
    // has an empty folder.
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/My App.app", "/Applications"},
        {"/Applications/My App.app/", "/Applications"},
        {"/Applications/My App.app///", "/Applications"},
        {"/top", "/"},
        {"/", "/"},
        {"bundle.app", ""},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(MacAppBundle::Folder(path), folder) << path;
    EXPECT_EQ(MacAppBundle::InfoPlist("/A/B.app"), "/A/B.app/Contents/Info.plist");
}

TEST(MacAppBundlePaths, ValueMatchesExactPrefixOnly) {
    EXPECT_EQ(MacAppBundle::Value("TeamIdentifier= ABC ", "TeamIdentifier="), "ABC");
    EXPECT_EQ(MacAppBundle::Value(" TeamIdentifier=ABC", "TeamIdentifier="), std::nullopt);
    EXPECT_EQ(MacAppBundle::Value("teamidentifier=ABC", "TeamIdentifier="), std::nullopt);
    // A key with nothing after it yields an empty string, which is distinct from the nullopt of a
    // line that does not match.
    EXPECT_EQ(MacAppBundle::Value("CDHash=", "CDHash="), "");
}

TEST(MacAppBundleIdentity, ReadsStringsOfARealPlistThroughTheConverter) {
    TempDir dir;
    Testing::PlistValues values = Testing::AppPlist("77");
    // A boolean and an array stand beside the strings, so the conversion has to carry other types
    // without disturbing the values that are read.
    values.extra_xml = "  <key>Flag</key><true/>\n  <key>List</key><array><integer>3</integer></array>\n";
    Testing::MakeBundle(dir / "A.app", values);
    std::vector<std::string> seen;
    // Wraps the default runner to record a real call. The tool path is not recorded, and the
    // assignment replaces earlier content, so `seen` describes the latest call only.
    const MacToolRunner recording = [&](const std::string& tool, const std::vector<std::string>& args,
                                        const std::string& cwd) {
        seen = args;
        seen.push_back("cwd=" + cwd);
        return Hosting::MacOsBundleCheck::DefaultRunner()(tool, args, cwd);
    };
    const MacBundleIdentity identity = MacAppBundle::ReadIdentityAsync(dir / "A.app", recording);
    EXPECT_EQ(identity, (MacBundleIdentity{Hosting::kExpectedApplicationIdentifier, "1.0", "77",
                                           "Quillmoor.Agent.Host.Desktop"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"-convert", "json", "-o", "-",
                                              dir / "A.app/Contents/Info.plist",
                                              "cwd=" + dir.Path().string()}));
}

TEST(MacAppBundleIdentity, ValuesOfAnotherTypeCountAsMissing) {
    // The number 12, the null and the absent CFBundleExecutable must all end as nullopt; only the
    // identifier is required.
    const MacToolRunner run = Answer(
        {0, R"({"CFBundleIdentifier":"x","CFBundleVersion":12,"CFBundleShortVersionString":null})", ""});
    const MacBundleIdentity identity = MacAppBundle::ReadIdentityAsync("/b.app", run);
    EXPECT_EQ(identity, (MacBundleIdentity{"x", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(MacAppBundleIdentity, UnreadablePropertyListsRaiseInvalidData) {
    struct Case {
        MacToolResult result;
        std::string message_start;
    };
    // The cases follow the order of checks in ReadIdentityAsync: exit status, JSON syntax, text
    // after the JSON value, type of the root, and last the identifier.
    const Case cases[] = {
        {{1, "", "bad plist"}, "Info.plist could not be read: bad plist"},
        {{0, "{not json", ""}, "Info.plist could not be read: [json.exception.parse_error"},
        {{0, "{} trailing", ""}, "Info.plist could not be read: "},
        {{0, "[1,2]", ""}, "Info.plist is not a dictionary"},
        {{0, R"({"CFBundleIdentifier":5})", ""}, "Info.plist has no CFBundleIdentifier"},
    };
    for (const Case& c : cases) {
        try {
            MacAppBundle::ReadIdentityAsync("/b.app", Answer(c.result));
            ADD_FAILURE() << "no error for " << c.result.Output;
        } catch (const InvalidDataError& error) {
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // parser's wording after the prefix stays open.
            EXPECT_EQ(std::string(error.what()).rfind(c.message_start, 0), 0u) << error.what();
        }
    }
}

TEST(MacAppBundleIdentity, ConverterRefusesDatesAndMissingFiles) {
    TempDir dir;
    Testing::PlistValues values = Testing::AppPlist("1");
    // JSON has no date type, so this otherwise complete property list cannot be converted.
    values.extra_xml = "  <key>When</key><date>2026-01-01T00:00:00Z</date>\n";
    Testing::MakeBundle(dir / "Dated.app", values);
    const MacToolRunner& run = Hosting::MacOsBundleCheck::DefaultRunner();
    EXPECT_THROW(
        {
            try {
                MacAppBundle::ReadIdentityAsync(dir / "Dated.app", run);
            } catch (const InvalidDataError& error) {
                EXPECT_STREQ(error.what(),
                             ("Info.plist could not be read: " + dir / "Dated.app" +
                              "/Contents/Info.plist: invalid object in plist for destination format")
                                 .c_str());
                // Thrown again so that the surrounding EXPECT_THROW sees the error after its text
                // has been checked.
                throw;
            }
        },
        InvalidDataError);
    // A missing file and a file that is no property list must surface as the same error type as a
    // failed conversion.
    EXPECT_THROW(MacAppBundle::ReadIdentityAsync(dir / "Missing.app", run), InvalidDataError);
    Testing::WriteFile(dir / "Junk.app/Contents/Info.plist", "not a property list");
    EXPECT_THROW(MacAppBundle::ReadIdentityAsync(dir / "Junk.app", run), InvalidDataError);
}

TEST(MacAppBundleIdentity, NoRunnerIsAnArgumentError) {
    EXPECT_THROW(MacAppBundle::ReadIdentityAsync("/b.app", MacToolRunner{}), std::invalid_argument);
    EXPECT_THROW(MacAppBundle::VerifyAsync("/b.app", MacToolRunner{}), std::invalid_argument);
    EXPECT_THROW(MacAppBundle::ReadCodeSignatureAsync("/b.app", MacToolRunner{}), std::invalid_argument);
}

TEST(MacAppBundleSignature, VerdictFollowsExitStatusAndErrorText) {
    struct Case {
        MacToolResult result;
        MacSignatureVerdict verdict;
    };
    // Error text is ignored on exit status 0, the phrase must match in lower case, a status of 3
    // counts like 1, and empty error text gives no detail.
    const Case cases[] = {
        {{0, "", "ignored"}, {MacSignatureState::Valid, std::nullopt}},
        {{1, "", "/b.app: code object is not signed at all"},
         {MacSignatureState::Unsigned, "/b.app: code object is not signed at all"}},
        {{1, "", "/b.app: code object is NOT SIGNED AT ALL"},
         {MacSignatureState::Invalid, "/b.app: code object is NOT SIGNED AT ALL"}},
        {{3, "", "/b.app: a sealed resource is missing or invalid"},
         {MacSignatureState::Invalid, "/b.app: a sealed resource is missing or invalid"}},
        {{1, "", ""}, {MacSignatureState::Invalid, std::nullopt}},
    };
    for (const Case& c : cases) {
        // A new vector for each case keeps the recording to a single run.
        std::vector<std::string> seen;
        EXPECT_EQ(MacAppBundle::VerifyAsync("/x/b.app", Answer(c.result, &seen)), c.verdict);
        EXPECT_EQ(seen, (std::vector<std::string>{kCodesignPath, "--verify", "--deep", "--strict",
                                                  "/x/b.app", "cwd=/x"}));
    }
}

// Each tool gets a bundle path that begins with "-" as "./-...", never as an option.
TEST(MacAppBundleTools, BundlePathsThatLookLikeOptionsStayOperands) {
    // One vector collects all three calls in order. "-v.app" has no directory part, hence the bare
    // "cwd=" entries.
    std::vector<std::string> seen;
    MacAppBundle::VerifyAsync("-v.app", Answer({0, "", ""}, &seen));
    MacAppBundle::ReadCodeSignatureAsync("-v.app", Answer({0, "", ""}, &seen));
    // Exit status 1 makes the reader throw, but only after the runner has recorded its arguments.
    EXPECT_THROW(MacAppBundle::ReadIdentityAsync("-v.app", Answer({1, "", "x"}, &seen)), std::exception);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        kCodesignPath, "--verify", "--deep", "--strict", "./-v.app", "cwd=",
                        kCodesignPath, "--display", "--verbose=4", "./-v.app", "cwd=",
                        kPlutilPath, "-convert", "json", "-o", "-", "./-v.app/Contents/Info.plist", "cwd="}));
}

TEST(MacAppBundleSignature, DisplayLinesFillTheRecord) {
    // Holds a repeated CDHash, authorities split by another key, an indented key that must not
    // match, and a last line without a newline that must still be read.
    const std::string report =
        "Executable=/b.app/Contents/MacOS/app\n"
        "CDHash=first\n"
        "Authority=Developer ID Application: Someone (TEAM1)\n"
        "Authority=Developer ID Certification Authority\n"
        "CDHash=second\n"
        "Authority=Root CA\n"
        " TeamIdentifier=IGNORED\n"
        "TeamIdentifier=TEAM1";
    std::vector<std::string> seen;
    const MacCodeSignature signature =
        MacAppBundle::ReadCodeSignatureAsync("/b.app", Answer({1, "", report}, &seen));
    EXPECT_EQ(signature.CdHash, "second");
    EXPECT_EQ(signature.TeamId, "TEAM1");
    EXPECT_EQ(signature.Authorities,
              (std::vector<std::string>{"Developer ID Application: Someone (TEAM1)",
                                        "Developer ID Certification Authority", "Root CA"}));
    EXPECT_EQ(seen, (std::vector<std::string>{kCodesignPath, "--display", "--verbose=4", "/b.app", "cwd=/"}));

    // The second line clears the team "A", which leaves a record equal to a default one.
    const MacCodeSignature unset =
        MacAppBundle::ReadCodeSignatureAsync("/b.app", Answer({0, "", "TeamIdentifier=A\nTeamIdentifier=not set"}));
    EXPECT_EQ(unset, MacCodeSignature{});
}

TEST(MacAppBundleSignature, StandInNeverCallsABundleSigned) {
    TempDir dir;
    Testing::MakeBundle(dir / "A.app", Testing::AppPlist("5"));
    const MacToolRunner& run = Hosting::MacOsBundleCheck::DefaultRunner();
    const MacSignatureVerdict present = MacAppBundle::VerifyAsync(dir / "A.app", run);
    EXPECT_NE(present.State, MacSignatureState::Valid);
    // A missing bundle must count as invalid and not as unsigned, so its error text may not
    // contain the unsigned phrase.
    EXPECT_EQ(MacAppBundle::VerifyAsync(dir / "Missing.app", run).State, MacSignatureState::Invalid);
    EXPECT_EQ(MacAppBundle::ReadCodeSignatureAsync(dir / "A.app", run).TeamId, std::nullopt);
}

TEST(MacAppBundleProcess, RunsToolsDirectlyAndTrimsTheirOutput) {
    TempDir dir;
    const MacToolResult result = MacAppBundle::RunProcessAsync(
        "/bin/sh", {"-c", "printf '  out\\n\\n'; printf ' err ' >&2; pwd >&2; exit 3", "ignored"},
        dir.Path().string());
    EXPECT_EQ(result.ExitCode, 3);
    EXPECT_EQ(result.Output, "out");
    EXPECT_EQ(result.Errors, "err " + dir.Path().string());
}

TEST(MacAppBundleProcess, DrainsBothStreamsOfAChattyTool) {
    // 300000 bytes are more than a pipe holds by default on Linux, so a parent that read standard
    // output to its end first would wait forever on a blocked child. tr turns the zero bytes into
    // letters, which trimming leaves alone, so the size is exact.
    const MacToolResult result = MacAppBundle::RunProcessAsync(
        "/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo done"}, "");
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output, "done");
    EXPECT_EQ(result.Errors.size(), 300000u);
}

TEST(MacAppBundleProcess, MissingToolIsNotFound) {
    try {
        MacAppBundle::RunProcessAsync("/nonexistent/tool", {}, "");
        FAIL();
    } catch (const FileNotFoundError& error) {
        EXPECT_STREQ(error.what(), "/nonexistent/tool does not exist.");
    }
    // A directory exists but is no tool. Catching IoError here also requires FileNotFoundError to
    // remain a kind of IoError.
    EXPECT_THROW(MacAppBundle::RunProcessAsync("/tmp", {}, ""), IoError);
}

}  // namespace
}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS
