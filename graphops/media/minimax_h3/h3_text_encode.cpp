// The text encoder of the MiniMax H3 generator: decoder-style layers over hidden states
// the front-end has already embedded.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graphops/minimax_h3.h"
#include "media/minimax_h3/h3_call.h"
#include "media/minimax_h3/h3_encoder_records.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"

namespace vxg_h3 {

namespace {

using Desc = VXGgmlMiniMaxH3TextEncodeDesc;

// The null and size tests come first, so the other fields are read only from a descriptor of the
// expected size. layer_additions is not required here, since additions_read treats a null table as
// no additions. Head geometry is tested later, in the entry.
bool descriptor_set(const Desc* d) {
    return d && d->size == kTextDescBytes && d->hidden_in && d->hidden_out && d->rope_cos && d->rope_sin &&
           d->layer_table && d->layers >= 1 && d->tokens >= 1;
}

// Norms and projections of every layer; the feed-forward width is the gate's.
std::string check_layers(const Desc& d) {
    // Widening before the product keeps heads x head width from overflowing 32 bits.
    const int64_t E = d.hidden, Q = int64_t(d.heads) * d.head_dim, KV = int64_t(d.kv_heads) * d.head_dim;
    for (int i = 0; i < d.layers; ++i) {
        const VXGH3TextLayer& l = d.layer_table[i];
        const std::string w = "layer " + std::to_string(i);
        if (!l.attn_norm || !l.ffn_norm) return ": " + w + " norm is missing.";
        // The gate sets F itself, so its own output width cannot mismatch here; up and down are
        // then held to it. A width such as 2^59 that all three agree on passes this check and is
        // caught by check_activations.
        const int64_t F = l.gate.out;
        const std::string p = linears_problem({{l.q, E, Q, w + " q projection"},
                                               {l.k, E, KV, w + " k projection"},
                                               {l.v, E, KV, w + " v projection"},
                                               {l.out, Q, E, w + " output projection"},
                                               {l.gate, E, F, w + " gate projection"},
                                               {l.up, E, F, w + " up projection"},
                                               {l.down, F, E, w + " down projection"}});
        if (!p.empty()) return ": " + p;
    }
    return {};
}

// Slices of the layer additions the layers read.
int64_t additions_read(const Desc& d) {
    // A null table or a count below one gives zero, and a count past the layers is cut to them:
    // 2147483647 additions over 2 layers read 2 slices.
    return d.layer_additions && d.additions >= 1 ? std::min(d.additions, d.layers) : 0;
}

// What the graph makes over the tokens: the attention holds every pair of tokens per head.
std::string check_activations(const Desc& d) {
    const int64_t E = d.hidden, N = d.tokens, Q = int64_t(d.heads) * d.head_dim;
    int64_t F = 0;
    // Layers may differ in feed-forward width, so the widest one stands for all of them.
    for (int i = 0; i < d.layers; ++i) F = std::max(F, d.layer_table[i].gate.out);
    // The k and v projections need no entry: kv_heads divides heads, so they are no wider than Q.
    // The scores grow fastest: 2147483647 x 2147483647 still fits int64, but times 8 heads it does
    // not.
    const std::string p = activations_problem({{E, N, "hidden states"},
                                               {E, N, "layer additions", additions_read(d)},
                                               {d.head_dim, N, "rotary table"},
                                               {Q, N, "q projection"},
                                               {F, N, "gate projection"},
                                               {N, N, "attention scores", d.heads}});
    return p.empty() ? p : ": " + p;
}

// Lays out the graph on the call's context. It refers to the caller's descriptor and owns the mask
// values, so the entry keeps it alive until run returns.
class TextBuilder {
public:
    TextBuilder(H3Call& call, const Desc& d) : call_(call), ctx_(call.ctx()), d_(d) {}

    void build() {
        const int64_t E = d_.hidden, Dh = d_.head_dim, N = d_.tokens;
        ggml_tensor* x = call_.input(d_.hidden_in, E, N);
        const int64_t A = additions_read(d_);
        // Stays null when A is zero; the loop below touches it only for i < A.
        ggml_tensor* adds = A ? call_.input(d_.layer_additions, E, N, A) : nullptr;
        cos_ = call_.input(d_.rope_cos, Dh, N);
        sin_ = call_.input(d_.rope_sin, Dh, N);
        if (d_.causal) {
            // Row q is a query and column k a key, matching the layout of the scores. With N = 3
            // the rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0), so a token sees itself and
            // what comes before it.
            mask_host_.assign(size_t(N * N), 0.0f);
            for (int64_t q = 0; q < N; ++q)
                for (int64_t k = q + 1; k < N; ++k) mask_host_[size_t(q * N + k)] = -INFINITY;
            mask_ = call_.input(mask_host_.data(), N, N);
        }
        for (int i = 0; i < d_.layers; ++i) {
            const VXGH3TextLayer& l = d_.layer_table[i];
            // The branch reads the normed state, while the sum keeps the state from before the
            // norm.
            x = ggml_add(ctx_, x, attention(l, norm(x, l.attn_norm, E)));
            ggml_tensor* h = norm(x, l.ffn_norm, E);
            ggml_tensor* g = ggml_silu(ctx_, proj(l.gate, h));
            x = ggml_add(ctx_, x, proj(l.down, ggml_mul(ctx_, g, proj(l.up, h))));
            // The addition goes in after both residual sums, so it reaches the next layer, or the
            // final norm, but not the layer it belongs to. Slice i starts i x nb[2] bytes into the
            // table.
            if (i < A) x = ggml_add(ctx_, x, ggml_view_2d(ctx_, adds, E, N, adds->nb[1], size_t(i) * adds->nb[2]));
        }
        if (d_.final_norm) x = norm(x, d_.final_norm, E);
        call_.output(x, d_.hidden_out);
    }

private:
    // RMS norm runs along the first axis, so n must be that axis's length: E for hidden states, Dh
    // for queries and keys already split into heads.
    ggml_tensor* norm(ggml_tensor* x, const float* w, int64_t n) {
        return ggml_mul(ctx_, ggml_rms_norm(ctx_, x, d_.eps), call_.vector(w, n));
    }
    ggml_tensor* proj(const VXGH3Lin& lin, ggml_tensor* x) { return call_.apply(call_.linear(lin), x, true); }

