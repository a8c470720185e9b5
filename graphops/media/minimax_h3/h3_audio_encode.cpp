// The audio VAE encoder of the MiniMax H3 generator: a convolutional trunk over the
// samples, then causal attention whose heads are pooled to the latent width.
#include <cmath>
#include <string>
#include <vector>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "media/minimax_h3/h3_signal.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3AudioVaeEncodeDesc;
// Turns element counts into the byte strides and offsets that ggml views take.
constexpr size_t kF = sizeof(float);

// Size is tested before any other field is read. Head geometry is left to the entry, and the layer
// records to check_trunk and check_head, which give messages of their own.
bool descriptor_set(const Desc* d) {
    return d && d->size == kAudioEncodeDescBytes && d->audio_in && d->out && d->stage_table && d->stages >= 1 &&
           d->samples >= 1 && d->frames >= 1;
}

std::string str(int64_t v) { return std::to_string(v); }

// The trunk: "" when sound and of the expected frames, else the message suffix.
std::string check_trunk(const Desc& d) {
    // The samples enter as a single channel. From here x follows the length and channels that each
    // layer would produce, and the first complaint ends the walk.
    SignalShape x(d.samples, 1);
    std::string p = x.conv(d.conv_in, "conv in");
    for (int s = 0; s < d.stages && p.empty(); ++s) {
        const VXGH3AudioEncStage& st = d.stage_table[s];
        for (int u = 0; u < 3 && p.empty(); ++u) {
            const VXGH3AudioResUnit& ru = st.units[u];
            const std::string w = "stage " + str(s) + " unit " + str(u);
            const int64_t L = x.length(), C = x.channels();
            p = x.snake(ru.snake1, w + " snake 1");
            if (p.empty()) p = x.conv(ru.conv1, w + " conv 1");
            if (p.empty()) p = x.snake(ru.snake2, w + " snake 2");
            if (p.empty()) p = x.conv(ru.conv2, w + " conv 2");
            // Only the residual units must keep their shape, because build adds each one to its
            // input. The down-sampling after them is free to change both length and channels.
            if (p.empty() && (x.length() != L || x.channels() != C))
                p = w + " makes " + str(x.length()) + " x " + str(x.channels()) + " from " + str(L) + " x " + str(C) +
                    ".";
        }
        if (p.empty()) p = x.snake(st.snake, "stage " + str(s) + " snake");
        if (p.empty()) p = x.conv(st.down, "stage " + str(s) + " down-sampling");
    }
    if (p.empty()) p = x.snake(d.final_snake, "final snake");
    if (p.empty()) p = x.conv(d.conv_out, "conv out");
    // The messages carry their own leading colon, since the entry puts only its name in front.
    if (!p.empty()) return ": " + p;
    // The trunk's channels become the attention width and its length the number of tokens, so both
    // must match the descriptor exactly; the mask and the views in build are sized from those
    // fields.
    if (x.channels() != d.width) return ": conv out makes " + str(x.channels()) + " channels, expected " + str(d.width) + ".";
    if (x.length() != d.frames) return ": trunk produced an unexpected frame count.";
    return {};
}

std::string check_head(const Desc& d) {
    const int64_t W = d.width, Cz = d.latent_width, Fz = d.gate.out;
    // build takes only the weight from the qkv record and adds qkv_bias itself. A bias left in the
    // record would be dropped without notice, so it is refused.
    if (d.qkv.bias) return ": qkv projection bias must be null; the qkv bias is its own field.";
    if (!d.qkv_bias) return ": qkv bias is missing.";
    // Each row gives a record, its input and output widths and its name. Fz is read from the gate
    // record, so the hidden width is whatever the gate makes, and the up and down projections must
    // agree with it.
    std::string p = linears_problem({{d.qkv, W, 3 * W, "qkv projection"},
                                     {d.pooled, Cz, Cz, "pooled projection"},
                                     {d.skip, W, Cz, "skip projection"},
                                     {d.gate, Cz, Fz, "gate projection"},
                                     {d.up, Cz, Fz, "up projection"},
                                     {d.down, Fz, Cz, "down projection"}});
    if (!p.empty()) return ": " + p;
    // The causal attention holds every pair of frames per head.
    p = activations_problem({{3 * W, d.frames, "qkv projection"},
                             {Fz, d.frames, "gate projection"},
                             {d.frames, d.frames, "attention scores", d.heads}});
    if (!p.empty()) return ": " + p;
    SignalShape z(d.frames, Cz);
    p = z.conv(d.final_conv, "final conv");
    if (!p.empty()) return ": " + p;
    // The final convolution's result goes to the caller's buffer as it is, so it must come back
    // with the same frames and latent channels.
    if (z.channels() != Cz || z.length() != d.frames)
        return ": final conv makes " + str(z.length()) + " x " + str(z.channels()) + ", expected " + str(d.frames) +
               " x " + str(Cz) + ".";
    return {};
}

