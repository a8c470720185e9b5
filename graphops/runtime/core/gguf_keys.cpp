#include "runtime/core/gguf_keys.h"

namespace vxg {

bool gguf_get_f32_key(const gguf_context* ctx, const char* key, float* out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return false;
    *out = gguf_get_val_f32(ctx, id);
    return true;
}

bool gguf_get_bool_key(const gguf_context* ctx, const char* key, bool* out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return false;
    *out = gguf_get_val_bool(ctx, id);
    return true;
}

bool gguf_get_str_key(const gguf_context* ctx, const char* key, std::string* out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return false;
    *out = gguf_get_val_str(ctx, id);
    return true;
}

}  // namespace vxg
