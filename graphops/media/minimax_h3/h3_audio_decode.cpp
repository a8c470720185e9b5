// The audio VAE decoder of the MiniMax H3 generator: a 1-D convolutional vocoder from
// audio latents to clamped samples.
#include <string>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "media/minimax_h3/h3_signal.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/memory/span_math.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3AudioVaeDecodeDesc;
// Passed to both fits and run. check_shapes turns a decoder away once SignalShape has counted more
// than half of this, 16384 nodes, so a graph that gets as far as the builder starts well inside
// the budget.
constexpr size_t kNodeBudget = 32768;

// The null and size tests come first, so no other field is read from a descriptor of the wrong
// layout. Table lengths can't be tested here: with U stages of B blocks, the code below reads U
// entries of up_strides, U + 6 * B * U of conv_table and 6 * B * U + 1 of activations.
bool descriptor_set(const Desc* d) {
    return d && d->size == kAudioDecodeDescBytes && d->latents_in && d->out && d->conv_table && d->activations &&
           d->up_strides && d->stages >= 1;
}

std::string str(int64_t v) { return std::to_string(v); }

// Lengths and channels through the decoder, so that the graph fits its budget and the
// requested samples exist.
std::string check_shapes(const Desc& d) {
    if (d.frames < 1 || d.latent_channels < 1 || !vxg::tensor_extents_fit({d.frames, d.latent_channels}, 4))
        return "latents of " + str(d.frames) + " frames x " + str(d.latent_channels) + " channels.";
    if (d.res_blocks < 1) return "residual blocks per stage " + str(d.res_blocks) + " is below 1.";
    // x carries the running length and channel count. Each step returns an empty string or its
    // complaint, and the p.empty() guards stop the walk at the first one, so the message names the
    // earliest layer that fails.
    SignalShape x(d.frames, d.latent_channels);
    std::string p = x.conv(d.conv_pre1, "conv pre 1");
    if (p.empty()) p = x.conv(d.conv_pre2, "conv pre 2");
    const int64_t U = d.stages, B = d.res_blocks;
    for (int64_t h = 0; h < U && p.empty(); ++h) {
        p = x.up(d.conv_table[h], d.up_strides[h], "up-sampling " + str(h));
        for (int64_t r = 0; r < B && p.empty(); ++r) {
            // Six records per block, after the U up-sampling kernels in conv_table. The
            // convolutions are grouped (first of pairs 0 to 2, then second of pairs 0 to 2) while
            // the activations alternate. With U = 2, B = 3, stage 1, block 0, base is 18: pair 1
            // uses convolutions 21 and 24 and activations 20 and 21.
            const int64_t base = (h * B + r) * 6;
            const int64_t L = x.length(), C = x.channels();
            for (int j = 0; j < 3 && p.empty(); ++j) {
                const std::string w = "stage " + str(h) + " block " + str(r) + " pair " + str(j);
                p = x.act(d.activations[base + 2 * j], w + " activation 1");
                if (p.empty()) p = x.conv(d.conv_table[U + base + j], w + " conv 1");
                if (p.empty()) p = x.act(d.activations[base + 2 * j + 1], w + " activation 2");
                if (p.empty()) p = x.conv(d.conv_table[U + base + 3 + j], w + " conv 2");
                // A pair is added to its own input, so it must keep the shape. ggml_add would not
                // reliably catch a mismatch: a 2 x 3 result would be repeated four times along an
                // 8 x 3 input. This rule also lets the blocks be walked one after another here
                // although build runs them side by side.
                if (p.empty() && (x.length() != L || x.channels() != C))
                    p = w + " makes " + str(x.length()) + " x " + str(x.channels()) + " from " + str(L) + " x " +
                        str(C) + ".";
            }
        }
    }
    if (p.empty()) p = x.act(d.activations[6 * B * U], "final activation");
    if (p.empty()) p = x.conv(d.conv_post, "conv post");
    if (!p.empty()) return p;
    // Fewer samples than the decoder makes are allowed, and the tail is dropped; more would read
    // past the result.
    if (d.samples < 1 || d.samples > x.length())
        return str(d.samples) + " samples requested, the decoder makes " + str(x.length()) + ".";
    if (x.nodes() > kNodeBudget / 2) return "graph alloc failed.";
    return {};
}

// Builds the graph without checks of its own, so check_shapes must have accepted the same
// descriptor first. Signals are laid out as [length, channels].
class AudioDecodeBuilder {
public:
    AudioDecodeBuilder(H3Call& call, const Desc& d) : call_(call), ctx_(call.ctx()), d_(d) {}

    void build() {
        const int64_t U = d_.stages, B = d_.res_blocks;
        ggml_tensor* x = call_.input(d_.latents_in, d_.frames, d_.latent_channels);
        x = conv(d_.conv_pre2, conv(d_.conv_pre1, x));
        for (int64_t h = 0; h < U; ++h) {
            ggml_tensor* y = up(d_.conv_table[h], d_.up_strides[h], x);
            ggml_tensor* sum = nullptr;
            for (int64_t r = 0; r < B; ++r) {
                const int64_t base = (h * B + r) * 6;
                // Each block starts again from the up-sampled y, not from the block before it;
                // only the three pairs inside a block are chained.
                ggml_tensor* z = y;
                for (int j = 0; j < 3; ++j) {
                    ggml_tensor* a = conv(d_.conv_table[U + base + j], act(d_.activations[base + 2 * j], z));
                    z = ggml_add(ctx_, z, conv(d_.conv_table[U + base + 3 + j], act(d_.activations[base + 2 * j + 1], a)));
                }
                sum = sum ? ggml_add(ctx_, sum, z) : z;
            }
            // Mean of the blocks, so B does not change the level. res_blocks of at least 1
            // guarantees that sum is set and the divisor is not zero.
            x = ggml_scale(ctx_, sum, float(1.0 / double(B)));
        }
        x = conv(d_.conv_post, act(d_.activations[6 * B * U], x));
        x = ggml_clamp(ctx_, x, -1.0f, 1.0f);
        // The view begins at offset 0 and samples never exceeds the length, so it stays within the
        // first channel.
        call_.output(ggml_view_1d(ctx_, x, d_.samples, 0), d_.out);
    }

private:
    ggml_tensor* conv(const VXGH3Conv1d& rec, ggml_tensor* x) { return conv1d_apply(call_, rec, x); }
    ggml_tensor* up(const VXGH3Conv1d& rec, int32_t stride, ggml_tensor* x) {
        return up1d_apply(call_, rec, stride, x);
    }
    ggml_tensor* act(const VXGH3Act1d& a, ggml_tensor* x) { return act1d_apply(call_, a, x); }

    H3Call& call_;
    ggml_context* ctx_;
    const Desc& d_;
};

}  // namespace

}  // namespace vxg_h3

extern "C" int VXGgml_MiniMaxH3AudioVaeDecode(const VXGgmlMiniMaxH3AudioVaeDecodeDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3AudioVaeDecode"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::descriptor_set(desc)) return vxg::fail("MiniMaxH3AudioVaeDecode: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        // Shapes are settled before the call object exists, so a bad descriptor is refused with a
        // message before any tensor is created.
        const std::string problem = vxg_h3::check_shapes(*desc);
        if (!problem.empty()) return vxg::fail(std::string(kEntry.name) + ": " + problem);
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        if (!call.fits(vxg_h3::kNodeBudget)) return call.fail(": ctx alloc failed.");
        vxg_h3::AudioDecodeBuilder(call, *desc).build();
        return call.run(vxg_h3::kNodeBudget);
    });
}
