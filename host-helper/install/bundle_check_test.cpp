/*
 * Pins down the rules of the bundle check with bundles written into a temporary directory. Where a
 * test passes tools.Runner(), fake tools answer in place of codesign and plutil, and they record
 * their calls so that the order of the checks can be tested too. The fixture's Bundle method must
 * run before a check, since it both writes the bundle and sets the signature reported for its
 * path. Refusals are expected as nullopt, and a plist that cannot be read as an exception.
 */
#include "install/bundle_check.h"

#include <gtest/gtest.h>

#include "core/helper_errors.h"
#include "install/test_bundles.h"

namespace Quillmoor::Agent::Host::Hosting {
namespace {

using Testing::AppPlist;
using Testing::FakeTools;
using Testing::MakeBundle;
using Testing::TempDir;

TEST(BuildNumber, DigitsOnlyWithinSixtyFourBits) {
    EXPECT_EQ(ParseBuildNumber("0"), 0u);
    EXPECT_EQ(ParseBuildNumber("042"), 42u);
    EXPECT_EQ(ParseBuildNumber("18446744073709551615"), 18446744073709551615ull);
    // The last text is a full-width five: a digit to a reader, but its UTF-8 bytes all lie outside
    // '0' to '9'. The number before 0x10 is one above the 64-bit maximum.
    for (const char* bad : {"", "+5", "-5", " 5", "5 ", "1.0", "18446744073709551616", "0x10", "５"}) {
        EXPECT_EQ(ParseBuildNumber(bad), std::nullopt) << bad;
    }
}

class BundleCheckTest : public ::testing::Test {
protected:
    // The signature is stored under the same path the test hands to the check. The default one is
    // valid and carries TEAM123456, so a test names a signature only when it wants something else.
    std::string Bundle(const std::string& name, const Testing::PlistValues& values,
                       Testing::FakeSignature signature = {}) {
        const std::string path = dir / name;
        MakeBundle(path, values);
        tools.signatures[path] = signature;
        return path;
    }

