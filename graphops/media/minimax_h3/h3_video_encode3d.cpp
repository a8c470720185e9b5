// The clip encoder of the MiniMax H3 video VAE: the image encoder made causal in time,
// every 3-D convolution a sum of 2-D convolutions over frames padded at the front.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "media/minimax_h3/h3_video_conv.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3VideoVaeEncode3DDesc;
constexpr size_t kProbeNodes = 8192;
// Probe points count from 0, after conv in, and i + 1, after stage i; these two codes name the
// points behind the stages.
constexpr int kProbeOutNorm = 100, kProbeConvOut = 101;

// The budget grows with the stages, so 2 stages get 2 * 512 + 8192 = 9216 nodes. The cast comes
// before the product, which is therefore computed in size_t and not in int.
size_t node_budget(const Desc& d) { return size_t(d.stages) * 512 + 8192; }

bool descriptor_set(const Desc* d) {
    return d && d->size == kVideoEncode3DDescBytes && d->clip_in && d->out && d->stage_table && d->stages >= 1 &&
           d->width >= 1 && d->height >= 1 && d->frames >= 1;
}

// The probe point of this call, or -1.
int probe_point(const Desc& d) {
    // The environment is read again on each call, so a process can switch the probe on and off
    // between calls. Text that does not start with a number parses as 0, which is the point after
    // conv in.
    const char* v = std::getenv("VX_H3_ENC3D_STOP");
    if (!v) return -1;
    const int k = std::atoi(v);
    // With 2 stages the points are 0, 1, 2, 100 and 101; a value such as 3 or 99 becomes -1 and
    // the whole network runs.
    return (k >= 0 && k <= d.stages) || k == kProbeOutNorm || k == kProbeConvOut ? k : -1;
}

// Empty when every layer fits the clip it meets and the graph fits its budget (the probe's
// graph, up to its point, fits its own), else ": " and what is wrong; shape receives the
// network's output.
std::string check_geometry(const Desc& d, int probe, MapShape& x) {
    // at is a copy of the walk, tensor count included, frozen at the probe point. x goes on to the
    // end, so a probing call still has its whole descriptor checked.
    MapShape at = x;
    auto reached = [&](int point) {
        if (point == probe) at = x;
    };
    std::string p = x.conv(kernel_shape(d.conv_in), 1, 1, 1, 1, "conv in");
    reached(0);
    for (int i = 0; p.empty() && i < d.stages; ++i) {
        const VXGH3EncStage3d& st = d.stage_table[i];
        const std::string w = "stage " + std::to_string(i);
        p = block_problem(st.block1, d.groups, x, w + " block 1");
        if (p.empty()) p = block_problem(st.block2, d.groups, x, w + " block 2");
        if (p.empty() && st.downsample.weight)
            p = x.conv(kernel_shape(st.downsample), 0, st.spatial_stride == 2 ? 1 : 0, st.spatial_stride,
                       st.temporal_stride, w + " downsample");
        reached(i + 1);
    }
    if (p.empty()) p = x.norm(d.groups, "out norm");
    reached(kProbeOutNorm);
    if (p.empty()) p = x.conv(kernel_shape(d.conv_out), 1, 1, 1, 1, "conv out");
    reached(kProbeConvOut);
    if (p.empty() && d.final_conv.weight) p = x.conv(kernel_shape(d.final_conv), 0, 0, 1, 1, "final conv");
    // A probe builds the graph just up to its point, so the count held in at is measured against
    // the probe's own budget.
    if (p.empty()) p = probe < 0 ? x.graph(node_budget(d)) : at.graph(kProbeNodes);
    return p.empty() ? p : ": " + p;
}

// Builds the graph in the order check_geometry walks it, and relies on that check for its shapes.
// A probe returns early, so the layers behind its point add no nodes.
class Encode3dBuilder {
public:
    Encode3dBuilder(H3Call& call, const Desc& d) : call_(call), ctx_(call.ctx()), d_(d) {}

