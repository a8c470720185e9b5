#include <cmath>

#include "glm/embedding/encoder.h"

namespace vxg_embeddings {

ggml_tensor* encoder::attention(ggml_context* gctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                int n, int r) const {
    const int64_t h = n_embd / n_head;
    q = ggml_permute(gctx, q, 0, 2, 1, 3);
    k = ggml_permute(gctx, k, 0, 2, 1, 3);
    v = ggml_permute(gctx, v, 0, 2, 1, 3);
    // Long sequences read K and V row by row many times; a contiguous copy pays off.
    if (on_cpu() && n >= 1024) {
        k = ggml_cont(gctx, k);
        v = ggml_cont(gctx, v);
    }
    const ggml_type kv_type = on_cpu() ? GGML_TYPE_F32 : GGML_TYPE_F16;
    ggml_tensor* kc = k->type == kv_type ? k : ggml_cast(gctx, k, kv_type);
    ggml_tensor* vc = v->type == kv_type ? v : ggml_cast(gctx, v, kv_type);
    const float scale = 1.0f / std::sqrt(static_cast<float>(h));

    ggml_tensor* fa = ggml_flash_attn_ext(gctx, q, kc, vc, mask, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(fa, GGML_PREC_F32);
    if (ggml_backend_supports_op(backend, fa)) return ggml_reshape_2d(gctx, fa, n_embd, int64_t(n) * r);

    // The plain form for backends without a flash kernel for this node.
    ggml_tensor* scores = ggml_mul_mat(gctx, k, q);
    ggml_tensor* mask32 = mask ? ggml_cast(gctx, mask, GGML_TYPE_F32) : nullptr;
    ggml_tensor* probs = ggml_soft_max_ext(gctx, scores, mask32, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(gctx, ggml_transpose(gctx, v));
    ggml_tensor* out = ggml_permute(gctx, ggml_mul_mat(gctx, vt, probs), 0, 2, 1, 3);
    return ggml_cont_2d(gctx, out, n_embd, int64_t(n) * r);
}

}  // namespace vxg_embeddings
