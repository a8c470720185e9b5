#pragma once
// Typed readers of GGUF metadata keys. A key of another type than the reader accepts counts
// as absent and leaves the output untouched, so a damaged file is refused as "missing"
// rather than read through the wrong accessor.

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "runtime/core/gguf_keys.h"

namespace vxg_dsv4 {

// Any integer type; 64-bit values keep their low 32 bits.
bool gguf_get_u32_key(const gguf_context* ctx, const char* key, int32_t* out);
// ARRAY of UINT32 or INT32.
bool gguf_get_arr_i32(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
// ARRAY of FLOAT32.
bool gguf_get_arr_f32(const gguf_context* ctx, const char* key, std::vector<float>& out);
using vxg::gguf_get_bool_key;
using vxg::gguf_get_f32_key;
using vxg::gguf_get_str_key;

// "<arch>.<suffix>", e.g. "deepseek4.block_count".
std::string dsv4_arch_key(const std::string& arch, const char* suffix);

}  // namespace vxg_dsv4