    ggml_tensor* attention(const VXGH3TextLayer& l, ggml_tensor* h) {
        const int64_t Dh = d_.head_dim, H = d_.heads, Hkv = d_.kv_heads, N = d_.tokens;
        ggml_tensor* q = ggml_reshape_3d(ctx_, proj(l.q, h), Dh, H, N);
        ggml_tensor* k = ggml_reshape_3d(ctx_, proj(l.k, h), Dh, Hkv, N);
        ggml_tensor* v = ggml_reshape_3d(ctx_, proj(l.v, h), Dh, Hkv, N);
        // The norms act on each head separately and come before the rotation. Either may be
        // missing without the other.
        if (l.q_norm) q = norm(q, l.q_norm, Dh);
        if (l.k_norm) k = norm(k, l.k_norm, Dh);
        // The last argument is the rotary width, here the whole head, which is why the tables hold
        // Dh values per token.
        q = h3_vit_rope(ctx_, q, cos_, sin_, int(Dh), int(H), int(N), int(Dh));
        k = h3_vit_rope(ctx_, k, cos_, sin_, int(Dh), int(Hkv), int(N), int(Dh));
        // Query head j reads kv head j / (H / Hkv) through the product's broadcast.
        ggml_tensor* qh = ggml_permute(ctx_, q, 0, 2, 1, 3);
        ggml_tensor* kh = ggml_permute(ctx_, k, 0, 2, 1, 3);
        // The result is [N keys, N queries, H]. ggml repeats the first operand over the heads of
        // the second, so the keys must come first and H must be a multiple of Hkv.
        ggml_tensor* scores = ggml_mul_mat(ctx_, kh, qh);
        // The scale is applied before the mask is added, and the softmax runs over the keys. A
        // null mask lets every token see all the others. For Dh = 64 the scale is 0.125.
        ggml_tensor* p = ggml_soft_max_ext(ctx_, scores, mask_, float(1.0 / std::sqrt(double(Dh))), 0.0f);
        // Values become [N, Dh, Hkv] so that the product sums over the tokens. The copy is needed
        // because ggml_mul_mat refuses a transposed first operand.
        ggml_tensor* vt = ggml_cont(ctx_, ggml_permute(ctx_, v, 1, 2, 0, 3));
        ggml_tensor* o = ggml_mul_mat(ctx_, vt, p);
        // Back to [Dh, H, N], made contiguous so that the reshape can join the heads of a token
        // into one row of H x Dh.
        o = ggml_cont(ctx_, ggml_permute(ctx_, o, 0, 2, 1, 3));
        return proj(l.out, ggml_reshape_2d(ctx_, o, H * Dh, N));
    }

    H3Call& call_;
    ggml_context* ctx_;
    const Desc& d_;
    ggml_tensor* cos_ = nullptr;
    ggml_tensor* sin_ = nullptr;
    ggml_tensor* mask_ = nullptr;
    std::vector<float> mask_host_;
};

}  // namespace

}  // namespace vxg_h3

extern "C" int VXGgml_MiniMaxH3TextEncode(const VXGgmlMiniMaxH3TextEncodeDesc* desc) {
    static const vxg::EntryName kEntry{vxg::UnknownErrorForm::kEntrySuffix, "MiniMaxH3TextEncode"};
    return vxg::guarded_entry(kEntry, 0, [&]() -> int {
        if (!vxg_h3::descriptor_set(desc)) return vxg::fail("MiniMaxH3TextEncode: bad descriptor.");
        if (!vxg::ensure_backend()) return 0;
        const auto& d = *desc;
        // kv_heads is tested for being positive before it divides. The checks below build their
        // widths from these fields, so this test comes ahead of them.
        if (d.heads < 1 || d.kv_heads < 1 || d.heads % d.kv_heads != 0 || d.hidden < 1 || d.head_dim < 1)
            return vxg::fail("MiniMaxH3TextEncode: bad head geometry.");
        std::string problem = vxg_h3::check_layers(d);
        if (problem.empty()) problem = vxg_h3::check_activations(d);
        if (!problem.empty()) return vxg::fail(kEntry.name + problem);
        vxg_h3::H3Call call(kEntry.name);
        if (!call.init()) return 0;
        // A node allowance that grows with the layers: 2 layers give 2 x 104 + 2048 = 2256.
        // Operators added to a layer must still fit its share.
        const size_t budget = size_t(d.layers) * 104 + 2048;
        if (!call.fits(budget)) return call.fail(": ctx alloc failed.");
        // Named rather than temporary, so that mask_host_ outlives the run below.
        vxg_h3::TextBuilder builder(call, d);
        builder.build();
        return call.run(budget);
    });
}