    // The network's output; with a probe point, the activation there instead.
    ggml_tensor* build(int probe) {
        ggml_tensor* x = call_.input(d_.clip_in, d_.width, d_.height, 3, d_.frames);
        x = causal(d_.conv_in, x, 1, 1, true);
        if (probe == 0) return x;
        for (int i = 0; i < d_.stages; ++i) {
            const VXGH3EncStage3d& st = d_.stage_table[i];
            x = block(st.block2, block(st.block1, x));
            if (st.downsample.weight) x = causal(st.downsample, x, st.spatial_stride, st.temporal_stride, false);
            if (probe == i + 1) return x;
        }
        x = norm_silu(x, d_.out_norm_scale, d_.out_norm_shift);
        if (probe == kProbeOutNorm) return x;
        x = causal(d_.conv_out, x, 1, 1, true);
        if (probe == kProbeConvOut) return x;
        if (d_.final_conv.weight) x = first_kernel(d_.final_conv, x);
        return x;
    }

private:
    // Frames lie on the axis that conv2d_apply treats as a batch, so a kernel of kt taps becomes
    // kt 2-D convolutions over shifted sets of frames, added up. The padding goes in front, so an
    // output frame does not depend on later input frames.
    ggml_tensor* causal(const VXGH3Conv3d& rec, ggml_tensor* x, int s, int t, bool pad) {
        const Conv3d c = call_.conv3d(rec);
        if (pad) x = h3_reflect_pad_4d(ctx_, x, 1, 1, 1, 1);
        else if (s == 2) x = h3_reflect_pad_4d(ctx_, x, 0, 1, 0, 1);
        x = h3_causal_pad_front(ctx_, x, int(c.kt - 1));
        // With kt 3 and t 2, 5 frames are padded to 7 and give (7 - 3) / 2 + 1 = 3. Stride 0 means
        // a single output frame from the first window, and testing it first avoids a division by
        // zero.
        const int64_t T = t == 0 ? 1 : (x->ne[3] - c.kt) / t + 1;
        ggml_tensor* y = nullptr;
        for (int64_t i = 0; i < c.kt; ++i) {
            // Tap i sees the padded frames i, i + t, i + 2t and so on. For 7 padded frames, t 2
            // and T 3, tap 0 reads 0, 2, 4 and tap 2 reads 2, 4, 6, which ends on the last frame.
            ggml_tensor* frames = ggml_view_4d(ctx_, x, x->ne[0], x->ne[1], x->ne[2], T, x->nb[1], x->nb[2],
                                               x->nb[3] * size_t(t), size_t(i) * x->nb[3]);
            ggml_tensor* part = conv2d_apply(ctx_, c.kernels[size_t(i)], nullptr, frames, s);
            y = y ? ggml_add(ctx_, y, part) : part;
        }
        // The bias is added once to the finished sum; passed to conv2d_apply above, it would count
        // kt times. The reshape to [1, 1, C, 1] lets it broadcast over pixels and frames.
        return c.bias ? ggml_add(ctx_, y, ggml_reshape_4d(ctx_, c.bias, 1, 1, c.bias->ne[0], 1)) : y;
    }
    // Applies temporal tap 0 to the frames one by one, with no padding in space or time, so width,
    // height and frame count stay as they are for a 1 x 1 kernel.
    ggml_tensor* first_kernel(const VXGH3Conv3d& rec, ggml_tensor* x) {
        const Conv3d c = call_.conv3d(rec);
        return conv2d_apply(ctx_, c.kernels.front(), c.bias, x, 1);
    }
    ggml_tensor* norm_silu(ggml_tensor* x, const float* scale, const float* shift) {
        return vxg_h3::norm_silu(call_, x, d_.groups, d_.eps, scale, shift);
    }

    // At temporal stride 1 the front padding of kt - 1 gives back as many frames as came in, so
    // the sum with the shortcut fits in time as well as in space.
    ggml_tensor* block(const VXGH3ResBlock3d& b, ggml_tensor* x) {
        ggml_tensor* h = causal(b.conv1, norm_silu(x, b.norm1_scale, b.norm1_shift), 1, 1, true);
        h = causal(b.conv2, norm_silu(h, b.norm2_scale, b.norm2_shift), 1, 1, true);
        ggml_tensor* s = b.shortcut.weight ? first_kernel(b.shortcut, x) : x;
        return ggml_add(ctx_, s, h);
    }

    H3Call& call_;
    ggml_context* ctx_;
    const Desc& d_;
};

// The probed tensor: four int32 sizes, then its values in ggml order.
void dump_probe(const ggml_tensor* at, const std::vector<float>& values) {
    // The dump is a side output: with no path set, or a file that cannot be opened, nothing is
    // written and the call still succeeds. An existing file is truncated.
    const char* path = std::getenv("VX_H3_ENC3D_DUMP");
    if (!path) return;
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    const int32_t ne[4] = {int32_t(at->ne[0]), int32_t(at->ne[1]), int32_t(at->ne[2]), int32_t(at->ne[3])};
    std::fwrite(ne, sizeof ne, 1, f);
    std::fwrite(values.data(), sizeof(float), values.size(), f);
    std::fclose(f);
}

}  // namespace

}  // namespace vxg_h3

extern "C" int VXGgml_MiniMaxH3VideoVaeEncode3D(const VXGgmlMiniMaxH3VideoVaeEncode3DDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3VideoVaeEncode3D"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::descriptor_set(desc)) return vxg::fail("MiniMaxH3VideoVaeEncode3D: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        const auto& d = *desc;
        const int probe = vxg_h3::probe_point(d);
        vxg_h3::MapShape shape(d.width, d.height, 3, d.frames);
        std::string problem = vxg_h3::check_geometry(d, probe, shape);
        // The channel and latent frame checks concern what is written to out, and a probe does not
        // write there, so both are skipped while probing.
        if (problem.empty() && probe < 0) problem = shape.keep(d.out_channels);
        if (!problem.empty()) return vxg::fail(kEntry.name + problem);
        if (probe < 0 && shape.t() != d.latent_frames)
            return vxg::fail(
                "MiniMaxH3VideoVaeEncode3D: temporal arithmetic produced an unexpected latent frame count.");
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        // Makes the message for an operator the backend refuses end in that operator's name.
        call.name_refused_op();
        const size_t budget = vxg_h3::node_budget(d);
        if (!call.fits(budget)) return call.fail(": ctx alloc failed.");
        ggml_tensor* x = vxg_h3::Encode3dBuilder(call, d).build(probe);
        if (probe < 0) {
            // The view keeps the first out_channels maps of each frame. nb[3] still steps over the
            // full channel count, so frames lie apart in memory when channels are dropped.
            call.output(ggml_view_4d(call.ctx(), x, x->ne[0], x->ne[1], d.out_channels, x->ne[3], x->nb[1], x->nb[2],
                                     x->nb[3], 0),
                        d.out);
            return call.run(budget);
        }
        std::vector<float> values;
        if (!call.probe(x, vxg_h3::kProbeNodes, values, ": probe buffer alloc failed.", ": probe compute failed."))
            return 0;
        // x belongs to the call's context, so its sizes have to be read while call is still alive.
        vxg_h3::dump_probe(x, values);
        return vxg::succeed();
    });
}
