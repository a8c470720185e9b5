// The image encoder of the MiniMax H3 video VAE: residual stages of group norm, SiLU and
// reflect-padded convolutions from RGB pixels to latent channels.
#include <string>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "media/minimax_h3/h3_video_conv.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3VideoVaeEncodeDesc;
constexpr size_t kNodes = 8192;

// The order of the tests matters: the pointer is tested before size, and size before fields that a
// descriptor of another layout might not hold. Groups, strides and kernels are left to
// check_geometry.
bool descriptor_set(const Desc* d) {
    return d && d->size == kVideoEncodeDescBytes && d->image_in && d->out && d->stage_table && d->stages >= 1 &&
           d->width >= 1 && d->height >= 1;
}

// Empty when every layer fits the map it meets, else ": " and what is wrong.
std::string check_geometry(const Desc& d) {
    // The walk takes the steps of EncodeBuilder::build with the same pads and strides, so a change
    // to one needs the same change in the other.
    MapShape x(d.width, d.height, 3, 1);
    std::string p = x.conv(kernel_shape(d.conv_in), 1, 1, 1, 1, "conv in");
    // The first problem ends the loop and skips the later steps, so its message is the one
    // reported.
    for (int i = 0; p.empty() && i < d.stages; ++i) {
        const VXGH3EncStage& st = d.stage_table[i];
        const std::string w = "stage " + std::to_string(i);
        p = block_problem(st.block1, d.groups, x, w + " block 1");
        if (p.empty()) p = block_problem(st.block2, d.groups, x, w + " block 2");
        if (p.empty() && st.downsample.weight) {
            // Stride 2 pads one column and one row after the map: a kernel 3 wide takes 8 columns
            // to (8 + 1 - 3) / 2 + 1 = 4.
            const int s = st.downsample_stride, after = s == 2 ? 1 : 0;
            p = x.conv(kernel_shape(st.downsample), 0, after, s, 1, w + " downsample");
        }
    }
    if (p.empty()) p = x.norm(d.groups, "out norm");
    if (p.empty()) p = x.conv(kernel_shape(d.conv_out), 1, 1, 1, 1, "conv out");
    if (p.empty() && d.final_conv.weight) p = x.conv(kernel_shape(d.final_conv), 0, 0, 1, 1, "final conv");
    if (p.empty()) p = x.graph(kNodes);
    if (!p.empty()) return ": " + p;
    // No ": " is added here because keep's own message already starts with it.
    return x.keep(d.out_channels);
}

// Adds graph nodes without computing anything and does not test shapes again, so check_geometry
// has to pass first. The call and the descriptor are held by reference and must outlive the
// builder.
class EncodeBuilder {
public:
    EncodeBuilder(H3Call& call, const Desc& d) : call_(call), ctx_(call.ctx()), d_(d) {}

    void build() {
        ggml_tensor* x = call_.input(d_.image_in, d_.width, d_.height, 3);
        x = conv(d_.conv_in, h3_reflect_pad(ctx_, x, 1, 1, 1, 1), 1);
        for (int i = 0; i < d_.stages; ++i) {
            const VXGH3EncStage& st = d_.stage_table[i];
            x = block(st.block2, block(st.block1, x));
            if (!st.downsample.weight) continue;
            if (st.downsample_stride == 2) x = h3_reflect_pad(ctx_, x, 0, 1, 0, 1);
            x = conv(st.downsample, x, st.downsample_stride);
        }
        x = conv(d_.conv_out, padded(norm_silu(x, d_.out_norm_scale, d_.out_norm_shift)), 1);
        if (d_.final_conv.weight) x = conv(d_.final_conv, x, 1);
        // Channels are the third axis, so a view at offset 0 with the old strides keeps the first
        // out_channels maps and drops the rest.
        call_.output(ggml_view_3d(ctx_, x, x->ne[0], x->ne[1], d_.out_channels, x->nb[1], x->nb[2], 0), d_.out);
    }

private:
    ggml_tensor* conv(const VXGH3Conv& rec, ggml_tensor* x, int s) {
        const Conv2d c = call_.conv(rec);
        return conv2d_apply(ctx_, c.weight, c.bias, x, s);
    }
    ggml_tensor* padded(ggml_tensor* x) { return h3_reflect_pad(ctx_, x, 1, 1, 1, 1); }
    // The qualified name is needed: inside the class, a plain norm_silu finds this member and
    // hides the function in the namespace.
    ggml_tensor* norm_silu(ggml_tensor* x, const float* scale, const float* shift) {
        return vxg_h3::norm_silu(call_, x, d_.groups, d_.eps, scale, shift);
    }

    // x is used twice: normalised on the way through both convolutions, and raw on the shortcut.
    // Each convolution gets a pad of one, so two 3 x 3 kernels keep the size and the sum fits.
    ggml_tensor* block(const VXGH3ResBlock& b, ggml_tensor* x) {
        ggml_tensor* h = conv(b.conv1, padded(norm_silu(x, b.norm1_scale, b.norm1_shift)), 1);
        h = conv(b.conv2, padded(norm_silu(h, b.norm2_scale, b.norm2_shift)), 1);
        ggml_tensor* s = b.shortcut.weight ? conv(b.shortcut, x, 1) : x;
        return ggml_add(ctx_, s, h);
    }

    H3Call& call_;
    ggml_context* ctx_;
    const Desc& d_;
};

}  // namespace

}  // namespace vxg_h3

extern "C" int VXGgml_MiniMaxH3VideoVaeEncode(const VXGgmlMiniMaxH3VideoVaeEncodeDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3VideoVaeEncode"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::descriptor_set(desc)) return vxg::fail("MiniMaxH3VideoVaeEncode: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        const std::string problem = vxg_h3::check_geometry(*desc);
        if (!problem.empty()) return vxg::fail(kEntry.name + problem);
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        if (!call.fits(vxg_h3::kNodes)) return call.fail(": ctx alloc failed.");
        vxg_h3::EncodeBuilder(call, *desc).build();
        return call.run(vxg_h3::kNodes);
    });
}
