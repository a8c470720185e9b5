/*
 * Picks who runs a tool: outside macOS the opener goes to OpenStandIn, and other calls pass to
 * MacOsBundleCheck::Run with their arguments unchanged.
 */
#include "install/platform/system_tools.h"

#include "install/bundle_check.h"

namespace Quillmoor::Agent::Host::Hosting::Platform {

AppIdentity::MacOS::MacToolResult RunSystemTool(const std::string& tool,
                                                const std::vector<std::string>& arguments) {
#ifndef __APPLE__
    if (tool == Infrastructure::kSystemOpenPath) return OpenStandIn(arguments);
#endif
    return MacOsBundleCheck::Run(tool, arguments);
}

}  // namespace Quillmoor::Agent::Host::Hosting::Platform
