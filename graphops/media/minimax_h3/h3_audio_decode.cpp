// The audio VAE decoder of the MiniMax H3 generator: a 1-D convolutional vocoder from
// audio latents to clamped samples.
#include <string>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3AudioVaeDecodeDesc;
constexpr size_t kNodeBudget = 32768;

bool descriptor_set(const Desc* d) {
    return d && d->size == kAudioDecodeDescBytes && d->latents_in && d->out && d->conv_table && d->activations &&
           d->up_strides && d->stages >= 1;
}

std::string str(int64_t v) { return std::to_string(v); }

// Lengths and channels through the decoder, so that no ggml operator meets a shape it
// asserts on, the graph fits its budget and the requested samples exist.
class ShapeWalk {
public:
    explicit ShapeWalk(const Desc& d) : d_(d) {}

    std::string run() {
        if (d_.frames < 1 || d_.latent_channels < 1)
            return "latents of " + str(d_.frames) + " frames x " + str(d_.latent_channels) + " channels.";
        if (d_.res_blocks < 1) return "residual blocks per stage " + str(d_.res_blocks) + " is below 1.";
        length_ = d_.frames, channels_ = d_.latent_channels;
        std::string p = conv(d_.conv_pre1, "conv pre 1");
        if (p.empty()) p = conv(d_.conv_pre2, "conv pre 2");
        const int64_t U = d_.stages, B = d_.res_blocks;
        for (int64_t h = 0; h < U && p.empty(); ++h) {
            p = up(d_.conv_table[h], d_.up_strides[h], "up-sampling " + str(h));
            for (int64_t r = 0; r < B && p.empty(); ++r) {
                const int64_t base = (h * B + r) * 6;
                const int64_t L = length_, C = channels_;
                for (int j = 0; j < 3 && p.empty(); ++j) {
                    const std::string w = "stage " + str(h) + " block " + str(r) + " pair " + str(j);
                    p = act(d_.activations[base + 2 * j], w + " activation 1");
                    if (p.empty()) p = conv(d_.conv_table[U + base + j], w + " conv 1");
                    if (p.empty()) p = act(d_.activations[base + 2 * j + 1], w + " activation 2");
                    if (p.empty()) p = conv(d_.conv_table[U + base + 3 + j], w + " conv 2");
                    if (p.empty() && (length_ != L || channels_ != C))
                        p = w + " makes " + str(length_) + " x " + str(channels_) + " from " + str(L) + " x " +
                            str(C) + ".";
                }
                nodes_ += 8;
            }
        }
        if (p.empty()) p = act(d_.activations[6 * B * U], "final activation");
        if (p.empty()) p = conv(d_.conv_post, "conv post");
        if (!p.empty()) return p;
        if (d_.samples < 1 || d_.samples > length_)
            return str(d_.samples) + " samples requested, the decoder makes " + str(length_) + ".";
        if (nodes_ > kNodeBudget / 2) return "graph alloc failed.";
        return {};
    }

private:
    std::string kernel(const VXGH3Conv1d& c, const std::string& what) {
        if (!c.weight) return what + " is missing.";
        if (c.type != GGML_TYPE_F32 && c.type != GGML_TYPE_F16)
            return what + " kernel type " + str(c.type) + " is not F16 or F32.";
        if (c.k < 1 || c.dim1 < 1 || c.dim2 < 1) return what + " kernel is empty.";
        return {};
    }
    std::string conv(const VXGH3Conv1d& c, const std::string& what) {
        std::string p = kernel(c, what);
        if (!p.empty()) return p;
        if (c.dim1 != channels_) return what + " takes " + str(c.dim1) + " channels, given " + str(channels_) + ".";
        if (c.bias && c.bias_len != c.dim2) return what + " bias has " + str(c.bias_len) + " values.";
        if (c.stride < 1 || c.dilation < 1 || c.padding < 0) return what + " has a bad stride, padding or dilation.";
        const int64_t span = length_ + 2 * int64_t(c.padding) - int64_t(c.dilation) * (c.k - 1) - 1;
        if (span < 0) return what + " is longer than its input of " + str(length_) + ".";
        length_ = span / c.stride + 1, channels_ = c.dim2;
        nodes_ += 8;
        return {};
    }
    std::string up(const VXGH3Conv1d& c, int32_t stride, const std::string& what) {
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
    std::string act(const VXGH3Act1d& a, const std::string& what) {
        if (!a.alpha || !a.beta || !a.up_filter || !a.down_filter) return what + " is missing.";
        if (a.channels != channels_) return what + " has " + str(a.channels) + " channels, given " + str(channels_) + ".";
        if (a.taps < 2) return what + " has " + str(a.taps) + " taps.";
        nodes_ += 2 * size_t(a.taps) + 32;
        return {};
    }

    const Desc& d_;
    int64_t length_ = 0, channels_ = 0;
    size_t nodes_ = 0;
};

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
                ggml_tensor* z = y;
                for (int j = 0; j < 3; ++j) {
                    ggml_tensor* a = conv(d_.conv_table[U + base + j], act(d_.activations[base + 2 * j], z));
                    z = ggml_add(ctx_, z, conv(d_.conv_table[U + base + 3 + j], act(d_.activations[base + 2 * j + 1], a)));
                }
                sum = sum ? ggml_add(ctx_, sum, z) : z;
            }
            x = ggml_scale(ctx_, sum, float(1.0 / double(B)));
        }
        x = conv(d_.conv_post, act(d_.activations[6 * B * U], x));
        x = ggml_clamp(ctx_, x, -1.0f, 1.0f);
        call_.output(ggml_view_1d(ctx_, x, d_.samples, 0), d_.out);
    }

