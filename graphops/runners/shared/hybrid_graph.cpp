/*
 * Appends attention, norm and routing nodes to the caller's context and computes nothing itself.
 * Values exist only once the caller has run the graph.
 */
#include "runners/shared/hybrid_graph.h"

#include <cmath>
#include <limits>

#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/backend.h"

namespace vxg {

ggml_tensor* flash_attn_ext_guarded(ggml_context* ctx, const char* tag, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, ggml_tensor* mask, float scale, float max_bias, float softcap,
                                    ggml_tensor* sinks, ggml_prec precision) {
    return vxg_flash_attn_ext_guarded(ctx, active_backend(), tag, q, k, v, mask, scale, max_bias, softcap, sinks,
                                      precision);
}

ggml_tensor* build_gdn_l2_norm(ggml_context* ctx, ggml_tensor* x, float eps) {
    const float n = float(x->ne[0]);
    // The RMS norm divides by sqrt((sum + eps) / n), so the scale takes the extra sqrt(n) out
    // again. For {3, 4} and eps 11, 3 becomes 3 / sqrt(36) = 0.5.
    return ggml_scale(ctx, ggml_rms_norm(ctx, x, eps / n), 1.0f / std::sqrt(n));
}

TopkMoeRouting build_topk_moe_routing(ggml_context* ctx, ggml_tensor* logits, int64_t n_expert, int64_t k,
                                      int64_t n_tokens, bool normalize) {
    TopkMoeRouting r;
    ggml_tensor* probs = ggml_soft_max(ctx, logits);
    // One-element rows let ggml_get_rows pick single probabilities per token by expert index.
    r.probs_3d = ggml_reshape_3d(ctx, probs, 1, n_expert, n_tokens);
    r.selected = ggml_top_k(ctx, probs, int(k));
    ggml_tensor* w = ggml_reshape_2d(ctx, ggml_get_rows(ctx, r.probs_3d, r.selected), k, n_tokens);
    if (normalize) {
        ggml_tensor* sum = ggml_sum_rows(ctx, w);
        // If every selected probability underflows to 0, the division gives 0 / 2^-14 = 0 instead
        // of NaN.
        sum = ggml_clamp(ctx, sum, 6.103515625e-5f, std::numeric_limits<float>::infinity());
        w = ggml_div(ctx, w, sum);
    }
    r.weights = w;
    r.weights_3d = ggml_reshape_3d(ctx, w, 1, k, n_tokens);
    return r;
}

}  // namespace vxg
