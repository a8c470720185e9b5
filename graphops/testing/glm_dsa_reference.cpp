/*
 * Evaluates a latent-attention model with sparse key selection in double, token by token, and
 * provides two helpers that G5nRef also uses. forward feeds each embedding through layer, which
 * caches an indexer key and a latent row, selects the positions to attend to, and then applies
 * attention and the dense or routed FFN. Cached rows are addressed by position, so tokens must be
 * run in order. Both key and expert selection go through ref_top_k, which records in margin_ how
 * close the choices were.
 */
#include "testing/glm_dsa_reference.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_reference.h"

namespace vxg_test {
namespace {

using Vec = std::vector<double>;

// For very negative v the exponential overflows to infinity and the quotient becomes zero, not
// NaN.
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Rotates adjacent pairs in place, which preserves their length. With n_rot = 4 and base 10000 the
// first pair turns by pos and the second by pos / 100; position 0 changes nothing.
void rope_pairs(double* x, int64_t n_rot, int64_t pos, double base) {
    for (int64_t i = 0; i < n_rot / 2; ++i) {
        const double th = double(pos) * std::pow(base, -2.0 * double(i) / double(n_rot));
        const double a = x[2 * i], b = x[2 * i + 1];
        x[2 * i] = a * std::cos(th) - b * std::sin(th);
        x[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
    }
}

// The normalised Sylvester Hadamard rotation of one row.
Vec hadamard(const Vec& x) {
    const size_t n = x.size();
    Vec y(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        // The sign is the parity of the bits that i and j share, so {a, b} becomes {a + b, a - b}
        // / sqrt(2). The length must be a power of two for this to be a rotation. It then
        // preserves dot products, so applying it to both keys and queries alters the scores only
        // through the rounding of the cached keys.
        for (size_t j = 0; j < n; ++j) y[i] += (__builtin_popcountll(i & j) % 2 ? -1.0 : 1.0) * x[j];
        y[i] /= std::sqrt(double(n));
    }
    return y;
}

}  // namespace

// Returns the indices of the k largest values, best first and not in index order. margin only ever
// shrinks, so one variable passed through many calls ends up with the tightest selection of them
// all. Tied values at the boundary give a margin of 0, and which of them is picked is then
// unspecified.
std::vector<int64_t> ref_top_k(const Vec& v, int64_t k, double& margin) {
    std::vector<int64_t> order(v.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return v[size_t(a)] > v[size_t(b)]; });
    // There is a boundary only if something is left out. For {0.9, 0.2, 0.5} with k = 2 the result
    // is {0, 2} and the margin (0.5 - 0.2) / 0.9, about 0.33. The floor avoids 0 / 0 when all
    // values are zero.
    if (int64_t(v.size()) > k && k > 0) {
        double top = 0.0;
        for (double x : v) top = std::max(top, std::fabs(x));
        margin = std::min(margin, (v[size_t(order[size_t(k - 1)])] - v[size_t(order[size_t(k)])]) / std::max(top, 1e-30));
    }
    order.resize(size_t(std::min<int64_t>(k, int64_t(v.size()))));
    return order;
}

std::vector<double> latent_heads_ref(const GgufTensor& kb, const GgufTensor& vb, const std::vector<double>& q,
                                     const std::vector<std::vector<double>>& rows, const std::vector<int64_t>& keys,
                                     const GlmKitSpec& spec, int64_t pos, double rope_base) {
    // A head's query holds its NOPE plain channels first and its R rotary channels last. A cached
    // row holds L latent values followed by R rotary ones, and is shared by all heads.
    const int64_t H = spec.n_head, R = spec.n_rot, HK = spec.head_k, NOPE = HK - R, L = spec.kv_lora, HV = spec.head_v;
    Vec heads(static_cast<size_t>(H * HV), 0.0);
    for (int64_t h = 0; h < H; ++h) {
        // Only the query's rotary part is turned here; the rotary tails of the rows are used as
        // they were cached.
        Vec qpe(q.begin() + h * HK + NOPE, q.begin() + (h + 1) * HK);
        rope_pairs(qpe.data(), R, pos, rope_base);
        Vec logits;
        std::vector<Vec> vals;
        for (int64_t j : keys) {
            const Vec& r = rows[size_t(j)];
            // k_nope = k_b^T c: the head's decompressed key; v = v_b^T c.
            double s = 0.0;
            for (int64_t n = 0; n < NOPE; ++n) {
                double kn = 0.0;
                // In kb the key channel runs fastest, then the latent index, then the head. vb
                // below has the latent index fastest, so the two must not be indexed alike.
                for (int64_t l = 0; l < L; ++l) kn += kb.values[size_t(n + NOPE * (l + L * h))] * r[size_t(l)];
                s += q[size_t(h * HK + n)] * kn;
            }
            for (int64_t i = 0; i < R; ++i) s += qpe[size_t(i)] * r[size_t(L + i)];
            // Scaled by the full key width, because plain and rotary parts add up to a single dot
            // product.
            logits.push_back(s / std::sqrt(double(HK)));
            Vec v(static_cast<size_t>(HV), 0.0);
            for (int64_t o = 0; o < HV; ++o) {
                for (int64_t l = 0; l < L; ++l) v[size_t(o)] += vb.values[size_t(l + L * (o + HV * h))] * r[size_t(l)];
            }
            vals.push_back(v);
        }
        // keys must name at least one row, since the maximum of an empty list cannot be read.
        // Their order affects only rounding, as the softmax and sum treat them alike.
        const double mx = *std::max_element(logits.begin(), logits.end());
        double den = 0.0;
        for (double& l : logits) den += (l = std::exp(l - mx));
        for (size_t j = 0; j < vals.size(); ++j) {
            for (int64_t o = 0; o < HV; ++o) heads[size_t(h * HV + o)] += logits[j] / den * vals[j][size_t(o)];
        }
    }
    return heads;
}

GlmDsaRef::GlmDsaRef(const GlmKit& kit, const GlmDsaRefOptions& opt)
    : kit_(const_cast<GlmKit&>(kit).gguf()), s_(kit.spec()), opt_(opt) {
    // An empty list means that each layer has its own indexer.
    if (opt_.has_indexer.empty()) opt_.has_indexer.assign(size_t(s_.n_layer), true);
    kv_.resize(size_t(s_.n_layer) + 1);
    idx_.resize(size_t(s_.n_layer) + 1);
}

std::vector<double> GlmDsaRef::forward(const std::vector<int32_t>& tokens) {
    // Judged by the length after this call. With a top_k of 8, 6 past tokens and 3 new ones, all
    // three run sparse; the first sees only 7 positions, so its selection simply returns all of
    // them.
    const bool sparse = n_past_ + int64_t(tokens.size()) > s_.indexer_top_k;
    const GgufTensor& emb = *kit_.find_tensor("token_embd.weight");
    Vec x;
    // hidden_ covers the tokens of this call only, while the caches and n_past_ persist.
    hidden_.clear();
    for (int32_t tok : tokens) {
        x.assign(emb.values.begin() + int64_t(tok) * s_.n_embd, emb.values.begin() + int64_t(tok + 1) * s_.n_embd);
        for (int il = 0; il < s_.n_layer; ++il) x = layer(il, x, n_past_, sparse);
        ++n_past_;
        hidden_.push_back(rms_norm_ref(x, opt_.rms_eps, kit_.find_tensor("output_norm.weight")));
    }
    // The last token's state gives the logits, so tokens must not be empty.
    return kit_matvec(*kit_.find_tensor("output.weight"), hidden_.back());
}

Vec GlmDsaRef::layer(int il, const Vec& x, int64_t pos, bool sparse) {
    const std::string b = "blk." + std::to_string(il) + ".";
    auto t = [&](const char* n) -> const GgufTensor& { return *kit_.find_tensor(b + n); };
    auto has = [&](const char* n) { return kit_.find_tensor(b + n) != nullptr; };
    const int64_t E = s_.n_embd, H = s_.n_head, R = s_.n_rot, HK = s_.head_k, NOPE = HK - R, L = s_.kv_lora;
    const int64_t HV = s_.head_v, ID = s_.indexer_dim, IH = s_.indexer_heads;

    const Vec xn = rms_norm_ref(x, opt_.rms_eps, &t("attn_norm.weight"));
    // Shared by the indexer query and the attention query.
    const Vec qr = rms_norm_ref(kit_matvec(t("attn_q_a.weight"), xn), opt_.rms_eps, &t("attn_q_a_norm.weight"));

    if (size_t(il) < opt_.has_indexer.size() && opt_.has_indexer[size_t(il)]) {
        Vec k = kit_matvec(t("indexer.attn_k.weight"), xn);
        double mean = 0.0, var = 0.0;
        for (double v : k) mean += v / double(ID);
        for (double v : k) var += (v - mean) * (v - mean) / double(ID);
        for (int64_t i = 0; i < ID; ++i) {
            k[size_t(i)] = (k[size_t(i)] - mean) / std::sqrt(var) * t("indexer.k_norm.weight").values[size_t(i)] +
                           t("indexer.k_norm.bias").values[size_t(i)];
        }
        // The rotation must come before the Hadamard step, which mixes the rotary channels with
        // the rest. Rounding comes last because it applies to the form that is cached.
        rope_pairs(k.data(), R, pos, opt_.rope_base);
        k = hadamard(k);
        for (double& v : k) v = f16_round(v);
        // Cached on dense calls as well, so that a later sparse call can score all earlier
        // positions.
        idx_[size_t(il)].push_back(k);
        if (sparse) {
            const Vec q = kit_matvec(t("indexer.attn_q_b.weight"), qr);
            const Vec w = kit_matvec(t("indexer.proj.weight"), xn);
            std::vector<Vec> qh(static_cast<size_t>(IH));
            for (int64_t h = 0; h < IH; ++h) {
                // Queries take the same two steps in the same order as the keys, but are not
                // cached and so not rounded.
                qh[size_t(h)].assign(q.begin() + h * ID, q.begin() + (h + 1) * ID);
                rope_pairs(qh[size_t(h)].data(), R, pos, opt_.rope_base);
                qh[size_t(h)] = hadamard(qh[size_t(h)]);
            }
            Vec score(static_cast<size_t>(pos + 1), 0.0);
            for (int64_t j = 0; j <= pos; ++j) {
                for (int64_t h = 0; h < IH; ++h) {
                    double dot = 0.0;
                    for (int64_t i = 0; i < ID; ++i) dot += qh[size_t(h)][size_t(i)] * idx_[size_t(il)][size_t(j)][size_t(i)];
                    // Clamping each head at zero before weighting keeps one head's mismatch from
                    // cancelling another's match.
                    score[size_t(j)] += std::max(dot, 0.0) * w[size_t(h)] / std::sqrt(double(IH * ID));
                }
            }
            // Kept in a member because layers without an indexer reuse the selection of the last
            // layer that had one. The first layer of a sparse run therefore needs an indexer, or
            // it would attend with a selection made for an earlier token.
            last_sel_ = ref_top_k(score, s_.indexer_top_k, margin_);
        }
    }

    // Latent attention with the keys and values decompressed per head.
    const Vec q = kit_matvec(t("attn_q_b.weight"), qr);
    Vec kv = kit_matvec(t("attn_kv_a_mqa.weight"), xn);
    // Only the latent part is normalised. The rotary tail stays raw and is turned by this token's
    // own position, once, before caching.
    Vec c = rms_norm_ref(Vec(kv.begin(), kv.begin() + L), opt_.rms_eps, &t("attn_kv_a_norm.weight"));
    Vec row = c;
    row.insert(row.end(), kv.begin() + L, kv.end());
    rope_pairs(row.data() + L, R, pos, opt_.rope_base);
    for (double& v : row) v = f16_round(v);
    std::vector<Vec>& rows = kv_[size_t(il)];
    if (rows.size() <= size_t(pos)) rows.resize(size_t(pos) + 1);
    // Stored before the keys are gathered, since the current position may be among them.
    rows[size_t(pos)] = row;
    std::vector<int64_t> keys;
    if (sparse) {
        keys = last_sel_;
    } else {
        keys.resize(size_t(pos + 1));
        std::iota(keys.begin(), keys.end(), 0);
    }
    const Vec heads = latent_heads_ref(t("attn_k_b.weight"), t("attn_v_b.weight"), q, kv_[size_t(il)], keys, s_, pos, opt_.rope_base);
    const Vec attn = kit_matvec(t("attn_output.weight"), heads);
    Vec ffn_inp(static_cast<size_t>(E));
    for (int64_t i = 0; i < E; ++i) ffn_inp[size_t(i)] = x[size_t(i)] + attn[size_t(i)];

    const Vec hn = rms_norm_ref(ffn_inp, opt_.rms_eps, &t("ffn_norm.weight"));
    auto swiglu = [&](const GgufTensor& g, const GgufTensor& u, const GgufTensor& d, int64_t plane) {
        const Vec gv = kit_matvec(g, hn, plane), uv = kit_matvec(u, hn, plane);
        Vec a(gv.size());
        for (size_t i = 0; i < a.size(); ++i) a[i] = silu(gv[i]) * uv[i];
        return kit_matvec(d, a, plane);
    };
    Vec ffn(static_cast<size_t>(E), 0.0);
    if (!has("ffn_gate_inp.weight")) {
        ffn = swiglu(t("ffn_gate.weight"), t("ffn_up.weight"), t("ffn_down.weight"), 0);
    } else {
        Vec probs = kit_matvec(t("ffn_gate_inp.weight"), hn);
        for (double& p : probs) p = 1.0 / (1.0 + std::exp(-p));
        Vec choice = probs;
        // The bias is optional here. It affects only which experts are picked, not their weights.
        if (has("exp_probs_b.bias")) {
            for (size_t e = 0; e < choice.size(); ++e) choice[e] += t("exp_probs_b.bias").values[e];
        }
        const std::vector<int64_t> sel = ref_top_k(choice, s_.n_expert_used, margin_);
        // The record grows on demand, so dense layers keep an empty list.
        if (experts_.size() <= size_t(il)) experts_.resize(size_t(il) + 1);
        std::vector<std::vector<int64_t>>& at = experts_[size_t(il)];
        if (at.size() <= size_t(pos)) at.resize(size_t(pos) + 1);
        at[size_t(pos)] = sel;
        Vec w;
        double sum = 0.0;
        for (int64_t e : sel) sum += probs[size_t(e)];
        for (int64_t e : sel) {
            double v = probs[size_t(e)];
            // Normalising divides by the sum over the selected experts: 0.3 and 0.1 become 0.75
            // and 0.25. A weights_scale of 0 leaves the weights unscaled.
            if (opt_.weights_norm) v /= std::max(sum, 6.103515625e-05);
            if (opt_.weights_scale != 0.0) v *= opt_.weights_scale;
            w.push_back(v);
        }
        for (size_t i = 0; i < sel.size(); ++i) {
            const Vec y = swiglu(t("ffn_gate_exps.weight"), t("ffn_up_exps.weight"), t("ffn_down_exps.weight"), sel[i]);
            for (int64_t j = 0; j < E; ++j) ffn[size_t(j)] += w[i] * y[size_t(j)];
        }
        // The shared expert is added at full strength, outside the routing weights.
        if (has("ffn_gate_shexp.weight")) {
            const Vec y = swiglu(t("ffn_gate_shexp.weight"), t("ffn_up_shexp.weight"), t("ffn_down_shexp.weight"), 0);
            for (int64_t j = 0; j < E; ++j) ffn[size_t(j)] += y[size_t(j)];
        }
    }
    Vec out(static_cast<size_t>(E));
    for (int64_t i = 0; i < E; ++i) out[size_t(i)] = ffn_inp[size_t(i)] + ffn[size_t(i)];
    return out;
}

// Gives the chosen experts best first, or an empty list for a dense layer, a position not yet run,
// or an index out of range.
std::vector<int64_t> GlmDsaRef::experts(int il, int64_t pos) const {
    if (il < 0 || size_t(il) >= experts_.size() || pos < 0 || size_t(pos) >= experts_[size_t(il)].size()) return {};
    return experts_[size_t(il)][size_t(pos)];
}

}  // namespace vxg_test
