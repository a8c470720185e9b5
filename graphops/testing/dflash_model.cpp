/*
 * Builds a small seeded draft model, hands it to the library's inject and draft calls, and
 * computes the same steps in plain double loops as a reference. Injection turns feature rows into
 * keys and values at chosen cache slots; drafting runs a block of tokens that attends to those
 * cached rows and to itself. Both sides share the float weights but not the caches: the library
 * gets k_cache and v_cache, while ref_inject fills ref_k and ref_v, which ref_draft reads. A
 * comparison of drafts therefore needs inject and ref_inject called first with the same rows.
 */
#include "testing/dflash_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphops.h"
#include "runtime/memory/host_buffer_cache.h"
#include "testing/model_weights.h"

namespace vxg_test {

namespace {

using Rows = std::vector<std::vector<double>>;

// out[o] = sum_e w[o * in + e] x[e] for every row of x.
Rows matmul(const std::vector<float>& w, int in, int out, const Rows& x) {
    Rows y(x.size(), std::vector<double>(size_t(out)));
    for (size_t r = 0; r < x.size(); ++r)
        for (int o = 0; o < out; ++o) {
            double acc = 0;
            for (int e = 0; e < in; ++e) acc += double(w[size_t(o) * size_t(in) + size_t(e)]) * x[r][size_t(e)];
            y[r][size_t(o)] = acc;
        }
    return y;
}

// RMS norm of every width-wide piece of v, times w.
void rms_norm(std::vector<double>& v, const std::vector<float>& w, int width, double eps) {
    // v may hold several heads side by side; each piece is normed alone and all share w, so
    // v.size() must be a multiple of width. For width 2 and {3, 4} the mean square is 12.5, giving
    // about {0.849, 1.131} before the weights. eps inside the root keeps an all-zero piece finite.
    for (size_t at = 0; at < v.size(); at += size_t(width)) {
        double ss = 0;
        for (int i = 0; i < width; ++i) ss += v[at + size_t(i)] * v[at + size_t(i)];
        const double inv = 1.0 / std::sqrt(ss / width + eps);
        for (int i = 0; i < width; ++i) v[at + size_t(i)] *= inv * double(w[size_t(i)]);
    }
}

// NEOX rotation of every head of v at position pos.
void rope(std::vector<double>& v, int head_dim, int pos, double base, double scale) {
    const int half = head_dim / 2;
    for (size_t at = 0; at < v.size(); at += size_t(head_dim))
        for (int i = 0; i < half; ++i) {
            // Element i is paired with i + half, not with its neighbour, and the angle falls as i
            // grows. With head_dim 16, base 10000 and scale 1, i = 4 turns by pos / 100.
            const double theta = scale * pos * std::pow(base, -2.0 * i / head_dim);
            const double a = v[at + size_t(i)], b = v[at + size_t(i + half)];
            v[at + size_t(i)] = a * std::cos(theta) - b * std::sin(theta);
            v[at + size_t(i + half)] = a * std::sin(theta) + b * std::cos(theta);
        }
}

// y_i = sum_{j <= min(K-1, i)} (w[t][c] + g_i[t * groups + c / width]) x_{i-j}[c], t = phase K + j.
Rows grouped_conv(const DFlashSpec& s, const Rows& x, const Rows& g, const std::vector<float>& w, int phase) {
    // Number of neighbouring channels that share one gate value: 32 channels in 4 groups give 8,
    // so channel 10 uses gate 1.
    const int width = s.n_embd / s.conv_groups;
    Rows y(x.size(), std::vector<double>(size_t(s.n_embd), 0.0));
    // The filter is causal: row i reads only itself and earlier rows of the block, so row 0 uses
    // tap 0 alone.
    for (size_t i = 0; i < x.size(); ++i)
        for (int j = 0; j < s.conv_taps && j <= int(i); ++j) {
            // The weights and gates hold two sets of taps in a row, and phase picks the set. With
            // 3 taps, phase 1 reads tap rows 3 to 5.
            const int t = phase * s.conv_taps + j;
            for (int c = 0; c < s.n_embd; ++c) {
                // The gate comes from the row being written, i, not from the row i - j that the
                // tap reads.
                const double tap = double(w[size_t(t) * size_t(s.n_embd) + size_t(c)]) +
                                   g[i][size_t(t) * size_t(s.conv_groups) + size_t(c / width)];
                y[i][size_t(c)] += tap * x[i - size_t(j)][size_t(c)];
            }
        }
    return y;
}

// Meant for norm weights, which multiply an already normed value: after the shift by one, a drawn
// zero leaves that value as it is.
std::vector<float> ones_near(size_t n, uint32_t seed) {
    std::vector<float> v = seeded_values(n, seed, 0.2f);
    for (float& x : v) x += 1.0f;
    return v;
}

// Collects one address per layer. They point into the layers' own vectors, so they hold only while
// neither layers nor those vectors are resized.
template <class T>
std::vector<const T*> ptrs(const std::vector<DFlashModel::Layer>& layers, std::vector<float> DFlashModel::Layer::*m) {
    std::vector<const T*> out;
    for (const auto& l : layers) out.push_back(reinterpret_cast<const T*>((l.*m).data()));
    return out;
}

// The five per-layer arrays of a matrix tuple.
struct Tuple {
    std::vector<const void*> ptr;
    std::vector<int> type;
    std::vector<int64_t> ne0, ne1;
    std::vector<uint64_t> bytes;
    Tuple(const std::vector<DFlashModel::Layer>& layers, std::vector<float> DFlashModel::Layer::*m, int in) {
        // A member left empty, such as a gate matrix when the convolution is off, becomes a null
        // pointer with no outputs and zero bytes, yet keeps its place so that index l still means
        // layer l.
        for (const auto& l : layers) {
            const auto& v = l.*m;
            ptr.push_back(v.empty() ? nullptr : v.data());
            // Type 0 is GGML_TYPE_F32, the only type this model stores.
            type.push_back(0);
            ne0.push_back(in);
            // The output count is derived from the size: with the default spec wq has 2048 floats
            // and 32 inputs, hence 64 outputs.
            ne1.push_back(in > 0 ? int64_t(v.size()) / in : 0);
            bytes.push_back(v.size() * sizeof(float));
        }
    }
};

}  // namespace

DFlashModel::DFlashModel(const DFlashSpec& spec, uint32_t seed) : s(spec) {
    const size_t e = size_t(s.n_embd), hd = size_t(s.head_dim), kv = hd * size_t(s.n_kv_heads),
                 q = hd * size_t(s.n_heads), ff = size_t(s.n_ff), V = size_t(s.n_vocab);
    // Each array takes the next seed, so seed 1 gives fc 1001 and fc_norm 1002. The order of the
    // calls below is thus part of what a seed means: adding or moving one changes the arrays drawn
    // after it. Turning the selector on also changes the layer weights, since its three tables are
    // drawn first.
    uint32_t k = seed * 1000;
    auto w = [&](size_t n, float scale) { return seeded_values(n, ++k, scale); };
    fc = w(size_t(s.feat) * e, 0.3f);
    fc_norm = ones_near(e, ++k);
    tok_embd = w(V * e, 1.0f);
    lm_head = w(V * e, 0.4f);
    output_norm = ones_near(e, ++k);
    if (s.sel_dim > 0) {
        // sel_proj maps a hidden row to D values, while sel_prev and sel_cand hold one D-wide row
        // for each vocabulary id.
        const size_t D = size_t(s.sel_dim);
        sel_proj = w(D * e, 0.3f);
        sel_prev = w(D * V, 0.5f);
        sel_cand = w(D * V, 0.5f);
    }
    layers.resize(size_t(s.n_layers));
    for (Layer& l : layers) {
        l.wk_inj = w(kv * e, 0.3f);
        l.wv_inj = w(kv * e, 0.3f);
        l.k_norm_inj = ones_near(hd, ++k);
        l.attn_norm = ones_near(e, ++k);
        l.wq = w(q * e, 0.3f);
        l.wk = w(kv * e, 0.3f);
        l.wv = w(kv * e, 0.3f);
        l.q_norm = ones_near(hd, ++k);
        l.k_norm = ones_near(hd, ++k);
        l.wo = w(e * q, 0.2f);
        l.ffn_norm = ones_near(e, ++k);
        l.gate = w(ff * e, 0.3f);
        l.up = w(ff * e, 0.3f);
        l.down = w(e * ff, 0.2f);
        // Two sets of taps per sublayer, one for its input and one for its output. The gate
        // matrices give one value per group and tap, computed from an n_embd-wide row.
        if (s.conv_taps > 0) {
            const size_t taps = 2 * size_t(s.conv_taps);
            l.conv_attn_w = w(e * taps, 0.4f);
            l.conv_ffn_w = w(e * taps, 0.4f);
            l.conv_attn_gate = w(size_t(s.conv_groups) * taps * e, 0.1f);
            l.conv_ffn_gate = w(size_t(s.conv_groups) * taps * e, 0.1f);
        }
        l.k_cache = AlignedFloats(cache_floats(), size_t(s.cache_offset));
        l.v_cache = AlignedFloats(cache_floats(), size_t(s.cache_offset));
    }
    // One zeroed array per layer, with head_dim varying fastest, then the cache row, then the
    // head. Slots that ref_inject never writes stay zero.
    ref_k.assign(size_t(s.n_layers), std::vector<double>(cache_floats(), 0.0));
    ref_v = ref_k;
}

std::vector<float> DFlashModel::features(int count, uint32_t seed) const {
    return seeded_values(size_t(s.feat) * size_t(count), seed, 1.0f);
}

// The order must follow the parameters of VXGgml_DFlashInject exactly. Many neighbours share a
// type, so two swapped arguments could still compile.
int DFlashInjectArgs::invoke() const {
    return VXGgml_DFlashInject(
        features, feat_width, count, slots, positions, n_layers, n_embd, head_dim, eps, freq_base, freq_scale,
        n_kv_heads, kv_rows, fc, fc_type, fc_ne0, fc_ne1, fc_bytes, fc_norm, wk, wk_type, wk_ne0, wk_ne1, wk_bytes, wv,
        wv_type, wv_ne0, wv_ne1, wv_bytes, k_norm, k_cache, v_cache, kv_type);
}

// Describes the model's arrays to the library and returns the result of the call. It leaves ref_k
// and ref_v alone; ref_inject has to be called separately for those.
int DFlashModel::inject(const float* feats, int count, const std::vector<int64_t>& slots,
                        const std::vector<int32_t>& positions, int feat_width,
                        const std::function<void(DFlashInjectArgs&)>& edit) {
    // A negative feat_width means the model's own. Another value changes both the declared feature
    // width and fc_ne0, while fc_bytes keeps the real size of fc.
    const int fw = feat_width < 0 ? s.feat : feat_width;
    // The argument struct stores bare pointers into these locals, so they have to stay alive until
    // invoke returns.
    Tuple wk(layers, &Layer::wk_inj, s.n_embd), wv(layers, &Layer::wv_inj, s.n_embd);
    auto kn = ptrs<float>(layers, &Layer::k_norm_inj);
    std::vector<void*> kc, vc;
    for (Layer& l : layers) {
        kc.push_back(l.k_cache.data());
        vc.push_back(l.v_cache.data());
    }
    DFlashInjectArgs a;
    a.features = feats;
    a.feat_width = fw;
    a.count = count;
    // An empty vector is passed as null. ref_inject has no such case: it needs a slot and a
    // position for each row.
    a.slots = slots.empty() ? nullptr : slots.data();
    a.positions = positions.empty() ? nullptr : positions.data();
    a.n_layers = s.n_layers;
    a.n_embd = s.n_embd;
    a.head_dim = s.head_dim;
    a.eps = s.eps;
    a.freq_base = s.freq_base;
    a.freq_scale = s.freq_scale;
    a.n_kv_heads = s.n_kv_heads;
    a.kv_rows = s.kv_rows;
    a.fc = fc.data();
    a.fc_type = 0;
    a.fc_ne0 = fw;
    a.fc_ne1 = s.n_embd;
    a.fc_bytes = fc.size() * sizeof(float);
    a.fc_norm = fc_norm.data();
    a.wk = wk.ptr.data();
    a.wk_type = wk.type.data();
    a.wk_ne0 = wk.ne0.data();
    a.wk_ne1 = wk.ne1.data();
    a.wk_bytes = wk.bytes.data();
    a.wv = wv.ptr.data();
    a.wv_type = wv.type.data();
    a.wv_ne0 = wv.ne0.data();
    a.wv_ne1 = wv.ne1.data();
    a.wv_bytes = wv.bytes.data();
    a.k_norm = kn.data();
    a.k_cache = kc.data();
    a.v_cache = vc.data();
    a.kv_type = 0;
    // The edit runs once all fields are filled, so it can override any single argument and leave
    // the rest valid.
    if (edit) edit(a);
    return a.invoke();
}

// fc and its norm are applied once, and each layer then projects the same rows with its own
// weights. Keys are normed per head and rotated by their position; values are stored just as
// projected.
void DFlashModel::ref_inject(const std::vector<float>& feats, int count, const std::vector<int64_t>& slots,
                             const std::vector<int32_t>& positions) {
    Rows f(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r)
        f[size_t(r)].assign(feats.begin() + r * s.feat, feats.begin() + (r + 1) * s.feat);
    Rows x = matmul(fc, s.feat, s.n_embd, f);
    for (auto& row : x) rms_norm(row, fc_norm, s.n_embd, s.eps);
    const int kvw = s.head_dim * s.n_kv_heads;
    for (int l = 0; l < s.n_layers; ++l) {
        const Layer& L = layers[size_t(l)];
        Rows k = matmul(L.wk_inj, s.n_embd, kvw, x), v = matmul(L.wv_inj, s.n_embd, kvw, x);
        for (int r = 0; r < count; ++r) {
            rms_norm(k[size_t(r)], L.k_norm_inj, s.head_dim, s.eps);
            rope(k[size_t(r)], s.head_dim, positions[size_t(r)], s.freq_base, s.freq_scale);
            for (int h = 0; h < s.n_kv_heads; ++h)
                for (int i = 0; i < s.head_dim; ++i) {
                    // All rows of one head lie together. With head_dim 16 and kv_rows 12, head 1
                    // at slot 3 starts at (12 + 3) * 16 = 240. If a slot is listed twice, the
                    // later row wins.
                    const size_t at = (size_t(h) * size_t(s.kv_rows) + size_t(slots[size_t(r)])) * size_t(s.head_dim) + size_t(i);
                    ref_k[size_t(l)][at] = k[size_t(r)][size_t(h * s.head_dim + i)];
                    ref_v[size_t(l)][at] = v[size_t(r)][size_t(h * s.head_dim + i)];
                }
        }
    }
}

int DFlashDraftArgs::invoke() const {
    return VXGgml_DFlashDraftBlock(
        tokens, n_block, positions, n_layers, n_embd, head_dim, n_heads, n_kv_heads, eps, freq_base, freq_scale,
        attn_scale, logit_scale, logit_softcap, ctx_rows, ctx_positions, sliding_window, attn_norm, wq, wq_type, wq_ne0,
        wq_ne1, wq_bytes, wk, wk_type, wk_ne0, wk_ne1, wk_bytes, wv, wv_type, wv_ne0, wv_ne1, wv_bytes, q_norm, k_norm,
        wo, wo_type, wo_ne0, wo_ne1, wo_bytes, ffn_norm, ffn_gate, ffn_gate_type, ffn_gate_ne0, ffn_gate_ne1,
        ffn_gate_bytes, ffn_up, ffn_up_type, ffn_up_ne0, ffn_up_ne1, ffn_up_bytes, ffn_down, ffn_down_type,
        ffn_down_ne0, ffn_down_ne1, ffn_down_bytes, k_cache, v_cache, kv_type, output_norm, tok_embd, tok_embd_type,
        tok_embd_ne0, tok_embd_ne1, tok_embd_bytes, lm_head, lm_head_type, lm_head_ne0, lm_head_ne1, lm_head_bytes,
        n_vocab, out_ids, out_probs, conv_taps, conv_group_width, conv_groups, conv_attn_w, conv_attn_gate,
        conv_attn_gate_type, conv_attn_gate_ne0, conv_attn_gate_ne1, conv_attn_gate_bytes, conv_ffn_w, conv_ffn_gate,
        conv_ffn_gate_type, conv_ffn_gate_ne0, conv_ffn_gate_ne1, conv_ffn_gate_bytes, sel_dim, sel_top_k, sel_proj,
        sel_proj_type, sel_proj_ne0, sel_proj_ne1, sel_proj_bytes, sel_prev_embd, sel_prev_embd_type, sel_prev_embd_ne0,
        sel_prev_embd_ne1, sel_prev_embd_bytes, sel_cand_embd, sel_cand_embd_type, sel_cand_embd_ne0, sel_cand_embd_ne1,
        sel_cand_embd_bytes, out_scores, out_topk_ids);
}

// Passes the whole model and the block to the library and returns the result of the call. The
// shapes come from the spec, so the selector and convolution arguments are filled or nulled
// according to sel_dim and conv_taps.
int DFlashModel::draft(const std::vector<int32_t>& tokens, const std::vector<int32_t>& positions,
                       const std::vector<int32_t>& ctx_positions, DFlashDraftOut& out, int ctx_rows,
                       const std::function<void(DFlashDraftArgs&)>& edit) {
    const int n = int(tokens.size()), e = s.n_embd, hd = s.head_dim;
    const int qw = hd * s.n_heads, kvw = hd * s.n_kv_heads;
    // wo reads the joined query heads and down reads the n_ff values, so their input widths differ
    // from the n_embd of the other matrices.
    Tuple wq(layers, &Layer::wq, e), wk(layers, &Layer::wk, e), wv(layers, &Layer::wv, e), wo(layers, &Layer::wo, qw);
    Tuple gate(layers, &Layer::gate, e), up(layers, &Layer::up, e), down(layers, &Layer::down, s.n_ff);
    Tuple cag(layers, &Layer::conv_attn_gate, e), cfg(layers, &Layer::conv_ffn_gate, e);
    (void)kvw;
    auto an = ptrs<float>(layers, &Layer::attn_norm), qn = ptrs<float>(layers, &Layer::q_norm),
         kn = ptrs<float>(layers, &Layer::k_norm), fn = ptrs<float>(layers, &Layer::ffn_norm),
         caw = ptrs<float>(layers, &Layer::conv_attn_w), cfw = ptrs<float>(layers, &Layer::conv_ffn_w);
    std::vector<void*> kc, vc;
    for (Layer& l : layers) {
        kc.push_back(l.k_cache.data());
        vc.push_back(l.v_cache.data());
    }
    const bool sel = s.sel_dim > 0;
    const size_t k = size_t(std::max(s.sel_top_k, 0));
    // Ids and probabilities are not negative, so a -1 left after the call shows an entry that was
    // not written.
    out.ids.assign(size_t(n), -1);
    out.probs.assign(size_t(n), -1.0f);
    // Never empty, so that a selector call always passes its outputs.
    out.topk.assign(std::max<size_t>(sel && n > 1 ? k * size_t(n - 1) : 0, 1), -1);
    // Row 1 has one predecessor, the given first token, and needs k scores; each later row needs k
    // * k, one for every pair of previous and current candidate. With n = 4 and k = 3 that makes 3
    // + 9 * 2 = 21 scores, and 9 ids in topk.
    out.scores.assign(std::max<size_t>(sel && n > 1 ? k + k * k * size_t(std::max(n - 2, 0)) : 0, 1), -1.0f);
    const bool conv = s.conv_taps > 0;
    const int64_t V = s.n_vocab, D = s.sel_dim;
    DFlashDraftArgs a;
    a.tokens = tokens.data();
    a.n_block = n;
    a.positions = positions.data();
    a.n_layers = s.n_layers;
    a.n_embd = e;
    a.head_dim = hd;
    a.n_heads = s.n_heads;
    a.n_kv_heads = s.n_kv_heads;
    a.eps = s.eps;
    a.freq_base = s.freq_base;
    a.freq_scale = s.freq_scale;
    a.attn_scale = s.attn_scale;
    a.logit_scale = s.logit_scale;
    a.logit_softcap = s.logit_softcap;
    // A negative ctx_rows offers the whole cache; another value is passed on as it is.
    a.ctx_rows = ctx_rows < 0 ? s.kv_rows : ctx_rows;
    a.ctx_positions = ctx_positions.data();
    a.sliding_window = s.sliding_window;
    a.attn_norm = an.data();
    a.wq = wq.ptr.data();
    a.wq_type = wq.type.data();
    a.wq_ne0 = wq.ne0.data();
    a.wq_ne1 = wq.ne1.data();
    a.wq_bytes = wq.bytes.data();
    a.wk = wk.ptr.data();
    a.wk_type = wk.type.data();
    a.wk_ne0 = wk.ne0.data();
    a.wk_ne1 = wk.ne1.data();
    a.wk_bytes = wk.bytes.data();
    a.wv = wv.ptr.data();
    a.wv_type = wv.type.data();
    a.wv_ne0 = wv.ne0.data();
    a.wv_ne1 = wv.ne1.data();
    a.wv_bytes = wv.bytes.data();
    a.q_norm = qn.data();
    a.k_norm = kn.data();
    a.wo = wo.ptr.data();
    a.wo_type = wo.type.data();
    a.wo_ne0 = wo.ne0.data();
    a.wo_ne1 = wo.ne1.data();
    a.wo_bytes = wo.bytes.data();
    a.ffn_norm = fn.data();
    a.ffn_gate = gate.ptr.data();
    a.ffn_gate_type = gate.type.data();
    a.ffn_gate_ne0 = gate.ne0.data();
    a.ffn_gate_ne1 = gate.ne1.data();
    a.ffn_gate_bytes = gate.bytes.data();
    a.ffn_up = up.ptr.data();
    a.ffn_up_type = up.type.data();
    a.ffn_up_ne0 = up.ne0.data();
    a.ffn_up_ne1 = up.ne1.data();
    a.ffn_up_bytes = up.bytes.data();
    a.ffn_down = down.ptr.data();
    a.ffn_down_type = down.type.data();
    a.ffn_down_ne0 = down.ne0.data();
    a.ffn_down_ne1 = down.ne1.data();
    a.ffn_down_bytes = down.bytes.data();
    a.k_cache = kc.data();
    a.v_cache = vc.data();
    a.kv_type = 0;
    a.output_norm = output_norm.data();
    a.tok_embd = tok_embd.data();
    a.tok_embd_type = 0;
    a.tok_embd_ne0 = e;
    a.tok_embd_ne1 = V;
    a.tok_embd_bytes = tok_embd.size() * 4;
    a.lm_head = lm_head.data();
    a.lm_head_type = 0;
    a.lm_head_ne0 = e;
    a.lm_head_ne1 = V;
    a.lm_head_bytes = lm_head.size() * 4;
    a.n_vocab = s.n_vocab;
    a.out_ids = out.ids.data();
    a.out_probs = out.probs.data();
    a.conv_taps = s.conv_taps;
    // The division happens only when the convolution is on, so conv_groups may be zero otherwise.
    // When it is off, the weight and gate lists are null, while the type and size arrays are still
    // passed.
    a.conv_group_width = conv ? e / s.conv_groups : 0;
    a.conv_groups = conv ? s.conv_groups : 0;
    a.conv_attn_w = conv ? caw.data() : nullptr;
    a.conv_attn_gate = conv ? cag.ptr.data() : nullptr;
    a.conv_attn_gate_type = cag.type.data();
    a.conv_attn_gate_ne0 = cag.ne0.data();
    a.conv_attn_gate_ne1 = cag.ne1.data();
    a.conv_attn_gate_bytes = cag.bytes.data();
    a.conv_ffn_w = conv ? cfw.data() : nullptr;
    a.conv_ffn_gate = conv ? cfg.ptr.data() : nullptr;
    a.conv_ffn_gate_type = cfg.type.data();
    a.conv_ffn_gate_ne0 = cfg.ne0.data();
    a.conv_ffn_gate_ne1 = cfg.ne1.data();
    a.conv_ffn_gate_bytes = cfg.bytes.data();
    a.sel_dim = s.sel_dim;
    a.sel_top_k = s.sel_top_k;
    a.sel_proj = sel ? sel_proj.data() : nullptr;
    a.sel_proj_type = 0;
    a.sel_proj_ne0 = e;
    a.sel_proj_ne1 = D;
    a.sel_proj_bytes = sel_proj.size() * 4;
    a.sel_prev_embd = sel ? sel_prev.data() : nullptr;
    a.sel_prev_embd_type = 0;
    a.sel_prev_embd_ne0 = D;
    a.sel_prev_embd_ne1 = V;
    a.sel_prev_embd_bytes = sel_prev.size() * 4;
    a.sel_cand_embd = sel ? sel_cand.data() : nullptr;
    a.sel_cand_embd_type = 0;
    a.sel_cand_embd_ne0 = D;
    a.sel_cand_embd_ne1 = V;
    a.sel_cand_embd_bytes = sel_cand.size() * 4;
    // Without a selector both outputs are null, although the vectors behind them still hold one
    // element each.
    a.out_scores = sel ? out.scores.data() : nullptr;
    a.out_topk_ids = sel ? out.topk.data() : nullptr;
    if (edit) edit(a);
    return a.invoke();
}

// Runs the block through all layers in double. It reads the cached context from ref_k and ref_v,
// so ref_inject must already have filled the slots to which ctx_positions gives a usable position.
DFlashDraftRef DFlashModel::ref_draft(const std::vector<int32_t>& tokens, const std::vector<int32_t>& positions,
                                      const std::vector<int32_t>& ctx_positions) const {
    const int n = int(tokens.size()), e = s.n_embd, hd = s.head_dim, qw = hd * s.n_heads, kvw = hd * s.n_kv_heads;
    Rows x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[size_t(i)].assign(tok_embd.begin() + tokens[size_t(i)] * e, tok_embd.begin() + (tokens[size_t(i)] + 1) * e);
    // Several query heads share one key and value head: with 4 and 2 the group is 2, so query
    // heads 0 and 1 use head 0, and 2 and 3 use head 1.
    const int group = s.n_heads / s.n_kv_heads;
    // The normed residual stream, through the convolution's first phase when it is on.
    auto block_input = [&](const std::vector<float>& norm, const std::vector<float>& gate_w,
                           const std::vector<float>& taps, Rows& gate) {
        // Works on a copy, because the sublayer's output is later added to the unnormed x.
        Rows h = x;
        for (auto& r : h) rms_norm(r, norm, e, s.eps);
        if (s.conv_taps <= 0) return h;
        // The gates for both phases are computed here from the normed rows, before any filtering,
        // and handed back so that the phase after the sublayer can use its half.
        gate = matmul(gate_w, e, s.conv_groups * 2 * s.conv_taps, h);
        return grouped_conv(s, h, gate, taps, 0);
    };
    for (int l = 0; l < s.n_layers; ++l) {
        const Layer& L = layers[size_t(l)];
        Rows g;
        Rows h = block_input(L.attn_norm, L.conv_attn_gate, L.conv_attn_w, g);
        Rows q = matmul(L.wq, e, qw, h), k = matmul(L.wk, e, kvw, h), v = matmul(L.wv, e, kvw, h);
        for (int i = 0; i < n; ++i) {
            rms_norm(q[size_t(i)], L.q_norm, hd, s.eps);
            rms_norm(k[size_t(i)], L.k_norm, hd, s.eps);
            rope(q[size_t(i)], hd, positions[size_t(i)], s.freq_base, s.freq_scale);
            rope(k[size_t(i)], hd, positions[size_t(i)], s.freq_base, s.freq_scale);
        }
        Rows att(size_t(n), std::vector<double>(size_t(qw), 0.0));
        for (int i = 0; i < n; ++i)
            for (int hq = 0; hq < s.n_heads; ++hq) {
                const int hk = hq / group;
                std::vector<double> score;
                // These point at cached rows and block rows alike, so the softmax below treats
                // them as one list. Neither source may be resized while they are in use.
                std::vector<const double*> krow, vrow;
                std::vector<double> kbuf, vbuf;
                auto dot = [&](const double* kk) {
                    double acc = 0;
                    for (int d = 0; d < hd; ++d) acc += q[size_t(i)][size_t(hq * hd + d)] * kk[d];
                    return acc * s.attn_scale;
                };
                for (int j = 0; j < s.kv_rows; ++j) {
                    const int p = ctx_positions[size_t(j)];
                    // A negative position marks a slot to ignore. Cached rows at or after the
                    // start of the block are dropped too: for a block starting at 10, only
                    // positions 0 to 9 can be seen.
                    if (p < 0 || p >= positions[0]) continue;
                    // The window is measured from each query row. With a window of 4, a query at
                    // position 10 sees cached positions 7 to 9, while the row at 6 is already out.
                    if (s.sliding_window > 0 && positions[size_t(i)] - p >= s.sliding_window) continue;
                    const size_t at = (size_t(hk) * size_t(s.kv_rows) + size_t(j)) * size_t(hd);
                    krow.push_back(&ref_k[size_t(l)][at]);
                    vrow.push_back(&ref_v[size_t(l)][at]);
                }
                // Block rows see one another in both directions, later ones included, and the
                // sliding window does not apply to them. They also keep the list from being empty
                // when no cached row qualifies.
                for (int j = 0; j < n; ++j) {
                    krow.push_back(&k[size_t(j)][size_t(hk * hd)]);
                    vrow.push_back(&v[size_t(j)][size_t(hk * hd)]);
                }
                // Subtracting the largest score makes the greatest exponent zero, so exp cannot
                // overflow, and the weights are unchanged because the factor cancels in score /
                // sum.
                double m = -1e300;
                for (const double* kk : krow) {
                    score.push_back(dot(kk));
                    m = std::max(m, score.back());
                }
                double sum = 0;
                for (double& sc : score) sum += (sc = std::exp(sc - m));
                for (size_t r = 0; r < krow.size(); ++r)
                    for (int d = 0; d < hd; ++d) att[size_t(i)][size_t(hq * hd + d)] += score[r] / sum * vrow[r][d];
            }
        Rows o = matmul(L.wo, qw, e, att);
        // Uses the gates taken from the sublayer's input, not new ones from o.
        if (s.conv_taps > 0) o = grouped_conv(s, o, g, L.conv_attn_w, 1);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < e; ++c) x[size_t(i)][size_t(c)] += o[size_t(i)][size_t(c)];
        Rows g2;
        // x already contains the attention output here, so the feed-forward half must come after
        // that addition.
        Rows h2 = block_input(L.ffn_norm, L.conv_ffn_gate, L.conv_ffn_w, g2);
        Rows a = matmul(L.gate, e, s.n_ff, h2), b = matmul(L.up, e, s.n_ff, h2);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < s.n_ff; ++c) {
                // SiLU of the gate branch, z times the sigmoid of z, scaled by the up branch. A
                // gate of 0 passes nothing.
                const double z = a[size_t(i)][size_t(c)];
                a[size_t(i)][size_t(c)] = z / (1.0 + std::exp(-z)) * b[size_t(i)][size_t(c)];
            }
        Rows f = matmul(L.down, s.n_ff, e, a);
        if (s.conv_taps > 0) f = grouped_conv(s, f, g2, L.conv_ffn_w, 1);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < e; ++c) x[size_t(i)][size_t(c)] += f[size_t(i)][size_t(c)];
    }
    for (auto& r : x) rms_norm(r, output_norm, e, s.eps);
    DFlashDraftRef ref;
    // The result keeps a bare pointer to this model for scores_for, so the model must outlive it
    // and stay at the same address.
    ref.model = this;
    ref.hidden = x;
    // These are raw logits: logit_scale and logit_softcap are applied only in scores_for.
    ref.logits = matmul(lm_head, e, s.n_vocab, x);
    for (const auto& z : ref.logits) {
        // On equal logits max_element returns the first, so the lowest id wins.
        const size_t best = size_t(std::max_element(z.begin(), z.end()) - z.begin());
        double sum = 0;
        // The sum of exp(v - best) is the inverse of the softmax probability of the best id. For
        // logits {2, 0} it is 1.135, giving about 0.881.
        for (double v : z) sum += std::exp(v - z[best]);
        ref.ids.push_back(int32_t(best));
        ref.probs.push_back(1.0 / sum);
    }
    return ref;
}

