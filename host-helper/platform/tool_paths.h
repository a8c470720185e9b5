// Paths of the system tools the helper runs. They are fixed in the shipped program; only a test
// build of the program, compiled with HOSTHELPER_STAND_IN_TOOL_DIR, points the opener, the
// property-list converter and the signature checker at stand-ins in that directory.
#pragma once

#include <string>

namespace Quillmoor::Agent::Host::Infrastructure {

inline constexpr const char* kSystemOpenPath = "/usr/bin/open";
inline constexpr const char* kSystemPlutilPath = "/usr/bin/plutil";
inline constexpr const char* kSystemCodesignPath = "/usr/bin/codesign";
inline constexpr const char* kSystemPgrepPath = "/usr/bin/pgrep";
inline constexpr const char* kSystemPkillPath = "/usr/bin/pkill";

// The paths in force: defined once per program (platform/tool_paths.cpp).
extern const char* const kOpenToolPath;
extern const char* const kPlutilToolPath;
extern const char* const kCodesignToolPath;

// A path handed to a tool as an operand: one that begins with "-" is written "./-..." so that
// no tool reads it as an option.
inline std::string ToolOperand(const std::string& path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace Quillmoor::Agent::Host::Infrastructure
