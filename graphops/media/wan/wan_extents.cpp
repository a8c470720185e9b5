/*
 * Host-side check of tensor extents: any extent below 1 is refused, the rest go to
 * tensor_extents_fit, and a refusal becomes a phrase that callers append to their own prefix.
 */
#include "media/wan/wan_extents.h"

#include "runtime/memory/span_math.h"

namespace vxg::wan {

bool wan_extents_fit(std::initializer_list<int64_t> ne, int64_t element_bytes) {
    // Runs first, so tensor_extents_fit is not asked about zero or negative extents.
    for (int64_t e : ne)
        if (e < 1) return false;
    return tensor_extents_fit(ne, element_bytes);
}

std::string wan_past_64_bits(const std::string& what, std::initializer_list<int64_t> ne) {
    std::string dims;
    for (int64_t e : ne) dims += (dims.empty() ? "" : " x ") + std::to_string(e);
    return what + " of " + dims + " values is past 64 bits.";
}

std::string wan_extents_problem(const std::string& what, std::initializer_list<int64_t> ne, int64_t element_bytes) {
    return wan_extents_fit(ne, element_bytes) ? std::string() : wan_past_64_bits(what, ne);
}

}  // namespace vxg::wan
