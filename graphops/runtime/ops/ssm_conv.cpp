/*
 * Builds graph nodes for a depthwise convolution, falling back to zero-padded channels that are
 * cut off the output again when the backend refuses the plain operator.
 */
#include "runtime/ops/ssm_conv.h"

#include "runtime/core/backend.h"

namespace vxg {

namespace {
bool forms_convolution(const ggml_tensor* x, const ggml_tensor* w) {
    return x && w && x->type == GGML_TYPE_F32 && w->type == GGML_TYPE_F32 && ggml_is_3d(x) && ggml_is_matrix(w) &&
           w->ne[0] >= 1 && x->ne[1] == w->ne[1] && x->ne[0] >= w->ne[0] - 1;
}

int64_t padded_channels(int64_t c) {
    // Rounds up: 200 becomes 256, while 256 stays.
    return (c + kSsmConvChannelQuantum - 1) / kSsmConvChannelQuantum * kSsmConvChannelQuantum;
}
}  // namespace

ggml_tensor* ssm_conv_padded(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
    if (!ctx || !forms_convolution(x, w)) return nullptr;
    const int64_t channels = x->ne[1];
    const int pad = static_cast<int>(padded_channels(channels) - channels);
    ggml_tensor* xc = ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
    ggml_tensor* wc = ggml_is_contiguous(w) ? w : ggml_cont(ctx, w);
    // Channels do not mix, so the zero ones leave the real outputs unchanged.
    ggml_tensor* y = ggml_ssm_conv(ctx, ggml_pad(ctx, xc, 0, pad, 0, 0), ggml_pad(ctx, wc, 0, pad, 0, 0));
    ggml_tensor* cut = ggml_view_3d(ctx, y, channels, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    // The view keeps the padded row stride, so it is copied to give callers a contiguous result.
    return ggml_cont(ctx, cut);
}

ggml_tensor* ssm_conv_any(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
    if (!ctx || !forms_convolution(x, w)) return nullptr;
    ggml_tensor* c = ggml_ssm_conv(ctx, x, w);
    // A multiple of 128 skips the backend query, as padding would add nothing.
    if (x->ne[1] == padded_channels(x->ne[1]) || backend_supports_op(c)) return c;
    return ssm_conv_padded(ctx, x, w);
}

}  // namespace vxg
