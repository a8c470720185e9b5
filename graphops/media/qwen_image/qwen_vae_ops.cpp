/*
 * Turns op records into ggml graph nodes, one record per call to apply; building only describes
 * the work, and the caller computes the finished graph later. apply picks a builder by op kind,
 * and the builders bind the weights they need from the descriptor's table through the shared
 * LayerCall. A failed check goes through refuse, which records the message and yields null, so the
 * caller stops at the first null and reads error(). Extents are checked before the nodes that
 * would overflow on them are created.
 */
#include "media/qwen_image/qwen_vae_ops.h"

#include <cmath>

#include "media/qwen_image/conv2d_graph.h"
#include "media/qwen_image/qwen_vae_resample.h"
#include "runtime/memory/span_math.h"

namespace vxg {

// A null table counts as zero weights, so weight() rejects each index before it touches the
// pointer.
VaeOpBuilder::VaeOpBuilder(LayerCall& call, const VXGgmlQwenVaeRunDesc& d, bool fast, int64_t im2col_budget)
    : call_(call),
      ctx_(call.ctx()),
      weights_(d.weights),
      weight_count_(d.weights ? d.weight_count : 0),
      fast_(fast),
      budget_(im2col_budget) {}

// Keeps the pointer and not a copy, so the message must outlive the builder; the callers here pass
// string literals.
ggml_tensor* VaeOpBuilder::refuse(const char* message) {
    error_ = message;
    return nullptr;
}

ggml_tensor* VaeOpBuilder::weight(int32_t index, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    if (index < 0 || index >= weight_count_ || !tensor_extents_fit({ne0, ne1, ne2, ne3}, 4)) return nullptr;
    const VXGgmlQwenVaeWeight& w = weights_[index];
    ggml_tensor* t = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    // The size must match exactly: a 3 x 3 x 8 x 16 F32 kernel needs 4608 bytes, and neither a
    // shorter nor a longer entry is taken.
    if (!w.data || w.bytes != ggml_nbytes(t)) return nullptr;
    bind_host_tensor(call_.bc, t, w.data, size_t(w.bytes), true, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return t;
}

ggml_tensor* VaeOpBuilder::conv(const VXGgmlQwenVaeOp& op, ggml_tensor* x) {
    const int32_t out_c = op.p[0], in_c = op.p[1], kh = op.p[2], kw = op.p[3], sy = op.p[4], sx = op.p[5];
    const int32_t top = op.p[6], bottom = op.p[7], left = op.p[8], right = op.p[9];
    if (out_c < 1 || in_c < 1 || kh < 1 || kw < 1 || sy < 1 || sx < 1 || top < 0 || bottom < 0 || left < 0 ||
        right < 0)
        return refuse("QwenVaeRun: invalid conv geometry.");
    if (in_c != x->ne[2]) return refuse("QwenVaeRun: conv in channels differ from its input's.");
    const int64_t ow = conv_out_extent(x->ne[0], left, right, kw, sx);
    const int64_t oh = conv_out_extent(x->ne[1], top, bottom, kh, sy);
    if (ow < 1 || oh < 1) return refuse("QwenVaeRun: invalid conv geometry.");
    if (!tensor_extents_fit({ow, oh, out_c}, 4)) return refuse("QwenVaeRun: conv output is too large.");
    ggml_tensor* kernel = weight(op.weight_a, kw, kh, in_c, out_c);
    if (!kernel) return refuse("QwenVaeRun: bad conv weight.");
    int pad_x = left, pad_y = top;
    // The convolution calls take one pad per axis, applied to both sides. End-only pads therefore
    // become explicit zeros on the input and the convolution runs with pad 0. One uneven axis
    // sends both through here, so left = right = 1 with top 0, bottom 1 is refused.
    if (left != right || top != bottom) {
        if (left != 0 || top != 0) return refuse("QwenVaeRun: unsupported asymmetric pad.");
        if (!tensor_extents_fit({x->ne[0] + right, x->ne[1] + bottom, in_c}, 4))
            return refuse("QwenVaeRun: conv output is too large.");
        x = ggml_pad(ctx_, x, right, bottom, 0, 0);
        pad_x = pad_y = 0;
    }
    // The im2col buffer: one column of in x kh x kw values per output pixel.
    int64_t columns = 0;
    // For 8 channels, a 3 x 3 kernel and a 6 x 5 output this is 8 x 9 x 30 x 4 = 8640 bytes. A
    // product that overflows counts as over budget and goes direct.
    const bool im2col = !fast_ && checked_product({in_c, kh, kw, ow, oh, 4}, columns) && columns <= budget_;
    ggml_tensor* y = !im2col
                         ? ggml_conv_2d_direct(ctx_, kernel, x, sx, sy, pad_x, pad_y, 1, 1)
                         : vae_conv_2d_f32(ctx_, kernel, x, sx, sy, pad_x, pad_y);
    mark_direct_conv(y);
    if (op.weight_b >= 0) {
        ggml_tensor* bias = weight(op.weight_b, out_c);
        if (!bias) return refuse("QwenVaeRun: bad conv bias.");
        // As [1, 1, O, 1] the bias broadcasts one value over each output channel's plane.
        y = ggml_add(ctx_, y, ggml_reshape_4d(ctx_, bias, 1, 1, out_c, 1));
    }
    return y;
}

ggml_tensor* VaeOpBuilder::rms_norm(const VXGgmlQwenVaeOp& op, ggml_tensor* x) {
    const int64_t w = x->ne[0], h = x->ne[1], c = x->ne[2];
    ggml_tensor* gamma = weight(op.weight_a, c);
    if (!gamma) return refuse("QwenVaeRun: bad norm gamma.");
    // ggml normalizes along the first axis, so channels move there; gamma then scales each row of
    // C values.
    ggml_tensor* rows = ggml_cont(ctx_, ggml_transpose(ctx_, ggml_reshape_2d(ctx_, x, w * h, c)));  // [C, W H]
    // The mean of squares plus 1e-12 / C equals (sum + 1e-12) / C, which keeps an all-zero
    // position from dividing by zero.
    ggml_tensor* y = ggml_mul(ctx_, ggml_rms_norm(ctx_, rows, 1e-12f / float(c)), gamma);
    return ggml_reshape_3d(ctx_, ggml_cont(ctx_, ggml_transpose(ctx_, y)), w, h, c);
}

ggml_tensor* VaeOpBuilder::attention(const VXGgmlQwenVaeOp& op, ggml_tensor* x) {
    const int64_t c = op.p[0], n = x->ne[0] * x->ne[1];
    if (c < 1 || x->ne[2] != 3 * c) return refuse("QwenVaeRun: attn qkv shape.");
    // One graph, no blocking: the scores hold every pair of positions.
    if (!tensor_extents_fit({n, n}, 4)) return refuse("QwenVaeRun: attn over W x H positions is too large.");
    ggml_tensor* flat = ggml_reshape_2d(ctx_, x, n, 3 * c);
    // x stacks query, key and value as three blocks of C channels, so a block starts at row 0, C
    // or 2C.
    auto rows = [&](int64_t first) { return ggml_view_2d(ctx_, flat, n, c, flat->nb[1], size_t(first) * flat->nb[1]); };
    ggml_tensor* q = ggml_cont(ctx_, ggml_transpose(ctx_, rows(0)));  // [C, N]
    ggml_tensor* k = ggml_cont(ctx_, ggml_transpose(ctx_, rows(c)));
    // Each row of the scores holds one query against all N keys, and the softmax runs along the
    // keys.
    ggml_tensor* p = ggml_soft_max_ext(ctx_, ggml_mul_mat(ctx_, k, q), nullptr, 1.0f / std::sqrt(float(c)), 0.0f);
    ggml_tensor* r = ggml_mul_mat(ctx_, p, rows(2 * c));  // [N, C]
    return ggml_reshape_3d(ctx_, r, x->ne[0], x->ne[1], c);
}

ggml_tensor* VaeOpBuilder::apply(const VXGgmlQwenVaeOp& op, ggml_tensor* x, ggml_tensor* const slots[8]) {
    switch (op.kind) {
        case VXG_QWEN_VAE_CONV: return conv(op, x);
        case VXG_QWEN_VAE_RMS_NORM: return rms_norm(op, x);
        case VXG_QWEN_VAE_SILU: return ggml_silu(ctx_, x);
        case VXG_QWEN_VAE_UPSCALE2:
            if (!tensor_extents_fit({2, x->ne[0], 2, x->ne[1], x->ne[2], x->ne[3]}, 4))
                return refuse("QwenVaeRun: upscale output is too large.");
            return ggml_upscale(ctx_, x, 2, GGML_SCALE_MODE_NEAREST);
        // No node is added: both slots then name the same tensor.
        case VXG_QWEN_VAE_COPY: return x;
        case VXG_QWEN_VAE_ADD: {
            if (op.aux < 0 || op.aux > 7 || !slots[op.aux]) return refuse("QwenVaeRun: bad add slot.");
            // The slot may be smaller than x if it broadcasts to it; the sum keeps the shape of x.
            if (!ggml_can_repeat(slots[op.aux], x)) return refuse("QwenVaeRun: add operands differ in shape.");
            return ggml_add(ctx_, x, slots[op.aux]);
        }
        case VXG_QWEN_VAE_ATTENTION: return attention(op, x);
        case VXG_QWEN_VAE_AVERAGE_DOWN:
            // The record holds O in p[0], t in p[2] and r in p[3], while the helpers take r, t, O.
            if (!vae_average_down_ok(x, op.p[3], op.p[2], op.p[0]))
                return refuse("QwenVaeRun: invalid average-down shape.");
            return vae_average_down(ctx_, x, op.p[3], op.p[2], op.p[0]);
        case VXG_QWEN_VAE_DUPLICATE_UP:
            if (!vae_duplicate_up_ok(x, op.p[3], op.p[2], op.p[0]))
                return refuse("QwenVaeRun: invalid duplicate-up shape.");
            return vae_duplicate_up(ctx_, x, op.p[3], op.p[2], op.p[0]);
        default: return refuse("QwenVaeRun: unknown op kind.");
    }
}

}  // namespace vxg
