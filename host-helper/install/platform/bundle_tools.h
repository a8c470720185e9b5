#pragma once

#include <string>
#include <vector>

#include "install/bundle_records.h"

// The tool runner behind the bundle checks. On macOS it runs the system tools as child
// processes. Elsewhere the property-list converter and the signature checker have no
// system tool, so stand-ins built into the helper answer for their fixed paths; any
// other tool runs as a child process.
namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {

MacToolResult RunBundleTool(const std::string& tool, const std::vector<std::string>& arguments,
                            const std::string& working_directory);

#ifndef __APPLE__
// Answers "plutil -convert json -o - <plist>": the property list as compact JSON.
MacToolResult PlistToJsonStandIn(const std::vector<std::string>& arguments);
// Answers "codesign --verify ..." and "codesign --display ...". Code signatures of
// bundles cannot be verified here, so no bundle is ever reported as validly signed.
MacToolResult CodesignStandIn(const std::vector<std::string>& arguments);
#endif

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
