#include "media/minimax_h3/h3_video_conv.h"

#include <algorithm>
#include <limits>

#include "runtime/memory/span_math.h"
#include "runtime/memory/weight_types.h"

namespace vxg_h3 {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* v) { return ggml_reshape_4d(ctx, v, 1, 1, v->ne[0], 1); }

}  // namespace

KernelShape kernel_shape(const VXGH3Conv& c) {
    return {c.weight, c.kw, c.kh, 1, c.in_channels, c.out_channels, c.type};
}

KernelShape kernel_shape(const VXGH3Conv3d& c) {
    return {c.weight, c.kw, c.kh, c.kt, c.in_channels, c.out_channels, c.type};
}

std::string MapShape::norm(int32_t groups, const std::string& what) {
    if (groups < 1) return what + " has " + str(groups) + " groups.";
    // Groups beyond the channels are empty, and ggml walks every one of them.
    if (groups > c_) return what + " has " + str(groups) + " groups of " + str(c_) + " channels.";
    if (int64_t(groups) * t_ > std::numeric_limits<int32_t>::max())
        return what + " has " + str(groups) + " groups in each of " + str(t_) + " frames.";
    count(11);
    return {};
}

std::string MapShape::conv(const KernelShape& k, int before, int after, int s, int t, const std::string& what) {
    if (!k.weight) return what + " is missing.";
    if (k.kw < 1 || k.kh < 1 || k.kt < 1 || k.in < 1 || k.out < 1) return what + " kernel is empty.";
    if (!vxg::weight_type_for_product(k.type))
        return what + " kernel type " + str(k.type) + " is not one ggml multiplies.";
    // ggml makes no tensor of a partial block, and the frame kernels start at whole blocks.
    if (vxg::checked_row_size(k.type, k.kw) == 0)
        return what + " kernel rows of " + str(k.kw) + " values are not whole blocks of type " + str(k.type) + ".";
    if (k.in != c_) return what + " takes " + str(k.in) + " channels, given " + str(c_) + ".";
    int64_t values = 0;
    if (!vxg::checked_product({k.kw, k.kh, k.in, k.out, k.kt}, values))
        return what + " kernel of " + str(k.kw) + " x " + str(k.kh) + " x " + str(k.kt) + " taps over " + str(k.in) +
               " x " + str(k.out) + " channels is past 64 bits.";
    if (s < 1 || t < 0) return what + " has a bad stride.";
    // A reflect pad mirrors the values next to the edge, so it needs more than it adds.
    const int reach = before > after ? before : after;
    if (reach > 0 && (w_ <= reach || h_ <= reach))
        return what + " pads a " + str(w_) + " x " + str(h_) + " map by reflection.";
    const int64_t w = w_ + before + after, h = h_ + before + after;
    if (w < k.kw || h < k.kh) return what + " kernel is larger than its " + str(w) + " x " + str(h) + " input.";
    const int64_t ow = (w - k.kw) / s + 1, oh = (h - k.kh) / s + 1, ot = t == 0 ? 1 : (t_ - 1) / t + 1;
    // The padded frames, their columns of kw x kh x in values per output pixel, the output.
    if (!vxg::tensor_extents_fit({w, h, c_, t_ + k.kt - 1}, 4) ||
        !vxg::tensor_extents_fit({k.kw, k.kh, k.in, ow, oh, ot}, 4) || !vxg::tensor_extents_fit({ow, oh, k.out, ot}, 4))
        return what + " over a " + str(w) + " x " + str(h) + " x " + str(c_) + " x " + str(t_) +
               " map makes too many values.";
    w_ = ow, h_ = oh, c_ = k.out, t_ = ot;
    // Padding, the frame pad and the bias make at most 18 tensors; each temporal tap a kernel,
    // at most 10 of its product and the concatenation that pads the frames before it.
    const size_t taps = size_t(std::min<int64_t>(k.kt, int64_t(1) << 32));
    count(12 * taps + 18);
    return {};
}

std::string MapShape::shortcut(const KernelShape& k, const MapShape& in, const std::string& what) {
    count(1);
    if (!k.weight) {
        if (in.c_ != c_) return what + " adds " + str(in.c_) + " channels to " + str(c_) + ".";
        return sum(in, what);
    }
    MapShape s = in;
    std::string p = s.conv(k, 0, 0, 1, 1, what);
    if (!p.empty()) return p;
    if (k.kw != 1 || k.kh != 1) return what + " kernel is not 1 x 1.";
    if (s.c_ != c_) return what + " makes " + str(s.c_) + " channels, expected " + str(c_) + ".";
    count(s.tensors_ - in.tensors_);
    return sum(s, what);
}

std::string MapShape::sum(const MapShape& s, const std::string& what) const {
    // Kernels other than 3 x 3 around a pad of one change the map the shortcut meets.
    if (s.w_ != w_ || s.h_ != h_)
        return what + " adds a " + str(s.w_) + " x " + str(s.h_) + " map to " + str(w_) + " x " + str(h_) + ".";
    return {};
}

std::string MapShape::graph(size_t node_budget) const {
    // The input and the output's view, copy and tensor come on top.
    const size_t need = (tensors_ + 4) * ggml_tensor_overhead() + ggml_graph_overhead_custom(node_budget, false);
    if (need > kContextBytes) return "graph alloc failed.";
    return {};
}

std::string MapShape::keep(int32_t q) const {
    if (q < 1 || q > c_) return ": " + str(q) + " output channels of " + str(c_) + ".";
    return {};
}

ggml_tensor* conv2d_apply(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int s) {
    const int64_t K = kernel->ne[0] * kernel->ne[1] * kernel->ne[2], O = kernel->ne[3];
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    // F32 columns keep the activations' precision, and the kernel stays the product's
    // first operand so that it may be of any type ggml multiplies.
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s, s, 0, 0, 1, 1, true, GGML_TYPE_F32);
    const int64_t W = cols->ne[1], H = cols->ne[2], N = cols->ne[3];
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, K, O), ggml_reshape_2d(ctx, cols, K, W * H * N));
    y = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, O, W, H, N), 2, 0, 1, 3));
    return bias ? ggml_add(ctx, y, per_channel(ctx, bias)) : y;
}

ggml_tensor* norm_silu(H3Call& call, ggml_tensor* x, int32_t groups, float eps, const float* scale,
                       const float* shift) {
    ggml_context* ctx = call.ctx();
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    // groups x T groups over the frames laid end to end keep every group within a frame.
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, W, H, C * T, 1), int(groups * T), eps);
    x = ggml_reshape_4d(ctx, x, W, H, C, T);
    if (scale) x = ggml_mul(ctx, x, per_channel(ctx, call.vector(scale, C)));
    if (shift) x = ggml_add(ctx, x, per_channel(ctx, call.vector(shift, C)));
    return ggml_silu(ctx, x);
}

}  // namespace vxg_h3
