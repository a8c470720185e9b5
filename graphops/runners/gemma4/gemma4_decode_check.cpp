/*
 * Checks the arguments of a decode step by step and returns the first refusal as text. Scalars
 * come first, then the geometry arrays and cache sources, then the weight arrays, then each
 * layer's attention and projections, and last the output head and the per-layer-input table. The
 * order matters: each step indexes arrays or follows sources that an earlier step has checked. One
 * ModelArgCheck carries the label and the refusal through all helpers, which return false to stop.
 */
#include "runners/gemma4/gemma4_decode_check.h"

#include <string_view>

#include "runners/gemma4/gemma4_window_plan.h"
#include "runners/shared/model_arg_check.h"

namespace vxg_gemma4 {

namespace {

constexpr const char* kShared = "Shared layer has no KV data available.";

bool arrays_given(vxg::ModelArgCheck& c, const Gemma4DecodeArgs& a) {
    // Key norms and cache arrays are read only for layers that are their own source, so they are
    // demanded only if such a layer exists.
    const bool owners = [&] {
        for (int l = 0; l < a.n_layers; ++l)
            if (a.kv_sources[l] == l) return true;
        return false;
    }();
    return c.require(a.attn_norm && a.wq.ptr && a.wq.shapes() && a.attn_q_norm && a.wo.ptr && a.wo.shapes() &&
                         a.attn_post_norm && a.ffn_norm && a.ffn_down.ptr && a.ffn_down.shapes() &&
                         a.ffn_post_norm && a.rope_bases && a.layer_scales && a.n_rots,
                     "a per-layer weight or value array is missing.") &&
           c.require(!owners || (a.k_caches && a.v_caches && a.attn_k_norm),
                     "the key/value caches or key norms are missing.");
}

// The owning layer whose caches layer l reads (sources checked to come earlier).
int owner_of(const Gemma4DecodeArgs& a, int l) {
    while (a.kv_sources[l] != l) l = a.kv_sources[l];
    // The walk ends because each source is at or before its layer. With sources {0, 0, 1}, layer 2
    // goes to 1 and then to 0.
    return l;
}

// Checks one layer's cache capacity, heads, rotary setup and norms. Capacity and ring flag come
// from the direct source s, while head width and key/value head count are held against the final
// owner o.
bool attention_fits(vxg::ModelArgCheck& c, const Gemma4DecodeArgs& a, int l) {
    const int s = a.kv_sources[l], o = owner_of(a, l);
    const int hd = a.head_dims[l], cap = a.kv_rows[s];
    const std::string at = "layer " + std::to_string(l);
    if (!c.require(cap >= 1, at + " has a cache capacity below 1.")) return false;
    // A global cache has a row for each position, so position 511 needs at least 512 rows. A layer
    // whose source has a nonzero swa flag may have fewer rows than the position.
    if (!c.require(a.swa_layers[s] != 0 || cap > a.position,
                   at + " has a global cache of " + std::to_string(cap) + " rows, too short for position " +
                       std::to_string(a.position) + ".")) return false;
    if (!c.require(hd >= 1 && a.n_kv_heads[l] >= 1, at + " has no valid head geometry.")) return false;
    if (!c.require(hd == a.head_dims[o], at + " head width differs from the layer whose caches it reads."))
        return false;
    if (!c.heads(l, a.n_heads, a.n_kv_heads[o])) return false;
    // Rotation works on pairs of dimensions, so the count must be even and fit in the head: a
    // width of 64 allows 2 to 64.
    const int rots = a.n_rots[l];
    if (!c.require(rots >= 2 && rots <= hd && rots % 2 == 0, at + " has an invalid rotary dimension count."))
        return false;
    // Factors apply only where the source's swa flag is 0, the same rule as rotary_pairs(). A
    // layer with 64 rotary dimensions needs 32 factors.
    const bool factors = a.rope_freqs && a.n_rope_freqs > 0 && a.swa_layers[s] == 0;
    if (!c.require(!factors || a.n_rope_freqs >= rots / 2, at + " has fewer frequency factors than rotary pairs."))
        return false;
    if (!c.require(a.attn_norm[l] && a.attn_q_norm[l] && a.attn_post_norm[l] && a.ffn_norm[l] && a.ffn_post_norm[l],
                   at + " norm weight is missing."))
        return false;
    // A sharing layer stores no keys or values of its own, so its key norm and cache pointers may
    // be missing.
    if (s != l) return true;
    int64_t bytes = 0;
    return c.require(a.attn_k_norm[l] != nullptr, at + " key norm is missing.") &&
           c.cache("key cache", l, a.k_caches[l], a.kv_type, hd, cap, a.n_kv_heads[l], bytes) &&
           c.cache("value cache", l, a.v_caches[l], a.kv_type, hd, cap, a.n_kv_heads[l], bytes);
}

bool projections_fit(vxg::ModelArgCheck& c, const Gemma4DecodeArgs& a, int l) {
    // Widths are widened to 64 bits before multiplying. With head width 256, 8 query heads and 2
    // key/value heads, qw is 2048 and kvw is 512, so a fused projection has 3072 rows.
    const int64_t qw = int64_t(a.head_dims[l]) * a.n_heads, kvw = int64_t(a.head_dims[l]) * a.n_kv_heads[l];
    const int64_t e = a.n_embd;
    const bool sharing = a.kv_sources[l] != l;
    if (sharing) {
        // Only the query rows are used; a fused projection's first rows are the queries.
        const int64_t rows = a.wq.ne1[l] == qw + 2 * kvw ? qw + 2 * kvw : qw;
        if (!c.weight("wq", l, a.wq.at(l), e, rows)) return false;
    } else if (a.separate_kv(l)) {
        if (!c.require(a.wk.shapes() && a.wv.ptr && a.wv.shapes(), "separate key/value projections are incomplete."))
            return false;
        if (!c.weight("wq", l, a.wq.at(l), e, qw) || !c.weight("wk", l, a.wk.at(l), e, kvw) ||
            !c.weight("wv", l, a.wv.at(l), e, kvw))
            return false;
    } else if (!c.weight("wq", l, a.wq.at(l), e, qw + 2 * kvw)) {
        return false;
    }
    // The output projection runs the other way, from the joined query heads back to the embedding
    // width.
    if (!c.weight("wo", l, a.wo.at(l), qw, e)) return false;
    // The arguments carry no feed-forward width, so f is taken from the gate matrix, and the up
    // and down projections must then agree with it.
    int64_t f = 0;
    if (a.separate_gate(l)) {
        if (!c.require(a.ffn_gate.shapes() && a.ffn_up.ptr && a.ffn_up.shapes(), "separate gate/up projections are incomplete."))
            return false;
        f = a.ffn_gate.ne1[l];
        if (!c.weight("ffn_gate", l, a.ffn_gate.at(l), e, f) || !c.weight("ffn_up", l, a.ffn_up.at(l), e, f))
            return false;
    } else {
        if (!c.require(a.ffn_gate_up.ptr && a.ffn_gate_up.shapes(), "the fused gate/up projections are missing."))
            return false;
        const int64_t f2 = a.ffn_gate_up.ne1[l];
        // The fused matrix stacks gate and up rows, so 6144 rows give f = 3072. The check below
        // refuses odd counts and also 0, before f is used.
        f = f2 / 2;
        if (!c.require(f2 >= 2 && f2 % 2 == 0, "layer " + std::to_string(l) + " ffn_gate_up has an odd row count.") ||
            !c.weight("ffn_gate_up", l, a.ffn_gate_up.at(l), e, f2))
            return false;
    }
    if (!c.weight("ffn_down", l, a.ffn_down.at(l), f, e)) return false;
    if (!a.ple_block(l)) return true;
    // The gate maps the embedding to ple_dim and the projection maps it back, so their shapes
    // mirror each other.
    return c.require(a.ple_gate.shapes() && a.ple_proj.ptr && a.ple_proj.shapes() && a.ple_post_norm &&
                         a.ple_post_norm[l],
                     "layer " + std::to_string(l) + " per-layer input block is incomplete.") &&
           c.weight("ple_gate", l, a.ple_gate.at(l), e, a.ple_dim) &&
           c.require(a.ple_proj.has(l), "layer " + std::to_string(l) + " ple_proj is missing.") &&
           c.weight("ple_proj", l, a.ple_proj.at(l), a.ple_dim, e);
}

}  // namespace

std::string gemma4_decode_refusal(const Gemma4DecodeArgs& a, const char* label, int64_t last_position) {
    vxg::ModelArgCheck c(label);
    if (!c.require(a.n_layers >= 0, "negative layer count.") ||
        !c.require(a.hidden && a.n_embd >= 1, "the hidden state is missing.") ||
        !c.require(a.position >= 0, "negative position.") ||
        !c.require(a.position <= last_position, "position past the largest position.") ||
        !c.require(a.n_heads >= 1, "no query heads."))
        return c.refusal();
    if (a.n_layers > 0) {
        if (!c.require(a.head_dims && a.n_kv_heads && a.kv_rows && a.swa_layers && a.kv_sources,
                       "a per-layer geometry array is missing."))
            return c.refusal();
        // All sources are checked before any layer is examined, because owner_of follows them
        // without bounds checks and could loop forever on a later source.
        for (int l = 0; l < a.n_layers; ++l) {
            const int s = a.kv_sources[l];
            if (!c.require(s >= 0 && s < a.n_layers, "layer " + std::to_string(l) + " reads the caches of layer " +
                                                         std::to_string(s) + ", outside the model."))
                return c.refusal();
            if (s > l) {
                // The label is compared by its text, not its pointer, so an equal string from
                // elsewhere also gets the fixed sentence.
                if (std::string_view(label) == kG4DecodeLabel) return kShared;
                c.require(false, "layer " + std::to_string(l) + " reads the caches of layer " + std::to_string(s) +
                                     ", a later layer.");
                return c.refusal();
            }
        }
        if (!arrays_given(c, a)) return c.refusal();
        for (int l = 0; l < a.n_layers; ++l)
            if (!attention_fits(c, a, l) || !projections_fit(c, a, l)) return c.refusal();
    }
    // The layer argument is -1 for matrices that belong to the whole model.
    if (a.head_in_graph() && !c.weight("output", -1, a.output.weight(), a.n_embd, a.n_vocab)) return c.refusal();
    if (a.token_path() && a.n_layers > 0) {
        // One table row holds the inputs of all layers side by side: 30 layers of 256 values make
        // a row of 7680.
        const int64_t width = int64_t(a.n_layers) * a.ple_dim;
        if (!c.table("ple_tok_embd", a.ple_tok_embd.weight(), width, 1) ||
            !c.token("per-layer input token", a.token, a.ple_tok_embd.ne1))
            return c.refusal();
        // The model projection is optional and is checked only when its norm is given too.
        if (a.ple_model_proj.ptr && a.ple_proj_norm &&
            !c.weight("ple_model_proj", -1, a.ple_model_proj.weight(), a.n_embd, width))
            return c.refusal();
    }
    return c.refusal();
}

}  // namespace vxg_gemma4
