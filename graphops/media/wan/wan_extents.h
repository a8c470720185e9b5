#pragma once
// Extents that size the tensors of a Wan graph, checked on the host before ggml makes
// them: ggml asserts when a tensor's element count leaves int64, and a byte count past
// int64 wraps the sizes its allocators add up.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vxg::wan {

// Whether ggml makes a tensor of these extents (each at least 1) and element_bytes per
// element without its element count or its bytes leaving int64.
bool wan_extents_fit(std::initializer_list<int64_t> ne, int64_t element_bytes);

// "what of a x b x c values is past 64 bits."
std::string wan_past_64_bits(const std::string& what, std::initializer_list<int64_t> ne);
// Empty when they fit, else the words above.
std::string wan_extents_problem(const std::string& what, std::initializer_list<int64_t> ne, int64_t element_bytes);

}  // namespace vxg::wan
