/*
 * Works on path text alone, so ".." and doubled inner separators pass through as written.
 */
#include "install/paths.h"

namespace Quillmoor::Agent::Host::Hosting {

std::string ParentDirectory(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed == "/") return trimmed;
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return "";
    // For "/top" the cut below would give an empty string, which stands for no directory part.
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace Quillmoor::Agent::Host::Hosting
