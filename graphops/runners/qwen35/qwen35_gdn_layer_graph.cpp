/*
 * Builds the graph from a layer's projections to its gated output, carrying two states from call
 * to call. The kept convolution steps go in front of the new tokens, the convolved channels are
 * cut into query, key and value heads, and one operator returns outputs and new delta state
 * together. The size check has to pass before the build, which multiplies the dimensions
 * unchecked.
 */
#include "runners/qwen35/qwen35_gdn_layer_graph.h"

#include <cstdint>

#include "runners/shared/hybrid_graph.h"
#include "runtime/memory/span_math.h"
#include "runtime/ops/ssm_conv.h"

namespace vxg_q35gdn {

namespace {
constexpr size_t kF = sizeof(float);
}

// Each test guards the arithmetic after it: keys + values is summed only once it is known to fit,
// and so is C - 1 + N. The factor 4 is the size of a float.
bool gdn_layer_sizes_fit(const GdnLayerDims& d) {
    int64_t keys = 0, values = 0, bytes = 0;
    if (d.N < 1 || d.C < 1 || !vxg::checked_product({2, d.Hk, d.D}, keys) ||
        !vxg::checked_product({d.Hv, d.D}, values) || keys > INT64_MAX - values)
        return false;
    const int64_t channels = keys + values;
    return d.C - 1 <= INT64_MAX - d.N && vxg::checked_product({4, d.C - 1 + d.N, channels}, bytes) &&
           vxg::checked_product({4, d.C, channels}, bytes) && vxg::checked_product({4, d.D, d.D, d.Hv}, bytes) &&
           vxg::checked_product({4, values, d.N}, bytes);
}

bool build_gdn_layer(ggml_context* ctx, const GdnLayerInputs& in, const GdnLayerDims& d, GdnLayerResult& out) {
    const int64_t N = d.N, D = d.D, cc = d.conv_channels(), kw = d.key_width(), vw = d.value_width();
    ggml_tensor* steps = ggml_concat(ctx, in.conv_state, ggml_cont(ctx, ggml_transpose(ctx, in.qkv)), 0);
    ggml_tensor* conv = vxg::ssm_conv_any(ctx, ggml_reshape_3d(ctx, steps, d.C - 1 + N, cc, 1), in.conv_w);
    if (!conv) return false;
    ggml_tensor* y = ggml_reshape_2d(ctx, ggml_silu(ctx, conv), cc, N);
    // The last C - 1 steps seed the next call: with C = 4 and N = 2 these are steps 2 to 4 of 0 to
    // 4, step 2 still coming from the old state.
    out.conv_state = ggml_view_2d(ctx, steps, d.C - 1, cc, steps->nb[1], size_t(N) * kF);

    auto heads = [&](int64_t first, int64_t n) {
        return ggml_cont(ctx, ggml_view_3d(ctx, y, D, n, N, size_t(D) * kF, y->nb[1], size_t(first) * kF));
    };
    // The operator broadcasts key heads over value heads as value head j -> key head j mod Hk.
    ggml_tensor* q = vxg::build_gdn_l2_norm(ctx, heads(0, d.Hk), d.eps);
    ggml_tensor* k = vxg::build_gdn_l2_norm(ctx, heads(kw, d.Hk), d.eps);
    ggml_tensor* v = heads(2 * kw, d.Hv);
    ggml_tensor* beta = ggml_reshape_4d(ctx, ggml_sigmoid(ctx, ggml_cont(ctx, in.beta)), 1, d.Hv, N, 1);
    ggml_tensor* g = ggml_mul(ctx, ggml_softplus(ctx, ggml_add(ctx, ggml_cont(ctx, in.alpha), in.dt_bias)), in.A);
    g = ggml_reshape_4d(ctx, g, 1, d.Hv, N, 1);
    ggml_tensor* r = ggml_gated_delta_net(ctx, ggml_reshape_4d(ctx, q, D, d.Hk, N, 1),
                                          ggml_reshape_4d(ctx, k, D, d.Hk, N, 1),
                                          ggml_reshape_4d(ctx, v, D, d.Hv, N, 1), g, beta,
                                          ggml_reshape_4d(ctx, in.delta_state, D, D, d.Hv, 1), 1);
    if (!r) return false;
    // The result holds vw * N output floats, then the states: with D = 8, Hv = 2 and N = 3 they
    // start at float 48.
    out.delta_state = ggml_view_3d(ctx, r, D, D, d.Hv, size_t(D) * kF, size_t(D * D) * kF, size_t(vw * N) * kF);

    ggml_tensor* o = ggml_reshape_3d(ctx, ggml_view_1d(ctx, r, vw * N, 0), D, d.Hv, N);
    o = ggml_mul(ctx, ggml_rms_norm(ctx, o, d.eps), in.ssm_norm);
    o = ggml_mul(ctx, o, ggml_silu(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, in.z), D, d.Hv, N)));
    out.out = ggml_reshape_2d(ctx, o, vw, N);
    return true;
}

}  // namespace vxg_q35gdn
