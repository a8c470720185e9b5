// Attention of the MiniMax H3 graphs: flash attention with F16 keys and values where the
// backend runs it, else the explicit matrix-product form.
#include "graphops/minimax_h3.h"

#include <cstdlib>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/attention/flash_attn_guarded.h"

namespace {

// Read on every call, so the front-end can switch it between calls.
bool flash_disabled_by_env() {
    const char* v = std::getenv("VX_H3_NO_FLASH");
    return v && v[0] == '1';
}

ggml_tensor* heads_outer(ggml_context* ctx, ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

}  // namespace

extern "C" float h3_flash_v_scale(int n_keys) {
    if (n_keys <= 256) return 1.0f;
    float e = 1.0f;
    do {
        e *= 2.0f;
    } while (e * 256.0f < float(n_keys));
    return e;
}

extern "C" ggml_tensor* h3_attend(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                  ggml_tensor* v, int head_dim, int heads, int tokens, float scale, bool use_flash) {
    ggml_tensor* qh = heads_outer(ctx, q);  // [head_dim, tokens, heads]
    ggml_tensor* kh = heads_outer(ctx, k);
    ggml_tensor* vh = heads_outer(ctx, v);
    const int64_t width = int64_t(head_dim) * heads;
    if (use_flash && !flash_disabled_by_env()) {
        // Over many keys the F16 accumulation of the weighted values can overflow; V is
        // scaled down by a power of two (exact) and the result scaled back.
        const float e = h3_flash_v_scale(tokens);
        ggml_tensor* v16 = ggml_cast(ctx, e != 1.0f ? ggml_scale(ctx, vh, 1.0f / e) : vh, GGML_TYPE_F16);
        ggml_tensor* node =
            ggml_flash_attn_ext(ctx, qh, ggml_cast(ctx, kh, GGML_TYPE_F16), v16, nullptr, scale, 0.0f, 0.0f);
        if (node && (!backend || ggml_backend_supports_op(backend, node))) {
            ggml_prec_set_acc(node, GGML_PREC_F32);
            ggml_tensor* out = ggml_reshape_2d(ctx, ggml_cont(ctx, node), width, tokens);
            return e != 1.0f ? ggml_scale(ctx, out, e) : out;
        }
    }
    ggml_tensor* o = vxg_attention_explicit(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f, nullptr, 0);
    return ggml_reshape_2d(ctx, o, width, tokens);
}
