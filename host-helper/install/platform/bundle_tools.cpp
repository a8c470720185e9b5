#include "install/platform/bundle_tools.h"

#include "install/mac_app_bundle.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {

MacToolResult RunBundleTool(const std::string& tool, const std::vector<std::string>& arguments,
                            const std::string& working_directory) {
#ifndef __APPLE__
    if (tool == kPlutilPath) return PlistToJsonStandIn(arguments);
    if (tool == kCodesignPath) return CodesignStandIn(arguments);
#endif
    return MacAppBundle::RunProcessAsync(tool, arguments, working_directory);
}

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
