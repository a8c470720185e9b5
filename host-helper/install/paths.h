#pragma once

#include <string>

// Path text as the front-end passes it: joined and cut at "/" without resolving anything.
namespace Quillmoor::Agent::Host::Hosting {

// The parent directory after trailing separators are removed: "/" for the root and for a
// top-level entry, empty for a name without a directory part.
std::string ParentDirectory(const std::string& path);

// `directory` + "/" + `name`, without doubling a separator that ends `directory`.
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace Quillmoor::Agent::Host::Hosting
