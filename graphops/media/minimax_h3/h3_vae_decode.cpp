// The video VAE decoder of the MiniMax H3 generator: a transformer from latent tokens to
// per-token pixel patches.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_attend.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/memory/span_math.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3VideoVaeDecodeDesc;
// Views into the projection results count in F32 values, while ggml takes strides and offsets in
// bytes.
constexpr size_t kF = sizeof(float);

// Both rotary tables must be set even for a rotary width of zero, when build loads neither. The
// final norm's shift may be null, but its scale may not.
bool descriptor_set(const Desc* d) {
    return d && d->size == kVaeDecodeDescBytes && d->latents_in && d->out && d->rope_cos && d->rope_sin &&
           d->block_table && d->final_norm_scale && d->blocks >= 1 && d->tokens >= 1;
}

std::string check_weights(const Desc& d) {
    // D1 is taken from the first projection, so it is the second one that must agree with it.
    const int64_t D = d.hidden, F = d.ffn_width, D1 = d.in_proj1.out;
    if (d.extra_count > 0 && !d.extra_tokens) return ": extra tokens are missing.";
    std::string p = linears_problem({{d.in_proj1, d.latent_channels, D1, "in projection 1"},
                                     {d.in_proj2, D1, D, "in projection 2"},
                                     {d.out_proj, D, d.out_width, "out projection"}});
    if (!p.empty()) return ": " + p;
    for (int i = 0; i < d.blocks; ++i) {
        const VXGH3VaeDecBlock& b = d.block_table[i];
        const std::string w = "block " + std::to_string(i);
        if (!b.norm1_scale || !b.norm2_scale) return ": " + w + " norm is missing.";
        // qkv packs three vectors of D, and up makes the gate and the gated half together, so down
        // takes only F. With F = 24 the up projection must give 48 values.
        p = linears_problem({{b.qkv, D, 3 * D, w + " qkv projection"},
                             {b.out, D, D, w + " attention output projection"},
                             {b.up, D, 2 * F, w + " up projection"},
                             {b.down, F, D, w + " down projection"}});
        if (!p.empty()) return ": " + p;
    }
    return {};
}

// What the graph makes over the tokens, the extra and the zero token included.
std::string check_activations(const Desc& d, int64_t tokens) {
    const int64_t D = d.hidden;
    // The first two entries count latent tokens alone, because the extra and zero tokens join
    // after the input projections.
    const std::string p = activations_problem({{d.latent_channels, d.tokens, "latent input"},
                                               {d.in_proj1.out, d.tokens, "in projection 1"},
                                               {d.rope_width, tokens, "rotary table"},
                                               {D, tokens, "hidden states"},
                                               {3 * D, tokens, "qkv projection"},
                                               {2 * int64_t(d.ffn_width), tokens, "up projection"},
                                               {d.out_width, tokens, "out projection"}});
    return p.empty() ? p : ": " + p;
}

// Unlike the text encoder's builder it owns no values, so the entry can let it go before the run.
class DecodeBuilder {
public:
    DecodeBuilder(H3Call& call, const Desc& d) : call_(call), ctx_(call.ctx()), d_(d) {}

    // Tokens lie in the order latents, extra, zero. The rotary tables must follow that order, with
    // one column for each of the N tokens.
    void build() {
        // A negative extra count means none, as in the entry's token sum.
        const int64_t D = d_.hidden, L = d_.tokens, K = d_.extra_count > 0 ? d_.extra_count : 0;
        const int64_t N = L + K + 1, R = d_.rope_width;
        ggml_tensor* lat = call_.input(d_.latents_in, d_.latent_channels, L);
        if (R > 0) {
            cos_ = call_.input(d_.rope_cos, R, N);
            sin_ = call_.input(d_.rope_sin, R, N);
        }
        ggml_tensor* x = proj(d_.in_proj2, proj(d_.in_proj1, lat));
        // Extra tokens are already of hidden width, so they skip the input projections.
        if (K > 0) x = ggml_concat(ctx_, x, ggml_reshape_2d(ctx_, call_.vector(d_.extra_tokens, D * K), D, K), 1);
        // Scaling a view of the first token by zero gives the [D, 1] zero token with no array to
        // load. The first column exists because descriptor_set requires at least one token.
        ggml_tensor* zero = ggml_scale(ctx_, ggml_view_2d(ctx_, x, D, 1, x->nb[1], 0), 0.0f);
        x = ggml_concat(ctx_, x, zero, 1);
        for (int i = 0; i < d_.blocks; ++i) x = block(d_.block_table[i], x);
        ggml_tensor* y = proj(d_.out_proj, call_.layer_norm(x, d_.final_norm_scale, d_.final_norm_shift, d_.eps));
        // The extra and zero tokens take part in the attention but are not returned. Latents come
        // first, so a view from offset zero is enough: with 5 latent and 2 extra tokens, 5 of 8
        // columns are written.
        call_.output(ggml_view_2d(ctx_, y, y->ne[0], L, y->nb[1], 0), d_.out);
    }

private:
    ggml_tensor* proj(const VXGH3Lin& lin, ggml_tensor* x) { return call_.apply(call_.linear(lin), x, false); }
    // A missing gain passes the branch through unchanged, as a gain of one would.
    ggml_tensor* gain(ggml_tensor* x, const float* g) {
        return g ? ggml_mul(ctx_, x, call_.vector(g, d_.hidden)) : x;
    }

