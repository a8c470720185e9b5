#include "install/platform/bundle_tools.h"

#include "install/mac_app_bundle.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {

MacToolResult RunBundleTool(const std::string& tool, const std::vector<std::string>& arguments,
                            const std::string& working_directory) {
#ifndef __APPLE__
    // Only the fixed system paths have built-in answers; stand-in tools of a test build run.
    if (tool == Infrastructure::kSystemPlutilPath) return PlistToJsonStandIn(arguments);
    if (tool == Infrastructure::kSystemCodesignPath) return CodesignStandIn(arguments);
#endif
    return MacAppBundle::RunProcessAsync(tool, arguments, working_directory);
}

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
