#include "runtime/graph/kv_window.h"

#include "runtime/core/env_settings.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {
bool kv_fattn_copy_allowed() {
    static const bool allowed = env_switch_default_on("VX_KV_FATTN_COPY");
    return allowed;
}

// Row size of the cache, or 0 when head_dim cannot form rows of that type or the cache
// tensor is smaller than the blocks it is said to hold.
size_t checked_row_size(const ggml_tensor* cache, int32_t head_dim, int32_t capacity, int32_t n_kv_heads,
                        ggml_type type) {
    // A view keeps the cache's element type, so the rows must be of that type.
    if (type != cache->type || ggml_type_size(type) == 0) return 0;
    if (head_dim % ggml_blck_size(type) != 0) return 0;
    const size_t r = ggml_row_size(type, head_dim);
    const unsigned __int128 need = static_cast<unsigned __int128>(r) * capacity * n_kv_heads;
    return need <= ggml_nbytes(cache) ? r : 0;
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* part) {
    if (part->type == GGML_TYPE_F32) return part;
    ggml_tensor* out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, part->ne[0], part->ne[1], part->ne[2]);
    return out ? ggml_cpy(ctx, part, out) : nullptr;
}
}  // namespace

bool kv_window_wants_copy(int backend_type, int32_t head_dim, int32_t capacity, int32_t s, int32_t n_rows,
                          ggml_type type, int32_t allow_copy) {
    return backend_type == kBackendCuda && allow_copy == 1 && kv_fattn_copy_allowed() && head_dim <= 256 &&
           head_dim % 64 == 0 && head_dim != 192 && n_rows % 256 == 0 && (n_rows < capacity || s > 0) &&
           type == GGML_TYPE_F16;
}

ggml_tensor* view_kv_cache_window(ggml_context* ctx, ggml_tensor* cache, int32_t head_dim, int32_t capacity,
                                  int32_t n_kv_heads, int32_t start, int32_t n_rows, ggml_type type,
                                  int32_t allow_copy, int32_t /*unused*/) {
    if (!ctx || !cache || head_dim < 1 || capacity < 1 || n_kv_heads < 1 || n_rows < 1) return nullptr;
    // More rows than the cache holds would read past each head's block.
    if (n_rows > capacity) return nullptr;
    const size_t r = checked_row_size(cache, head_dim, capacity, n_kv_heads, type);
    if (r == 0) return nullptr;
    int32_t s = start % capacity;
    if (s < 0) s += capacity;
    const size_t block = r * static_cast<size_t>(capacity);

    if (static_cast<int64_t>(s) + n_rows <= capacity) {
        ggml_tensor* v = ggml_view_3d(ctx, cache, head_dim, n_rows, n_kv_heads, r, block, r * static_cast<size_t>(s));
        if (!v) return nullptr;
        if (kv_window_wants_copy(g_backend_type.load(), head_dim, capacity, s, n_rows, type, allow_copy))
            return ggml_cont(ctx, v);
        return v;
    }
    const int32_t first = capacity - s;
    ggml_tensor* a = ggml_view_3d(ctx, cache, head_dim, first, n_kv_heads, r, block, r * static_cast<size_t>(s));
    ggml_tensor* b = ggml_view_3d(ctx, cache, head_dim, n_rows - first, n_kv_heads, r, block, 0);
    if (!a || !b) return nullptr;
    a = as_f32(ctx, a);
    b = as_f32(ctx, b);
    if (!a || !b) return nullptr;
    return ggml_concat(ctx, a, b, 1);
}

}  // namespace vxg
