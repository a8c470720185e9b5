#pragma once
// Typed readers of GGUF metadata keys shared by the loaders. A key of another type than
// the reader accepts counts as absent and leaves the output untouched.

#include <string>

#include "gguf.h"

namespace vxg {

bool gguf_get_f32_key(const gguf_context* ctx, const char* key, float* out);
bool gguf_get_bool_key(const gguf_context* ctx, const char* key, bool* out);
bool gguf_get_str_key(const gguf_context* ctx, const char* key, std::string* out);

}  // namespace vxg
