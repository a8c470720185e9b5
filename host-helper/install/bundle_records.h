#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the system tools report about an application bundle, and what the checks make of it.
namespace Quillmoor::Agent::Host::AppIdentity::MacOS {

// A tool's exit status and its two output streams, each trimmed at both ends.
struct MacToolResult {
    int ExitCode = 0;
    std::string Output;
    std::string Errors;
    bool operator==(const MacToolResult&) const = default;
};

struct MacBundleIdentity {
    std::string Identifier;
    std::optional<std::string> Version;
    std::optional<std::string> Build;
    std::optional<std::string> Executable;
    bool operator==(const MacBundleIdentity&) const = default;
};

enum class MacSignatureState { Valid = 0, Invalid = 1, Unsigned = 2 };

struct MacSignatureVerdict {
    MacSignatureState State = MacSignatureState::Invalid;
    std::optional<std::string> Detail;
    bool operator==(const MacSignatureVerdict&) const = default;
};

struct MacCodeSignature {
    std::optional<std::string> CdHash;
    std::optional<std::string> TeamId;
    std::vector<std::string> Authorities;
    bool operator==(const MacCodeSignature&) const = default;
};

// Runs a tool given its path, its arguments (without argument 0) and a working directory
// (empty: unchanged). Tests replace it to stand in for the system tools.
using MacToolRunner = std::function<MacToolResult(
    const std::string& tool, const std::vector<std::string>& arguments,
    const std::string& working_directory)>;

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS
