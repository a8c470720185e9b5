/*
 * Looks up GGUF metadata by name and checks the stored type before reading, because the gguf
 * accessors abort on a type mismatch. Each reader writes its output only once key and type have
 * both passed, so a caller can preset a default and ignore the result.
 */
#include "deepseek/dsv4_gguf_keys.h"

namespace vxg_dsv4 {

bool gguf_get_u32_key(const gguf_context* ctx, const char* key, int32_t* out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return false;
    // Each value is widened to 64 bits, then cut to its low 32, so an unsigned 4000000000 comes
    // out as -294967296.
    int64_t v = 0;
    switch (gguf_get_kv_type(ctx, id)) {
        case GGUF_TYPE_UINT8: v = gguf_get_val_u8(ctx, id); break;
        case GGUF_TYPE_INT8: v = gguf_get_val_i8(ctx, id); break;
        case GGUF_TYPE_UINT16: v = gguf_get_val_u16(ctx, id); break;
        case GGUF_TYPE_INT16: v = gguf_get_val_i16(ctx, id); break;
        case GGUF_TYPE_UINT32: v = gguf_get_val_u32(ctx, id); break;
        case GGUF_TYPE_INT32: v = gguf_get_val_i32(ctx, id); break;
        case GGUF_TYPE_UINT64: v = int64_t(gguf_get_val_u64(ctx, id)); break;
        case GGUF_TYPE_INT64: v = gguf_get_val_i64(ctx, id); break;
        default: return false;
    }
    *out = int32_t(uint32_t(uint64_t(v)));
    return true;
}

bool gguf_get_arr_i32(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return false;
    const gguf_type et = gguf_get_arr_type(ctx, id);
    // Both element types are four bytes wide, so one int32_t copy serves them and large unsigned
    // elements keep their bits.
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) return false;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    out.assign(data, data + n);
    return true;
}

bool gguf_get_arr_f32(const gguf_context* ctx, const char* key, std::vector<float>& out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return false;
    if (gguf_get_arr_type(ctx, id) != GGUF_TYPE_FLOAT32) return false;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = static_cast<const float*>(gguf_get_arr_data(ctx, id));
    out.assign(data, data + n);
    return true;
}

std::string dsv4_arch_key(const std::string& arch, const char* suffix) { return arch + "." + suffix; }

}  // namespace vxg_dsv4
