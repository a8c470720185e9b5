#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/bundle_records.h"

#ifndef HOSTHELPER_APP_IDENTIFIER
#error "HOSTHELPER_APP_IDENTIFIER must name the front-end application's bundle identifier"
#endif

// The rules a bundle must meet before the helper installs or recommends it.
namespace Quillmoor::Agent::Host::Hosting {

// The front-end application's bundle identifier; only bundles carrying it are accepted.
inline constexpr const char* kExpectedApplicationIdentifier = HOSTHELPER_APP_IDENTIFIER;

using AppIdentity::MacOS::MacToolResult;
using AppIdentity::MacOS::MacToolRunner;

struct BundleIdentity {
    std::string Version;
    std::string Build;
    bool operator==(const BundleIdentity&) const = default;
};

// A bundle that passed the bundle check: its identity and its signing team.
struct CheckedBundle {
    BundleIdentity Identity;
    std::string TeamId;
    bool operator==(const CheckedBundle&) const = default;
};

// A build number: decimal digits only, no sign or white space, fitting 64 unsigned bits.
std::optional<uint64_t> ParseBuildNumber(std::string_view text);

class MacOsBundleCheck {
public:
    // The runner bound to the system tools, shared by every check.
    static const MacToolRunner& DefaultRunner();

    // The upgrade check: the candidate passes the bundle check, is signed by the installed
    // bundle's team and carries a higher build. Gives the candidate's identity, or nothing.
    static std::optional<BundleIdentity> VerifyAsync(const std::string& candidate,
                                                     const std::string& installed);
    static std::optional<BundleIdentity> VerifyAsync(const std::string& candidate,
                                                     const std::string& installed,
                                                     const MacToolRunner& run);

    // The bundle check: a valid signature with a team, the expected identifier, a version
    // and a numeric build.
    static std::optional<CheckedBundle> CheckAsync(const std::string& bundle,
                                                   const MacToolRunner& run);

    // The bundle's build text as it stands, without looking at its signature.
    static std::optional<std::string> InstalledBuildAsync(const std::string& bundle);
    static std::optional<std::string> InstalledBuildAsync(const std::string& bundle,
                                                          const MacToolRunner& run);

    // Runs a tool and gives its exit status with both output texts untrimmed; a tool that
    // cannot be started gives 127 and two empty texts.
    static MacToolResult Run(const std::string& tool, const std::vector<std::string>& arguments);
};

}  // namespace Quillmoor::Agent::Host::Hosting