private:
    ggml_tensor* bias(ggml_tensor* y, ggml_tensor* b) {
        return b ? ggml_add(ctx_, y, ggml_reshape_2d(ctx_, b, 1, b->ne[0])) : y;
    }
    ggml_tensor* conv(const VXGH3Conv1d& rec, ggml_tensor* x) {
        const Conv1d c = call_.conv1d(rec);
        ggml_tensor* y = ggml_conv_1d(ctx_, c.weight, x, c.stride, c.padding, c.dilation);
        return bias(ggml_reshape_2d(ctx_, y, y->ne[0], y->ne[1]), c.bias);
    }
    ggml_tensor* up(const VXGH3Conv1d& rec, int32_t stride, ggml_tensor* x) {
        const Conv1d c = call_.conv1d(rec);
        ggml_tensor* y = ggml_conv_transpose_1d(ctx_, c.weight, x, stride, 0, 1);
        const int64_t k = rec.k;
        if (k - stride > 1) {
            const int64_t cut = (k - stride) / 2;
            y = ggml_cont(ctx_, ggml_view_2d(ctx_, y, y->ne[0] - 2 * cut, y->ne[1], y->nb[1], size_t(cut) * y->nb[0]));
        }
        return bias(y, c.bias);
    }
    ggml_tensor* snake(ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta) {
        const int64_t C = x->ne[1];
        ggml_tensor* s = ggml_sin(ctx_, ggml_mul(ctx_, x, ggml_reshape_2d(ctx_, alpha, 1, C)));
        return ggml_add(ctx_, x, ggml_div(ctx_, ggml_sqr(ctx_, s), ggml_reshape_2d(ctx_, beta, 1, C)));
    }
    // Per-channel correlation of x [L, C] with filter [K].
    ggml_tensor* filter(ggml_tensor* f, ggml_tensor* x, int stride, int padding) {
        ggml_tensor* y = ggml_conv_1d(ctx_, ggml_reshape_3d(ctx_, f, f->ne[0], 1, 1),
                                      ggml_reshape_3d(ctx_, x, x->ne[0], 1, x->ne[1]), stride, padding, 1);
        return ggml_reshape_2d(ctx_, y, y->ne[0], y->ne[2]);
    }
    // Snake at twice the rate: up-sample, filter, Snake, filter and down-sample.
    ggml_tensor* act(const VXGH3Act1d& a, ggml_tensor* x) {
        const int K = a.taps, p = K / 2 - 1;
        const int64_t C = x->ne[1];
        ggml_tensor* alpha = call_.vector(a.alpha, C);
        ggml_tensor* beta = call_.vector(a.beta, C);
        ggml_tensor* up_f = call_.vector(a.up_filter, K);
        ggml_tensor* down_f = call_.vector(a.down_filter, K);
        x = h3_replicate_pad_1d(ctx_, x, p, p);
        const int64_t Lp = x->ne[0];
        ggml_tensor* col = ggml_reshape_3d(ctx_, ggml_cont(ctx_, x), 1, Lp, C);
        x = ggml_reshape_2d(ctx_, ggml_concat(ctx_, col, ggml_scale(ctx_, col, 0.0f), 0), 2 * Lp, C);
        ggml_tensor* u = filter(up_f, x, 1, K - 1);
        const int64_t A = 2 * Lp + K - 2;
        const int64_t c0 = 2 * p + (K - 2) / 2, n = A - 2 * p - c0 - (K - 1) / 2;
        u = ggml_scale(ctx_, ggml_cont(ctx_, ggml_view_2d(ctx_, u, n, C, u->nb[1], size_t(c0) * u->nb[0])), 2.0f);
        u = snake(u, alpha, beta);
        u = h3_replicate_pad_1d(ctx_, u, K % 2 == 0 ? K / 2 - 1 : K / 2, K / 2);
        return filter(down_f, ggml_cont(ctx_, u), 2, 0);
    }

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
        const std::string problem = vxg_h3::ShapeWalk(*desc).run();
        if (!problem.empty()) return vxg::fail(std::string(kEntry.name) + ": " + problem);
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        if (!call.fits(vxg_h3::kNodeBudget)) return call.fail(": ctx alloc failed.");
        vxg_h3::AudioDecodeBuilder(call, *desc).build();
        return call.run(vxg_h3::kNodeBudget);
    });
}