// Scores the candidates passed in topk rather than its own picks, so a different order among
// near-equal logits does not upset the comparison. The block needs at least two rows, since
// scoring starts at row 1.
std::vector<double> DFlashDraftRef::scores_for(const DFlashSpec& s, const std::vector<int32_t>& topk,
                                               const std::vector<int32_t>& tokens) const {
    const DFlashModel& m = *model;
    const int n = int(tokens.size()), k = s.sel_top_k, D = s.sel_dim, e = s.n_embd;
    // Row 0 holds the given token and is not scored, so it is left out; P[r - 1] therefore belongs
    // to block row r.
    Rows hv(hidden.begin() + 1, hidden.end());
    Rows P = matmul(m.sel_proj, e, D, hv);
    auto base = [&](int r, int32_t id) {
        double z = logits[size_t(r)][size_t(id)];
        if (s.logit_scale != 1.0f) z *= s.logit_scale;
        // The soft cap squeezes the scaled logit into the range between minus and plus the cap: a
        // cap of 30 turns 30 into about 22.8. Scaling has to come first, as tanh is not linear.
        if (s.logit_softcap > 0.0f) z = s.logit_softcap * std::tanh(z / s.logit_softcap);
        return z;
    };
    auto row = [&](const std::vector<float>& table, int32_t id) { return table.data() + size_t(id) * size_t(D); };
    auto score = [&](int r, int32_t prev, int32_t cur) {
        const float* pe = row(m.sel_prev, prev);
        const float* ce = row(m.sel_cand, cur);
        double acc = 0;
        // A product over three factors: candidate embedding, previous token's embedding and the
        // projected hidden row, summed over D and then added to the candidate's own logit.
        for (int d = 0; d < D; ++d) acc += double(ce[d]) * double(pe[d]) * P[size_t(r - 1)][size_t(d)];
        return acc + base(r, cur);
    };
    std::vector<double> out;
    for (int c = 0; c < k; ++c) out.push_back(score(1, tokens[0], topk[size_t(c)]));
    // The candidates of row r start at (r - 1) * k in topk, those of its predecessor one row
    // earlier. The current candidate varies fastest: with k = 3, the score for r = 2, p = 1, c = 2
    // lands at 3 + 3 + 2 = 8.
    for (int r = 2; r < n; ++r)
        for (int p = 0; p < k; ++p)
            for (int c = 0; c < k; ++c)
                out.push_back(score(r, topk[size_t((r - 2) * k + p)], topk[size_t((r - 1) * k + c)]));
    return out;
}