// Builds the graph from a descriptor that the entry's checks have accepted. It owns the mask's
// memory, so it has to outlive the run.
class AudioEncodeBuilder {
public:
    AudioEncodeBuilder(H3Call& call, const Desc& d) : call_(call), ctx_(call.ctx()), d_(d) {}

    void build() {
        // Dh is exact because the entry refuses a width that heads does not divide.
        const int64_t W = d_.width, H = d_.heads, Dh = W / H, Cz = d_.latent_width, T = d_.frames;
        ggml_tensor* x = conv1d_apply(call_, d_.conv_in, call_.input(d_.audio_in, d_.samples, 1));
        for (int s = 0; s < d_.stages; ++s) {
            const VXGH3AudioEncStage& st = d_.stage_table[s];
            for (const VXGH3AudioResUnit& u : st.units) {
                ggml_tensor* r = conv1d_apply(call_, u.conv1, snake_apply(call_, u.snake1, x));
                x = ggml_add(ctx_, x, conv1d_apply(call_, u.conv2, snake_apply(call_, u.snake2, r)));
            }
            x = conv1d_apply(call_, st.down, snake_apply(call_, st.snake, x));
        }
        x = conv1d_apply(call_, d_.conv_out, snake_apply(call_, d_.final_snake, x));
        // The trunk works on [frames, channels], while the norms and projections act along the
        // first dimension and need [channels, frames]. ggml_cont makes the transposed view
        // contiguous.
        ggml_tensor* X = ggml_cont(ctx_, ggml_transpose(ctx_, x));  // [W, Tf]

        // Row q holds the scores' offsets for query q over all keys: 0 up to and including q,
        // minus infinity after it. For T = 3 the rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0,
        // 0). The diagonal stays open, so no row is wholly masked and the soft-max is always
        // defined.
        mask_.assign(size_t(T * T), 0.0f);
        for (int64_t q = 0; q < T; ++q)
            for (int64_t k = q + 1; k < T; ++k) mask_[size_t(q * T + k)] = -INFINITY;
        ggml_tensor* mask = call_.input(mask_.data(), T, T);
        ggml_tensor* qkv = ggml_add(ctx_, h3_mm(ctx_, call_.linear(d_.qkv).weight, norm(X, d_.norm1_scale, d_.norm1_shift), 1),
                                    call_.vector(d_.qkv_bias, 3 * W));
        // Each frame's row is 3 * W long with query, key and value side by side. Part i starts i *
        // W floats in and is cut into H heads of Dh without moving data: for W = 16 and H = 2,
        // part 2 starts at float 32 and its heads at 32 and 40. The frame stride remains that of
        // the full row.
        auto part = [&](int i) {
            return ggml_cont(ctx_, ggml_view_3d(ctx_, qkv, Dh, H, T, Dh * kF, qkv->nb[1], size_t(i * W) * kF));
        };
        ggml_tensor* qh = ggml_permute(ctx_, part(0), 0, 2, 1, 3);
        ggml_tensor* kh = ggml_permute(ctx_, part(1), 0, 2, 1, 3);
        // The product is [keys, queries, heads], so the soft-max runs over the keys and lines up
        // with the mask's rows. The scale is applied to the scores before the mask is added.
        ggml_tensor* p = ggml_soft_max_ext(ctx_, ggml_mul_mat(ctx_, kh, qh), mask, float(1.0 / std::sqrt(double(Dh))),
                                           0.0f);
        // Values are turned to [T, Dh, H] because ggml_mul_mat sums over the first dimension,
        // which must be the keys here as it is in p.
        ggml_tensor* vt = ggml_cont(ctx_, ggml_permute(ctx_, part(2), 1, 2, 0, 3));
        ggml_tensor* o = ggml_mul_mat(ctx_, vt, p);  // [Dh, Tf, H]
        // Mean over the heads, then over each latent channel's Dh / Cz head values.
        ggml_tensor* pooled = ggml_mean(ctx_, ggml_cont(ctx_, ggml_permute(ctx_, o, 1, 2, 0, 3)));
        // With Dh = 8 and Cz = 4, head values 0 and 1 average into latent channel 0, 2 and 3 into
        // channel 1, and so on. The entry's divisibility check makes this reshape exact.
        pooled = ggml_mean(ctx_, ggml_reshape_3d(ctx_, pooled, Dh / Cz, Cz, T));
        pooled = ggml_reshape_2d(ctx_, pooled, Cz, T);

        // The pooled attention has the latent width, not W, so X can't be added to it directly;
        // the skip projection brings a separately normalised X down to Cz.
        ggml_tensor* Y = ggml_add(ctx_, proj(d_.pooled, pooled), proj(d_.skip, norm(X, d_.norm2_scale, d_.norm2_shift)));
        ggml_tensor* Z = norm(norm(Y, d_.norm3_scale, d_.norm3_shift), d_.norm4_scale, d_.norm4_shift);
        // Gated feed-forward with a residual: the GELU of one projection multiplies the other
        // element by element, and the product is brought back to Cz before it is added.
        Y = ggml_add(ctx_, Y, proj(d_.down, ggml_mul(ctx_, ggml_gelu(ctx_, proj(d_.gate, Z)), proj(d_.up, Z))));
        // Back to [frames, channels] for the convolution, so the caller receives all frames of one
        // latent channel before the next.
        ggml_tensor* y = conv1d_apply(call_, d_.final_conv, ggml_cont(ctx_, ggml_transpose(ctx_, Y)));
        call_.output(y, d_.out);
    }

private:
    ggml_tensor* proj(const VXGH3Lin& lin, ggml_tensor* x) { return call_.apply(call_.linear(lin), x, true); }
    ggml_tensor* norm(ggml_tensor* x, const float* scale, const float* shift) {
        return call_.layer_norm(x, scale, shift, d_.eps);
    }