    // googletest builds a new fixture for each test, so the recorded calls start empty and exact
    // counts can be expected.
    TempDir dir;
    FakeTools tools;
};

TEST_F(BundleCheckTest, PassingBundleGivesIdentityAndTeam) {
    const std::string app = Bundle("A.app", AppPlist("10"));
    EXPECT_EQ(MacOsBundleCheck::CheckAsync(app, tools.Runner()),
              (CheckedBundle{{"1.0", "10"}, "TEAM123456"}));
    // The order matters as well as the set: the signature is verified before the team is read, and
    // the plist comes last.
    EXPECT_EQ(tools.calls, (std::vector<std::string>{"/usr/bin/codesign --verify " + app,
                                                     "/usr/bin/codesign --display " + app,
                                                     "/usr/bin/plutil -convert " + app + "/Contents/Info.plist"}));
}

// Each case breaks one rule and keeps the others, so a wrongly accepted bundle points at the rule
// that was lost. The first two carry a team and a good plist, which leaves the failed signature as
// the sole ground for refusal.
TEST_F(BundleCheckTest, RefusalsOfTheBundleCheck) {
    struct Case {
        const char* name;
        Testing::PlistValues values;
        Testing::FakeSignature signature;
    };
    Testing::PlistValues other_identifier = AppPlist("10");
    // An identifier that merely begins with the expected one must not pass.
    other_identifier.identifier = std::string(kExpectedApplicationIdentifier) + ".other";
    Testing::PlistValues upper_identifier = AppPlist("10");
    upper_identifier.identifier = "COM.QUILLMOOR.AGENT.DESKTOP";
    Testing::PlistValues no_version = AppPlist("10");
    no_version.version.reset();
    Testing::PlistValues no_build = AppPlist("10");
    no_build.build.reset();
    const Case cases[] = {
        {"unsigned", AppPlist("10"), {false, "T", "x: code object is not signed at all"}},
        {"invalid", AppPlist("10"), {false, "T", "x: a sealed resource is missing or invalid"}},
        {"no team", AppPlist("10"), {true, std::nullopt, ""}},
        {"other identifier", other_identifier, {}},
        {"identifier case", upper_identifier, {}},
        {"no version", no_version, {}},
        {"no build", no_build, {}},
        {"build with sign", AppPlist("+10"), {}},
        {"build with space", AppPlist(" 10"), {}},
        {"build with point", AppPlist("10.1"), {}},
        {"build too large", AppPlist("18446744073709551616"), {}},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Every case gets its own path, B0.app, B1.app and so on, so no case inherits the
        // signature or plist of another.
        const std::string app = Bundle("B" + std::to_string(i++) + ".app", c.values, c.signature);
        EXPECT_EQ(MacOsBundleCheck::CheckAsync(app, tools.Runner()), std::nullopt) << c.name;
    }
}

// An empty version is still a present optional, and CheckAsync tests presence only.
TEST_F(BundleCheckTest, EmptyVersionCountsAsPresent) {
    Testing::PlistValues values = AppPlist("3");
    values.version = "";
    EXPECT_EQ(MacOsBundleCheck::CheckAsync(Bundle("A.app", values), tools.Runner()),
              (CheckedBundle{{"", "3"}, "TEAM123456"}));
}

TEST_F(BundleCheckTest, ABuildGivenAsANumberIsMissing) {
    Testing::PlistValues values = AppPlist("3");
    // Removing the text entry leaves the integer below as the plist's only CFBundleVersion. It is
    // expected to read as no build at all, not as "3".
    values.build.reset();
    values.extra_xml = "  <key>CFBundleVersion</key><integer>3</integer>\n";
    EXPECT_EQ(MacOsBundleCheck::CheckAsync(Bundle("A.app", values), tools.Runner()), std::nullopt);
}

TEST_F(BundleCheckTest, UpgradeCheckComparesTeamsAndBuilds) {
    struct Case {
        const char* candidate_build;
        const char* installed_build;
        std::optional<std::string> installed_team;
        bool passes;
    };
    // The 10 over 9 row fails if builds are ever compared as text. The 20-digit pair differs by
    // one at the top of the range, which a signed 64-bit or floating-point comparison would get
    // wrong. The last two rows have an installed build that is not a number, and this refuses the
    // upgrade even though the candidate is in order.
    const Case cases[] = {
        {"10", "9", "TEAM123456", true},
        {"10", "10", "TEAM123456", false},
        {"9", "10", "TEAM123456", false},
        {"18446744073709551615", "18446744073709551614", "TEAM123456", true},
        {"10", "9", "OTHERTEAM", false},
        {"10", "9", std::nullopt, false},
        {"10", "9.5", "TEAM123456", false},
        {"10", "", "TEAM123456", false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string n = std::to_string(i++);
        const std::string candidate = Bundle("new" + n + ".app", AppPlist(c.candidate_build));
        const std::string installed =
            Bundle("old" + n + ".app", AppPlist(c.installed_build), {true, c.installed_team, ""});
        const auto result = MacOsBundleCheck::VerifyAsync(candidate, installed, tools.Runner());
        if (c.passes) {
            // The identity returned is the candidate's, not the installed bundle's.
            EXPECT_EQ(result, (BundleIdentity{"1.0", c.candidate_build})) << n;
        } else {
            EXPECT_EQ(result, std::nullopt) << n;
        }
    }
}

TEST_F(BundleCheckTest, InstalledBundleWithoutBuildIsRefusedAndItsIdentifierIsNotCompared) {
    const std::string candidate = Bundle("new.app", AppPlist("10"));
    Testing::PlistValues installed_values = AppPlist("9");
    installed_values.identifier = "org.example.other";
    // The installed bundle has a foreign identifier and a failing signature, yet the upgrade
    // passes: only its team and build are consulted.
    const std::string other = Bundle("other.app", installed_values, {false, "TEAM123456", "bad"});
    EXPECT_EQ(MacOsBundleCheck::VerifyAsync(candidate, other, tools.Runner()),
              (BundleIdentity{"1.0", "10"}));
    installed_values.build.reset();
    // This bundle has the default valid signature and the right team, so the missing build alone
    // causes the refusal.
    const std::string no_build = Bundle("nobuild.app", installed_values);
    EXPECT_EQ(MacOsBundleCheck::VerifyAsync(candidate, no_build, tools.Runner()), std::nullopt);
}

TEST_F(BundleCheckTest, MissingInstalledBundleIsRefusedWithoutReadingItsPlist) {
    const std::string candidate = Bundle("new.app", AppPlist("10"));
    const std::string missing = dir / "missing.app";
    EXPECT_EQ(MacOsBundleCheck::VerifyAsync(candidate, missing, tools.Runner()), std::nullopt);
    // Three calls check the candidate and the fourth asks for the installed bundle's team. With no
    // team to match, VerifyAsync returns before a plutil call is made.
    EXPECT_EQ(tools.calls.size(), 4u);
    EXPECT_EQ(tools.calls.back(), "/usr/bin/codesign --display " + missing);
}

TEST_F(BundleCheckTest, UnreadableInstalledPlistRaises) {
    const std::string candidate = Bundle("new.app", AppPlist("10"));
    const std::string installed = Bundle("old.app", AppPlist("9"));
    // Replaces the good plist with one whose root is an array. That is an error to raise, distinct
    // from a plist that merely lacks a build.
    Testing::WriteFile(installed + "/Contents/Info.plist", "<plist><array/></plist>");
    EXPECT_THROW(MacOsBundleCheck::VerifyAsync(candidate, installed, tools.Runner()), InvalidDataError);
    EXPECT_THROW(MacOsBundleCheck::InstalledBuildAsync(installed, tools.Runner()), InvalidDataError);
}

TEST_F(BundleCheckTest, InstalledBuildReadsWithoutSignature) {
    const std::string installed = Bundle("old.app", AppPlist("9"), {false, std::nullopt, ""});
    // No runner is passed, so this goes through DefaultRunner and the fake signature plays no
    // part; the build must be readable all the same.
    EXPECT_EQ(MacOsBundleCheck::InstalledBuildAsync(installed), "9");
    Testing::PlistValues values = AppPlist("9");
    values.build.reset();
    EXPECT_EQ(MacOsBundleCheck::InstalledBuildAsync(Bundle("nob.app", values)), std::nullopt);
}

// The expectation is compiled only for systems other than macOS; on macOS the test builds its two
// bundles and asserts nothing.
TEST_F(BundleCheckTest, DefaultRunnerRefusesEveryBundleHere) {
    const std::string candidate = Bundle("new.app", AppPlist("10"));
    const std::string installed = Bundle("old.app", AppPlist("9"));
#ifndef __APPLE__
    EXPECT_EQ(MacOsBundleCheck::VerifyAsync(candidate, installed), std::nullopt);
#endif
}

TEST(BundleCheckRun, ReturnsUntrimmedTextsOr127) {
    // The spaces and line feeds around both texts must survive, and the exit status 4 must come
    // back unchanged.
    const MacToolResult ran = MacOsBundleCheck::Run("/bin/sh", {"-c", "printf ' a \\n'; printf 'b\\n' >&2; exit 4"});
    EXPECT_EQ(ran, (MacToolResult{4, " a \n", "b\n"}));
    EXPECT_EQ(MacOsBundleCheck::Run("/nonexistent/pgrep", {"-f", "x"}), (MacToolResult{127, "", ""}));
}

}  // namespace
}  // namespace Quillmoor::Agent::Host::Hosting