// Starts from the host array and replaces all of it when the library has a cached device copy, as
// newly written rows may be only there. The copy reads base directly, so it must be memory the
// host can address.
std::vector<float> DFlashModel::written_cache(int layer, bool values) const {
    const AlignedFloats& host = values ? layers[size_t(layer)].v_cache : layers[size_t(layer)].k_cache;
    std::vector<float> out(host.begin(), host.end());
    ggml_backend_buffer_t buf = nullptr;
    void* base = nullptr;
    if (vxg::try_peek_cached_device_copy(host.data(), host.size() * sizeof(float), buf, base) && base)
        std::memcpy(out.data(), base, host.size() * sizeof(float));
    return out;
}

// Looks only at the listed slots, so a write to another slot goes unnoticed, and an empty list
// gives 0. ref_inject must have been given the same rows beforehand.
double DFlashModel::written_rows_diff(const std::vector<int64_t>& slots) const {
    double worst = 0;
    for (int l = 0; l < s.n_layers; ++l)
        for (bool values : {false, true}) {
            const auto got = written_cache(l, values);
            const auto& want = values ? ref_v[size_t(l)] : ref_k[size_t(l)];
            for (int h = 0; h < s.n_kv_heads; ++h)
                for (int64_t slot : slots)
                    for (int i = 0; i < s.head_dim; ++i) {
                        const size_t at = (size_t(h) * size_t(s.kv_rows) + size_t(slot)) * size_t(s.head_dim) + size_t(i);
                        worst = std::max(worst, std::fabs(double(got[at]) - want[at]));
                    }
        }
    return worst;
}

}  // namespace vxg_test
