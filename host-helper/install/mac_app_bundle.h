#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/bundle_records.h"
#include "platform/tool_paths.h"

// Reads a bundle's identity and code signature through the system tools.
namespace Quillmoor::Agent::Host::AppIdentity::MacOS {

inline const char* const& kPlutilPath = Infrastructure::kPlutilToolPath;
inline const char* const& kCodesignPath = Infrastructure::kCodesignToolPath;

class MacAppBundle {
public:
    static std::string InfoPlist(const std::string& bundle);
    // The working directory for tools run on `path`: its parent directory.
    static std::string Folder(const std::string& path);
    static std::optional<std::string> Value(std::string_view line, std::string_view prefix);

    // All three raise std::invalid_argument("run") without a runner.
    // Raises InvalidDataError when the information property list cannot be read.
    static MacBundleIdentity ReadIdentityAsync(const std::string& bundle, const MacToolRunner& run);
    static MacSignatureVerdict VerifyAsync(const std::string& bundle, const MacToolRunner& run);
    static MacCodeSignature ReadCodeSignatureAsync(const std::string& bundle,
                                                   const MacToolRunner& run);

    // Runs a tool as a child process: FileNotFoundError when no file is at the tool path,
    // StartError when it does not start.
    static MacToolResult RunProcessAsync(const std::string& tool,
                                         const std::vector<std::string>& arguments,
                                         const std::string& working_directory);
};

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS
