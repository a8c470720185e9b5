// One F32 2-D convolution on caller memory: a small graph per call in a pooled context,
// nothing kept between calls.
#include "media/qwen_image/conv2d_entry.h"

#include "media/qwen_image/conv2d_graph.h"
#include "runners/shared/layer_call.h"
#include "runtime/conv/fast_conv_runner.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {

// 32 MiB (32 x 1024 x 1024) for the context of one call.
constexpr uint64_t kContextBytes = 33554432;

// Refusals run from cheap to costly: descriptor size, weight type, then shapes, and only then is a
// backend brought up. The output is written only after a successful compute, so a failed call
// leaves it alone.
int conv2d_f32(const VXGgmlConv2dDesc* d) {
    if (!d || d->size != int32_t(sizeof(VXGgmlConv2dDesc))) return fail("Conv2d: bad descriptor.");
    if (d->weight_type != GGML_TYPE_F32) return fail("Conv2dF32: requires F32 weights.");
    if (const char* e = conv2d_desc_error(*d)) return fail(e);
    if (!ensure_backend()) return 0;
    // The convolution takes one pad per axis, so it can do the padding itself only when both ends
    // agree.
    const bool symmetric = d->pad_left == d->pad_right && d->pad_top == d->pad_bottom;
    const bool fast = fast_conv_enabled();

    LayerCall call;
    if (!call.init(kContextBytes)) return fail("Conv2d: ctx alloc failed.");
    ggml_context* ctx = call.ctx();
    // ggml puts the fastest-running extent first, so the caller's data is laid out width, height,
    // channels, with a batch of 1.
    ggml_tensor* x = call.input(GGML_TYPE_F32, d->width, d->height, d->channels, 1);
    ggml_tensor* kernel = call.input(GGML_TYPE_F32, d->kw, d->kh, d->kernel_in_channels, d->out_channels);
    ggml_tensor* bias = d->bias ? call.input(GGML_TYPE_F32, d->out_channels) : nullptr;

    // Backends that convolve in half precision need the input inside F16 range.
    float scale = 1.0f;
    // The input is scanned for its peak on Vulkan only. The scale is a power of two: a peak of
    // 100000 gives 0.25 and is brought down to 25000.
    if (g_backend_type.load() == kBackendVulkan) scale = conv_input_scale(max_abs_value(d->input, ggml_nelements(x)));
    ggml_tensor* in = scale != 1.0f ? ggml_scale(ctx, x, scale) : x;
    int pad_x = d->pad_left, pad_y = d->pad_top;
    // Uneven pads are put on as zeros beforehand, and the convolution's own pads then drop to 0 so
    // nothing is padded twice. Width 8 with pads 0 and 1 becomes 9, and a 3-wide kernel at stride
    // 2 gives 4.
    if (!symmetric) {
        in = ggml_pad_ext(ctx, in, d->pad_left, d->pad_right, d->pad_top, d->pad_bottom, 0, 0, 0, 0);
        pad_x = pad_y = 0;
    }
    ggml_tensor* y = vae_conv_2d_f32(ctx, kernel, in, d->stride_x, d->stride_y, pad_x, pad_y);
    // The mark belongs on the convolution node, so it is set before y moves on to the rescaled or
    // biased result.
    mark_direct_conv(y);
    // Convolution is linear, so the inverse factor restores the result. It has to come before the
    // bias, which was never scaled.
    if (scale != 1.0f) y = ggml_scale(ctx, y, 1.0f / scale);
    // Shaped 1 x 1 x channels so that one bias value spreads over each output plane.
    if (bias) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, d->out_channels, 1));
    ggml_tensor* out = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], d->out_channels, 1);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 256, false);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, y, out));

    // The tensors get their memory here, so the uploads below cannot move above it.
    if (!call.allocate_own()) return fail("Conv2d: buffer alloc failed (im2col OOM?).");
    host_read_barrier();
    // Copies the full kernel size from the caller's memory; conv2d_desc_error has matched
    // weight_bytes to that size.
    ggml_backend_tensor_set(kernel, d->weight, 0, ggml_nbytes(kernel));
    ggml_backend_tensor_set(x, d->input, 0, ggml_nbytes(x));
    if (bias) ggml_backend_tensor_set(bias, d->bias, 0, ggml_nbytes(bias));
    if (compute_conv_graph(graph, fast, "qwen-vae-conv-f32") != GGML_STATUS_SUCCESS)
        return fail("Conv2d: graph compute failed.");
    call.download(out, d->output);
    return succeed();
}

}  // namespace

// Checks build on one another: extents and strides are known to be positive before the output size
// is computed, and that size is known to be at least 1 before the tensor sizes are tested. The
// messages are string literals, so callers need not free them.
const char* conv2d_desc_error(const VXGgmlConv2dDesc& d) {
    if (!d.input || !d.weight || !d.output) return "Conv2dF32: input, weight and output are required.";
    if (d.width < 1 || d.height < 1 || d.channels < 1 || d.kw < 1 || d.kh < 1 || d.kernel_in_channels < 1 ||
        d.out_channels < 1 || d.stride_x < 1 || d.stride_y < 1 || d.pad_left < 0 || d.pad_right < 0 ||
        d.pad_top < 0 || d.pad_bottom < 0)
        return "Conv2dF32: sizes and strides must be at least 1, pads at least 0.";
    if (d.kernel_in_channels != d.channels) return "Conv2dF32: kernel in channels differ from the input channels.";
    // For example width 8, pads 0 and 1, kernel 3, stride 2: (9 - 3) / 2 + 1 = 4.
    const int64_t ow = conv_out_extent(d.width, d.pad_left, d.pad_right, d.kw, d.stride_x);
    const int64_t oh = conv_out_extent(d.height, d.pad_top, d.pad_bottom, d.kh, d.stride_y);
    if (ow < 1 || oh < 1) return "Conv2dF32: the kernel is larger than the padded input.";
    // The tensors of the graph: kernel, input, the zero-padded input, im2col columns, output.
    int64_t kernel_values = 0;
    // The last factor is the 4 bytes of a float, so kernel_values ends up in bytes: 3 x 3 x 2 x 3
    // x 4 = 216. A size that does not fit shares the message of the range check above.
    if (!checked_product({d.kw, d.kh, d.kernel_in_channels, d.out_channels, 4}, kernel_values) ||
        !tensor_extents_fit({d.width, d.height, d.channels}, 4) ||
        !tensor_extents_fit({int64_t(d.width) + d.pad_left + d.pad_right, int64_t(d.height) + d.pad_top + d.pad_bottom,
                          d.channels}, 4) ||
        !tensor_extents_fit({ow, oh, d.out_channels}, 4) || !tensor_extents_fit({d.kw, d.kh, d.channels, ow, oh}, 4))
        return "Conv2dF32: sizes and strides must be at least 1, pads at least 0.";
    // An exact match is required; a longer buffer is refused as well as a shorter one.
    if (d.weight_bytes != uint64_t(kernel_values)) return "Conv2dF32: weight bytes differ from the kernel size.";
    return nullptr;
}

}  // namespace vxg

extern "C" int32_t VXGgml_Conv2dF32(const VXGgmlConv2dDesc* desc) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Conv2d: unknown error."}, 0,
                              [&] { return vxg::conv2d_f32(desc); });
}
