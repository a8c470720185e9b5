#include "media/minimax_h3/h3_signal.h"

#include <limits>

namespace vxg_h3 {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

ggml_tensor* with_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
    return b ? ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])) : y;
}

// Per-channel correlation of x [L, C] with filter [K].
ggml_tensor* filter(ggml_context* ctx, ggml_tensor* f, ggml_tensor* x, int stride, int padding) {
    ggml_tensor* y = ggml_conv_1d(ctx, ggml_reshape_3d(ctx, f, f->ne[0], 1, 1),
                                  ggml_reshape_3d(ctx, x, x->ne[0], 1, x->ne[1]), stride, padding, 1);
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[2]);
}

}  // namespace

std::string SignalShape::kernel(const VXGH3Conv1d& c, const std::string& what) const {
    if (!c.weight) return what + " is missing.";
    if (c.type != GGML_TYPE_F32 && c.type != GGML_TYPE_F16)
        return what + " kernel type " + str(c.type) + " is not F16 or F32.";
    if (c.k < 1 || c.dim1 < 1 || c.dim2 < 1) return what + " kernel is empty.";
    return {};
}

std::string SignalShape::conv(const VXGH3Conv1d& c, const std::string& what) {
    std::string p = kernel(c, what);
    if (!p.empty()) return p;
    if (c.dim1 != channels_) return what + " takes " + str(c.dim1) + " channels, given " + str(channels_) + ".";
    if (c.bias && c.bias_len != c.dim2) return what + " bias has " + str(c.bias_len) + " values.";
    // ggml sizes the output with twice the padding in 32 bits.
    if (c.stride < 1 || c.dilation < 1 || c.padding < 0 || c.padding > std::numeric_limits<int32_t>::max() / 2)
        return what + " has a bad stride, padding or dilation.";
    const int64_t span = length_ + 2 * int64_t(c.padding) - int64_t(c.dilation) * (c.k - 1) - 1;
    if (span < 0) return what + " is longer than its input of " + str(length_) + ".";
    length_ = span / c.stride + 1, channels_ = c.dim2;
    nodes_ += 8;
    return {};
}

std::string SignalShape::up(const VXGH3Conv1d& c, int32_t stride, const std::string& what) {
    std::string p = kernel(c, what);
    if (!p.empty()) return p;
    if (c.dim2 != channels_) return what + " takes " + str(c.dim2) + " channels, given " + str(channels_) + ".";
    if (c.bias && c.bias_len != c.dim1) return what + " bias has " + str(c.bias_len) + " values.";
    if (stride < 1) return what + " stride " + str(stride) + " is below 1.";
    const int64_t cut = c.k - stride > 1 ? (c.k - stride) / 2 : 0;
    length_ = (length_ - 1) * stride + c.k - 2 * cut, channels_ = c.dim1;
    nodes_ += 8;
    return {};
}

std::string SignalShape::act(const VXGH3Act1d& a, const std::string& what) {
    if (!a.alpha || !a.beta || !a.up_filter || !a.down_filter) return what + " is missing.";
    if (a.channels != channels_) return what + " has " + str(a.channels) + " channels, given " + str(channels_) + ".";
    if (a.taps < 2) return what + " has " + str(a.taps) + " taps.";
    nodes_ += 2 * size_t(a.taps) + 32;
    return {};
}

std::string SignalShape::snake(const VXGH3Snake1d& s, const std::string& what) {
    if (!s.alpha || !s.beta) return what + " is missing.";
    if (s.channels != channels_) return what + " has " + str(s.channels) + " channels, given " + str(channels_) + ".";
    nodes_ += 8;
    return {};
}

ggml_tensor* conv1d_apply(H3Call& call, const VXGH3Conv1d& rec, ggml_tensor* x) {
    ggml_context* ctx = call.ctx();
    const Conv1d c = call.conv1d(rec);
    ggml_tensor* y = ggml_conv_1d(ctx, c.weight, x, c.stride, c.padding, c.dilation);
    return with_bias(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]), c.bias);
}

ggml_tensor* up1d_apply(H3Call& call, const VXGH3Conv1d& rec, int32_t stride, ggml_tensor* x) {
    ggml_context* ctx = call.ctx();
    const Conv1d c = call.conv1d(rec);
    ggml_tensor* y = ggml_conv_transpose_1d(ctx, c.weight, x, stride, 0, 1);
    const int64_t k = rec.k;
    if (k - stride > 1) {
        const int64_t cut = (k - stride) / 2;
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, y->ne[0] - 2 * cut, y->ne[1], y->nb[1], size_t(cut) * y->nb[0]));
    }
    return with_bias(ctx, y, c.bias);
}

ggml_tensor* snake_apply(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta) {
    const int64_t C = x->ne[1];
    ggml_tensor* s = ggml_sin(ctx, ggml_mul(ctx, x, ggml_reshape_2d(ctx, alpha, 1, C)));
    return ggml_add(ctx, x, ggml_div(ctx, ggml_sqr(ctx, s), ggml_reshape_2d(ctx, beta, 1, C)));
}

ggml_tensor* snake_apply(H3Call& call, const VXGH3Snake1d& s, ggml_tensor* x) {
    const Snake sn = call.snake(s);
    return snake_apply(call.ctx(), x, sn.alpha, sn.beta);
}

ggml_tensor* act1d_apply(H3Call& call, const VXGH3Act1d& a, ggml_tensor* x) {
    ggml_context* ctx = call.ctx();
    const int K = a.taps, p = K / 2 - 1;
    const int64_t C = x->ne[1];
    ggml_tensor* alpha = call.vector(a.alpha, C);
    ggml_tensor* beta = call.vector(a.beta, C);
    ggml_tensor* up_f = call.vector(a.up_filter, K);
    ggml_tensor* down_f = call.vector(a.down_filter, K);
    x = h3_replicate_pad_1d(ctx, x, p, p);
    const int64_t Lp = x->ne[0];
    // Zero insertion: each value followed by a zero.
    ggml_tensor* col = ggml_reshape_3d(ctx, ggml_cont(ctx, x), 1, Lp, C);
    x = ggml_reshape_2d(ctx, ggml_concat(ctx, col, ggml_scale(ctx, col, 0.0f), 0), 2 * Lp, C);
    ggml_tensor* u = filter(ctx, up_f, x, 1, K - 1);
    const int64_t A = 2 * Lp + K - 2;
    const int64_t c0 = 2 * p + (K - 2) / 2, n = A - 2 * p - c0 - (K - 1) / 2;
    u = ggml_scale(ctx, ggml_cont(ctx, ggml_view_2d(ctx, u, n, C, u->nb[1], size_t(c0) * u->nb[0])), 2.0f);
    u = snake_apply(ctx, u, alpha, beta);
    u = h3_replicate_pad_1d(ctx, u, K % 2 == 0 ? K / 2 - 1 : K / 2, K / 2);
    return filter(ctx, down_f, ggml_cont(ctx, u), 2, 0);
}

}  // namespace vxg_h3
