#include "runners/diffusion/diffusion_lm_head_graph.h"

namespace vxg_diffusion {

ggml_tensor* build_lm_head(ggml_context* ctx, ggml_tensor* x, const HeadGraph& h) {
    ggml_tensor* y = ggml_mul_mat(ctx, h.output, ggml_mul(ctx, ggml_rms_norm(ctx, x, h.eps), h.norm));
    if (h.softcap > 0.0f) y = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, y, 1.0f / h.softcap)), h.softcap);
    // Rows of the output keep their own n_vocab logits when the weight has more.
    if (h.n_vocab < y->ne[0]) y = ggml_cont(ctx, ggml_view_2d(ctx, y, h.n_vocab, y->ne[1], y->nb[1], 0));
    ggml_set_output(y);
    return y;
}

}  // namespace vxg_diffusion
