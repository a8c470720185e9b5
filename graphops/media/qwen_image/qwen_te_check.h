#pragma once
// What the text-encoder trunk refuses before it touches a device.

#include <cstdint>

#include "graphops/qwen_text_encoder.h"

namespace vxg {

// heads and kv heads at least 1, kv heads dividing heads, an even head_dim of at least
// 2 (the rotary halves), hidden = head_dim x heads.
bool te_geometry_ok(int64_t hidden, int64_t heads, int64_t kv_heads, int64_t head_dim);

// The refusal of a descriptor of the right size with its pointers set; null when every
// layer's norms and projections fit the geometry and their byte counts.
const char* te_trunk_error(const VXGgmlQwenTeTrunkDesc& d);

}  // namespace vxg