    H3Call& call_;
    ggml_context* ctx_;
    const Desc& d_;
    // A member and not a local of build, because the mask is a graph input and the graph runs only
    // after build has returned.
    std::vector<float> mask_;
};

}  // namespace

}  // namespace vxg_h3

extern "C" int VXGgml_MiniMaxH3AudioVaeEncode(const VXGgmlMiniMaxH3AudioVaeEncodeDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3AudioVaeEncode"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::descriptor_set(desc)) return vxg::fail("MiniMaxH3AudioVaeEncode: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        const auto& d = *desc;
        // heads and width are checked before the modulo here and the division below, so neither
        // can divide by zero. The same holds for latent_width in the next test.
        if (d.heads < 1 || d.width < 1 || d.width % d.heads != 0)
            return vxg::fail("MiniMaxH3AudioVaeEncode: bad head geometry.");
        if (d.latent_width < 1 || (d.width / d.heads) % d.latent_width != 0)
            return vxg::fail("MiniMaxH3AudioVaeEncode: head dim is not a whole multiple of the latent width.");
        std::string problem = vxg_h3::check_trunk(d);
        if (problem.empty()) problem = vxg_h3::check_head(d);
        if (!problem.empty()) return vxg::fail(kEntry.name + problem);
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        // The budget grows with the trunk: one stage gives 4352 nodes, four give 5120. The cast
        // comes first so that the product is formed in size_t.
        const size_t budget = size_t(d.stages) * 256 + 4096;
        if (!call.fits(budget)) return call.fail(": ctx alloc failed.");
        // Named, not a temporary, so that the mask it owns is still there when run computes the
        // graph.
        vxg_h3::AudioEncodeBuilder builder(call, d);
        builder.build();
        return call.run(budget);
    });
}
