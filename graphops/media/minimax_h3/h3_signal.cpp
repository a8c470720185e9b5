/*
 * Checks a chain of one-dimensional signal steps and builds their ggml graphs. SignalShape carries
 * the running length, channel count and node allowance: each step tests its record against them,
 * returns an empty string or a message, and updates them only on success. The apply functions
 * build the same steps from the same records without checking again, so the shape pass has to come
 * first and in the same order. Signals are [length, channels] throughout, and the length
 * arithmetic of both halves must agree.
 */
#include "media/minimax_h3/h3_signal.h"

#include <limits>

#include "runtime/memory/span_math.h"

namespace vxg_h3 {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

// The bias is reshaped to [1, C] so that ggml repeats each value along the length. A null bias
// leaves y as it is.
ggml_tensor* with_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
    return b ? ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])) : y;
}

// Per-channel correlation of x [L, C] with filter [K].
ggml_tensor* filter(ggml_context* ctx, ggml_tensor* f, ggml_tensor* x, int stride, int padding) {
    // Channels are moved to the batch axis, so one single-channel kernel runs over each of them
    // separately.
    ggml_tensor* y = ggml_conv_1d(ctx, ggml_reshape_3d(ctx, f, f->ne[0], 1, 1),
                                  ggml_reshape_3d(ctx, x, x->ne[0], 1, x->ne[1]), stride, padding, 1);
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[2]);
}

}  // namespace

std::string SignalShape::kernel(const VXGH3Conv1d& c, const std::string& what) const {
    if (!c.weight) return what + " is missing.";
    if (c.type != GGML_TYPE_F32 && c.type != GGML_TYPE_F16)
        return what + " kernel type " + str(c.type) + " is not F16 or F32.";
    // Extents are known to be positive before their product is tested below.
    if (c.k < 1 || c.dim1 < 1 || c.dim2 < 1) return what + " kernel is empty.";
    if (!vxg::tensor_extents_fit({c.k, c.dim1, c.dim2}, 4))
        return what + " kernel of " + str(c.k) + " x " + str(c.dim1) + " x " + str(c.dim2) + " values is too large.";
    return {};
}

// The signal [length, channels] a step leaves, and any buffer of values that many times wider.
std::string signal_fits(int64_t length, int64_t channels, int64_t wider, const std::string& what) {
    // Passing 1 for wider tests the signal itself.
    if (!vxg::tensor_extents_fit({length, channels, wider}, 4))
        return what + " makes " + str(length) + " x " + str(channels) + " values, too many.";
    return {};
}

std::string SignalShape::conv(const VXGH3Conv1d& c, const std::string& what) {
    std::string p = kernel(c, what);
    if (!p.empty()) return p;
    // The kernel is [k, in, out] here. A transposed one swaps the last two, which is why up()
    // compares dim2 instead.
    if (c.dim1 != channels_) return what + " takes " + str(c.dim1) + " channels, given " + str(channels_) + ".";
    if (c.bias && c.bias_len != c.dim2) return what + " bias has " + str(c.bias_len) + " values.";
    // ggml sizes the output with twice the padding in 32 bits.
    if (c.stride < 1 || c.dilation < 1 || c.padding < 0 || c.padding > std::numeric_limits<int32_t>::max() / 2)
        return what + " has a bad stride, padding or dilation.";
    // The kernel's reach counted without overflow: a longer one fits no input.
    int64_t reach = 0;
    const int64_t padded = length_ + 2 * int64_t(c.padding);
    // The kernel spans reach + 1 values: k 3 with dilation 2 reaches 4 and needs 5, so a padded
    // length of 4 is refused.
    if (__builtin_mul_overflow(int64_t(c.dilation), c.k - 1, &reach) || reach > padded - 1)
        return what + " is longer than its input of " + str(length_) + ".";
    // Length 10, k 3, padding 1, stride 2 and dilation 1 give padded 12 and reach 2, so 9 / 2 + 1
    // = 5 steps.
    const int64_t length = (padded - reach - 1) / c.stride + 1;
    // ggml unfolds k x in channels values for every output step.
    p = signal_fits(length, c.dim2, 1, what);
    if (p.empty()) p = signal_fits(length, c.k, c.dim1, what);
    if (!p.empty()) return p;
    length_ = length, channels_ = c.dim2;
    nodes_ += 8;
    return {};
}

