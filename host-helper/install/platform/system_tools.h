#pragma once

#include <string>
#include <vector>

#include "install/bundle_records.h"
#include "platform/tool_paths.h"

// The installer's synchronous tool runner: pgrep, pkill and the application opener. On
// macOS all three are the system tools. Elsewhere pgrep and pkill are the system's own,
// and the opener, which has no counterpart, is a stand-in that starts the bundle's host
// executable as a detached process.
namespace Quillmoor::Agent::Host::Hosting::Platform {

inline constexpr const char* kPgrepPath = Infrastructure::kSystemPgrepPath;
inline constexpr const char* kPkillPath = Infrastructure::kSystemPkillPath;
inline const char* const& kOpenPath = Infrastructure::kOpenToolPath;

// Exit status and untrimmed texts; 127 when the tool cannot be started.
AppIdentity::MacOS::MacToolResult RunSystemTool(const std::string& tool,
                                                const std::vector<std::string>& arguments);

#ifndef __APPLE__
// Answers "open -n <bundle>": starts <bundle>/Contents/MacOS/<host executable> in a new
// session, not waited for; 0 when it started.
AppIdentity::MacOS::MacToolResult OpenStandIn(const std::vector<std::string>& arguments);
#endif

}  // namespace Quillmoor::Agent::Host::Hosting::Platform
