#pragma once
// Whether an F32 tensor of given extents can be made: ggml asserts when its element count
// leaves int64, and a byte count past int64 would wrap where it sizes a buffer.

#include <cstdint>
#include <initializer_list>

#include "runtime/memory/span_math.h"

namespace vxg {

// Every extent non-negative and extents x 4 bytes within int64.
inline bool f32_extents_fit(std::initializer_list<int64_t> extents) {
    int64_t bytes = 0;
    if (!checked_product(extents, bytes)) return false;
    return checked_product({bytes, 4}, bytes);
}

}  // namespace vxg