    ggml_tensor* block(const VXGH3VaeDecBlock& b, ggml_tensor* x) {
        const int64_t D = d_.hidden, H = d_.heads, Dh = d_.head_dim, N = x->ne[1], F = d_.ffn_width;
        ggml_tensor* h = ggml_mul(ctx_, ggml_rms_norm(ctx_, x, d_.eps), call_.vector(b.norm1_scale, D));
        ggml_tensor* qkv = proj(b.qkv, h);
        // Each head holds its query, key and value values side by side.
        auto part = [&](int i) {
            // One head's three parts span 3 x Dh values, so that is the step between heads. With
            // Dh = 8 and H = 2, the keys of head 0 start at value 8 and those of head 1 at 24 + 8
            // = 32.
            return ggml_cont(ctx_, ggml_view_3d(ctx_, qkv, Dh, H, N, 3 * Dh * kF, qkv->nb[1], size_t(i * Dh) * kF));
        };
        // Queries and keys are normed per head with no learned scale; values are left as they are.
        ggml_tensor* q = ggml_rms_norm(ctx_, part(0), d_.eps);
        ggml_tensor* k = ggml_rms_norm(ctx_, part(1), d_.eps);
        ggml_tensor* v = part(2);
        q = h3_vit_rope(ctx_, q, cos_, sin_, int(Dh), int(H), int(N), d_.rope_width);
        k = h3_vit_rope(ctx_, k, cos_, sin_, int(Dh), int(H), int(N), d_.rope_width);
        // The entry counts this attention's nodes from the same head width, heads, tokens and last
        // flag, so a change here must be made there too.
        ggml_tensor* o = h3_attend(ctx_, call_.backend(), q, k, v, int(Dh), int(H), int(N),
                                   float(1.0 / std::sqrt(double(Dh))), true);
        x = ggml_add(ctx_, x, gain(proj(b.out, o), b.attn_gain));
        h = ggml_mul(ctx_, ggml_rms_norm(ctx_, x, d_.eps), call_.vector(b.norm2_scale, D));
        ggml_tensor* u = proj(b.up, h);
        // The first F values of a row go through SiLU and gate the F values after them.
        ggml_tensor* g = ggml_cont(ctx_, ggml_view_2d(ctx_, u, F, N, u->nb[1], 0));
        ggml_tensor* w = ggml_cont(ctx_, ggml_view_2d(ctx_, u, F, N, u->nb[1], size_t(F) * kF));
        return ggml_add(ctx_, x, gain(proj(b.down, ggml_mul(ctx_, ggml_silu(ctx_, g), w)), b.ffn_gain));
    }

    H3Call& call_;
    ggml_context* ctx_;
    const Desc& d_;
    ggml_tensor* cos_ = nullptr;
    ggml_tensor* sin_ = nullptr;
};

}  // namespace

}  // namespace vxg_h3

extern "C" int VXGgml_MiniMaxH3VideoVaeDecode(const VXGgmlMiniMaxH3VideoVaeDecodeDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3VideoVaeDecode"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::descriptor_set(desc)) return vxg::fail("MiniMaxH3VideoVaeDecode: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        const auto& d = *desc;
        // This ties hidden to heads x head width before the weights are compared with hidden, so a
        // wrong hidden width is reported as geometry.
        if (!vxg_h3::heads_fill(d.heads, d.head_dim, d.hidden)) return vxg::fail("MiniMaxH3VideoVaeDecode: bad head geometry.");
        // Rotary embedding turns values in pairs, hence an even width. Zero is allowed and turns
        // the rotation off.
        if (d.rope_width < 0 || d.rope_width % 2 != 0 || d.rope_width > d.head_dim)
            return vxg::fail("MiniMaxH3VideoVaeDecode: bad rotary width.");
        // The attention and the rotary embedding count the tokens in 32 bits.
        const int64_t tokens = int64_t(d.tokens) + std::max(d.extra_count, 0) + 1;
        // The sum is made in 64 bits, so it can pass the limit and be reported: 2147483647 + 2 + 1
        // gives 2147483650. The int(N) casts in block rely on this bound.
        if (tokens > std::numeric_limits<int32_t>::max())
            return vxg::fail(std::string(kEntry.name) + ": " + std::to_string(tokens) +
                             " tokens with the extra and zero tokens.");
        std::string problem = vxg_h3::check_weights(d);
        if (problem.empty()) problem = vxg_h3::check_activations(d, tokens);
        if (!problem.empty()) return vxg::fail(kEntry.name + problem);
        // Attention over more tokens than one explicit query piece holds adds its pieces.
        const int64_t extra = vxg_h3::attend_extra_nodes(vxg::active_backend(), d.head_dim, d.heads, tokens, true);
        // A negative count means that the attention's pieces could not be counted, so it must not
        // reach the budget below.
        if (extra < 0)
            return vxg::fail(std::string(kEntry.name) + ": attention over " + std::to_string(tokens) + " tokens of " +
                             std::to_string(d.heads) + " heads is too large.");
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        vxg::SpanSum nodes;
        // With no extra nodes, 2 blocks give 2 x 104 + 2048 = 2256. The extra nodes are counted
        // per block because each block has its own attention.
        const size_t budget = size_t(nodes.add_product(104 + extra, d.blocks).add(2048).value());
        // A huge but countable attention is refused here, before any tensor of the graph is made.
        if (!call.fits(budget)) return call.fail(": ctx alloc failed.");
        vxg_h3::DecodeBuilder(call, d).build();
        return call.run(budget);
    });
}
