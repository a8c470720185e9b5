/*
 * Decides whether an application bundle may replace the installed one. The facts come from
 * MacAppBundle, which is handed a MacToolRunner: the shorter overloads pass DefaultRunner, the
 * longer ones let the caller supply another. VerifyAsync puts the candidate through CheckAsync and
 * then holds it against the installed bundle's team and build. A broken rule gives nullopt without
 * saying which rule it was, while exceptions from the bundle reader pass through to the caller.
 * Despite their names, the Async methods return their results directly.
 */
#include "install/bundle_check.h"

#include <charconv>

#include "install/mac_app_bundle.h"
#include "install/platform/bundle_tools.h"
#include "core/helper_errors.h"
#include "platform/child_process.h"

namespace Quillmoor::Agent::Host::Hosting {

using namespace AppIdentity::MacOS;

std::optional<uint64_t> ParseBuildNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // After the digit loop only a value beyond 64 bits can fail here, such as
    // 18446744073709551616.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const MacToolRunner& MacOsBundleCheck::DefaultRunner() {
    static const MacToolRunner runner = Platform::RunBundleTool;
    return runner;
}

std::optional<CheckedBundle> MacOsBundleCheck::CheckAsync(const std::string& bundle,
                                                          const MacToolRunner& run) {
    // The signature comes first, so the identity below is read only from a bundle judged Valid.
    if (MacAppBundle::VerifyAsync(bundle, run).State != MacSignatureState::Valid) return std::nullopt;
    const MacCodeSignature signature = MacAppBundle::ReadCodeSignatureAsync(bundle, run);
    if (!signature.TeamId) return std::nullopt;
    const MacBundleIdentity identity = MacAppBundle::ReadIdentityAsync(bundle, run);
    if (identity.Identifier != kExpectedApplicationIdentifier) return std::nullopt;
    // Presence is enough for the version; an empty text passes.
    if (!identity.Version) return std::nullopt;
    // The number is parsed only as a test. The result keeps the text, so a build of 042 is
    // returned as 042.
    if (!identity.Build || !ParseBuildNumber(*identity.Build)) return std::nullopt;
    return CheckedBundle{{*identity.Version, *identity.Build}, *signature.TeamId};
}

std::optional<BundleIdentity> MacOsBundleCheck::VerifyAsync(const std::string& candidate,
                                                            const std::string& installed) {
    return VerifyAsync(candidate, installed, DefaultRunner());
}

std::optional<BundleIdentity> MacOsBundleCheck::VerifyAsync(const std::string& candidate,
                                                            const std::string& installed,
                                                            const MacToolRunner& run) {
    const std::optional<CheckedBundle> checked = CheckAsync(candidate, run);
    if (!checked) return std::nullopt;
    // The installed bundle gives only its team and its build; its own signature is not judged.
    const MacCodeSignature installed_signature = MacAppBundle::ReadCodeSignatureAsync(installed, run);
    // An absent team compares unequal to the candidate's, so an installed bundle without one is
    // refused here, before its identity is read.
    if (installed_signature.TeamId != checked->TeamId) return std::nullopt;
    const MacBundleIdentity installed_identity = MacAppBundle::ReadIdentityAsync(installed, run);
    const std::optional<uint64_t> candidate_build = ParseBuildNumber(checked->Identity.Build);
    if (!installed_identity.Build || !candidate_build) return std::nullopt;
    const std::optional<uint64_t> installed_build = ParseBuildNumber(*installed_identity.Build);
    // Builds are compared as numbers: 10 beats 9, which a text comparison would reverse. An equal
    // build does not count as an upgrade.
    if (!installed_build || *candidate_build <= *installed_build) return std::nullopt;
    return checked->Identity;
}

std::optional<std::string> MacOsBundleCheck::InstalledBuildAsync(const std::string& bundle) {
    return InstalledBuildAsync(bundle, DefaultRunner());
}

std::optional<std::string> MacOsBundleCheck::InstalledBuildAsync(const std::string& bundle,
                                                                 const MacToolRunner& run) {
    return MacAppBundle::ReadIdentityAsync(bundle, run).Build;
}

MacToolResult MacOsBundleCheck::Run(const std::string& tool, const std::vector<std::string>& arguments) {
    try {
        Infrastructure::ChildOutput child = Infrastructure::RunChild(tool, arguments);
        return {child.ExitCode, std::move(child.Output), std::move(child.Errors)};
    } catch (const StartError&) {
        // 127 is also what a shell reports for a command it cannot find. Exceptions other than
        // StartError are not turned into a result.
        return {127, "", ""};
    }
}

}  // namespace Quillmoor::Agent::Host::Hosting
