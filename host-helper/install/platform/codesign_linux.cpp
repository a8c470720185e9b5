#include <sys/stat.h>

#include "install/mac_app_bundle.h"
#include "install/platform/bundle_tools.h"

namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform {
namespace {

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// What can be told here without a code signature: whether the bundle is there and has the
// shape of a bundle. Past that the answer is always "not signed", never a valid signature.
std::string Diagnosis(const std::string& bundle) {
    struct stat info {};
    if (stat(bundle.c_str(), &info) != 0) return bundle + ": No such file or directory";
    if (!IsDirectory(bundle) || !IsFile(MacAppBundle::InfoPlist(bundle))) {
        return bundle + ": bundle format unrecognized, invalid, or unsuitable";
    }
    return bundle + ": code object is not signed at all";
}

}  // namespace

MacToolResult CodesignStandIn(const std::vector<std::string>& arguments) {
    const bool verify = arguments.size() == 4 && arguments[0] == "--verify" &&
                        arguments[1] == "--deep" && arguments[2] == "--strict";
    const bool display = arguments.size() == 3 && arguments[0] == "--display" &&
                         arguments[1] == "--verbose=4";
    if (!verify && !display) return {2, "", "unrecognized arguments"};
    return {1, "", Diagnosis(arguments.back())};
}

}  // namespace Quillmoor::Agent::Host::AppIdentity::MacOS::Platform