std::string SignalShape::up(const VXGH3Conv1d& c, int32_t stride, const std::string& what) {
    std::string p = kernel(c, what);
    if (!p.empty()) return p;
    if (c.dim2 != channels_) return what + " takes " + str(c.dim2) + " channels, given " + str(channels_) + ".";
    if (c.bias && c.bias_len != c.dim1) return what + " bias has " + str(c.bias_len) + " values.";
    if (stride < 1) return what + " stride " + str(stride) + " is below 1.";
    // up1d_apply derives the same cut. For k 4 and stride 2 it is 1, and a difference of 1 or less
    // cuts nothing.
    const int64_t cut = c.k - stride > 1 ? (c.k - stride) / 2 : 0;
    vxg::SpanSum length;
    length.add_product(length_ - 1, stride).add(c.k);
    // The uncut length is tested, because that tensor exists before the trim. Length 10, stride 2
    // and k 4 make 18 + 4 = 22 values, and 20 after the cut.
    p = signal_fits(length.value(), c.dim1, 1, what);
    if (!p.empty()) return p;
    length_ = length.value() - 2 * cut, channels_ = c.dim1;
    nodes_ += 8;
    return {};
}

// Length and channels stay as they are, since act1d_apply doubles the rate and then halves it
// again.
std::string SignalShape::act(const VXGH3Act1d& a, const std::string& what) {
    if (!a.alpha || !a.beta || !a.up_filter || !a.down_filter) return what + " is missing.";
    if (a.channels != channels_) return what + " has " + str(a.channels) + " channels, given " + str(channels_) + ".";
    // With a single tap the pad K / 2 - 1 in act1d_apply would be negative and its offsets would
    // no longer match the tensors.
    if (a.taps < 2) return what + " has " + str(a.taps) + " taps.";
    // At twice the rate over the padded signal, each filter unfolding taps values a step.
    std::string p = signal_fits(2 * length_ + 3 * int64_t(a.taps), channels_, a.taps, what);
    if (!p.empty()) return p;
    // The part that grows with taps follows the concatenations of the two edge pads: for 6 taps
    // they are 4 and 5.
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
    // ggml's transposed convolution accepts no padding, so the surplus is cut from both ends
    // afterwards. The view is made contiguous before the bias is added.
    if (k - stride > 1) {
        const int64_t cut = (k - stride) / 2;
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, y->ne[0] - 2 * cut, y->ne[1], y->nb[1], size_t(cut) * y->nb[0]));
    }
    return with_bias(ctx, y, c.bias);
}

// Computes x + sin(alpha * x)^2 / beta per channel. Both parameters are used as given, with no
// exponential applied, and beta must not be zero.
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
    // Joining on the new axis of size 1 places each zero beside its value in memory, so a b
    // becomes a 0 b 0 once flattened.
    x = ggml_reshape_2d(ctx, ggml_concat(ctx, col, ggml_scale(ctx, col, 0.0f), 0), 2 * Lp, C);
    ggml_tensor* u = filter(ctx, up_f, x, 1, K - 1);
    const int64_t A = 2 * Lp + K - 2;
    // Drops the filter's run-in and the padded edges, leaving n at twice the input length. For K
    // 12 and length L: p is 5, A is 2L + 30, c0 is 15, and n = 2L + 30 - 10 - 15 - 5 = 2L.
    const int64_t c0 = 2 * p + (K - 2) / 2, n = A - 2 * p - c0 - (K - 1) / 2;
    // The factor 2 makes up for the inserted zeros, which halve the signal's mean level.
    u = ggml_scale(ctx, ggml_cont(ctx, ggml_view_2d(ctx, u, n, C, u->nb[1], size_t(c0) * u->nb[0])), 2.0f);
    u = snake_apply(ctx, u, alpha, beta);
    // The two pads add up to K - 1 for even and odd K alike, so the stride-2 filter returns (2L -
    // 1) / 2 + 1 = L values.
    u = h3_replicate_pad_1d(ctx, u, K % 2 == 0 ? K / 2 - 1 : K / 2, K / 2);
    return filter(ctx, down_f, ggml_cont(ctx, u), 2, 0);
}

}  // namespace vxg_h3
