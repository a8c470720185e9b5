/*
 * Runs the network one token at a time in double and returns the logits of the last token. forward
 * copies the embedding into n_hc parallel streams; around each sublayer hc_pre blends them into
 * one input vector and hc_post spreads the output back while mixing the old streams. Attention is
 * kda or mla, chosen per layer, and both extend per-layer state that later tokens read, so tokens
 * must arrive in sequence order and only once. n_past_ carries the position across calls, and
 * margin_ collects the closest selection made anywhere in the run.
 */
#include "testing/glm5next_reference.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "testing/dsv4_graph_harness.h"
#include "testing/glm_dsa_reference.h"
#include "testing/dsv4_reference.h"

namespace vxg_test {
namespace {

using Vec = std::vector<double>;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double silu(double v) { return v * sigmoid(v); }

// The floor on the length keeps a zero vector at zero instead of dividing by zero. For example {3,
// 4} becomes {0.6, 0.8}.
Vec l2_normalised(Vec x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    const double inv = 1.0 / std::max(std::sqrt(s), 1e-6);
    for (double& v : x) v *= inv;
    return x;
}

}  // namespace

// kit_ is a reference, so the kit must outlive this object; the spec and options are copied.
G5nRef::G5nRef(const GlmKit& kit, const G5nRefOptions& opt)
    : kit_(const_cast<GlmKit&>(kit).gguf()), s_(kit.spec()), opt_(opt) {
    const size_t L = size_t(s_.n_layer);
    kv_.resize(L);
    idx_.resize(L);
    conv_.resize(L);
    ssm_.resize(L);
    const int64_t ac = int64_t(s_.kda_head_dim) * s_.n_head;
    for (size_t il = 0; il < L; ++il) {
        // The history starts as conv_kernel - 1 zero rows, so the first tokens are convolved as if
        // zeros came before them. Each row holds the q, k and v channels side by side, hence 3 *
        // ac.
        conv_[il].assign(size_t(s_.conv_kernel - 1), Vec(size_t(3 * ac), 0.0));
        ssm_[il].assign(size_t(s_.n_head), Vec(size_t(s_.kda_head_dim * s_.kda_head_dim), 0.0));
    }
}

// Dereferences the lookup directly, so the tensor must exist. ffn probes for optional tensors with
// has first.
const GgufTensor& G5nRef::t(int il, const char* name) const {
    return *kit_.find_tensor("blk." + std::to_string(il) + "." + name);
}

Vec G5nRef::hc_pre(const Streams& s, const char* part, int il, Vec& post, std::vector<Vec>& comb) const {
    const int64_t hc = s_.n_hc, E = s_.n_embd;
    const std::string p = std::string("hc_") + part;
    Vec flat;
    for (const Vec& v : s) flat.insert(flat.end(), v.begin(), v.end());
    // One product yields all the mixing coefficients: hc for pre, hc for post, then hc * hc for
    // the stream matrix, row by row. With hc = 4 that is 4 + 4 + 16 = 24 entries, and the base
    // tensor has the same layout. scale holds one factor for each of the three groups.
    const Vec mix = kit_matvec(t(il, (p + "_fn.weight").c_str()), rms_norm_ref(flat, opt_.rms_eps));
    const Vec& scale = t(il, (p + "_scale.weight").c_str()).values;
    const Vec& base = t(il, (p + "_base.weight").c_str()).values;
    Vec pre(static_cast<size_t>(hc));
    post.assign(size_t(hc), 0.0);
    for (int64_t h = 0; h < hc; ++h) {
        // A pre weight lies between 0 and 1 (plus eps) and a post weight between 0 and 2, so a
        // zero input to the post sigmoid passes the sublayer output on unscaled.
        pre[size_t(h)] = sigmoid(mix[size_t(h)] * scale[0] + base[size_t(h)]) + opt_.hc_eps;
        post[size_t(h)] = 2.0 * sigmoid(mix[size_t(hc + h)] * scale[1] + base[size_t(hc + h)]);
    }
    // v[src][dst]: row softmax, then alternating column and row normalisation.
    std::vector<Vec> v(static_cast<size_t>(hc), Vec(static_cast<size_t>(hc)));
    const double eps = opt_.hc_eps;
    for (int64_t a = 0; a < hc; ++a) {
        double mx = -INFINITY, sum = 0.0;
        for (int64_t b = 0; b < hc; ++b) {
            const size_t i = size_t(2 * hc + hc * a + b);
            v[size_t(a)][size_t(b)] = mix[i] * scale[2] + base[i];
            mx = std::max(mx, v[size_t(a)][size_t(b)]);
        }
        // Subtracting the row maximum keeps exp at or below 1, so large logits cannot overflow.
        // The assignment inside the sum stores the exponential in place.
        for (double& z : v[size_t(a)]) sum += (z = std::exp(z - mx));
        // The added eps keeps entries that underflowed to zero positive.
        for (double& z : v[size_t(a)]) z = z / sum + eps;
    }
    auto columns = [&] {
        for (int64_t b = 0; b < hc; ++b) {
            double sum = eps;
            for (int64_t a = 0; a < hc; ++a) sum += v[size_t(a)][size_t(b)];
            for (int64_t a = 0; a < hc; ++a) v[size_t(a)][size_t(b)] /= sum;
        }
    };
    columns();
    // Counting starts at 1 because the columns() call above is the first round. With 20 iterations
    // there are 20 column passes and 19 row passes. Ending on columns means the columns sum to
    // almost exactly 1, while the rows do so only approximately.
    for (int it = 1; it < opt_.sinkhorn_iters; ++it) {
        for (Vec& row : v) {
            double sum = eps;
            for (double z : row) sum += z;
            for (double& z : row) z /= sum;
        }
        columns();
    }
    // Transposed so that hc_post can index by output stream. Columns were normalised last, so each
    // comb[dst] sums to about 1 and the old streams are averaged, not amplified.
    comb.assign(size_t(hc), Vec(size_t(hc)));  // comb[dst][src]
    for (int64_t a = 0; a < hc; ++a) {
        for (int64_t b = 0; b < hc; ++b) comb[size_t(b)][size_t(a)] = v[size_t(a)][size_t(b)];
    }
    // The pre weights are independent sigmoids, so this is a weighted sum and not an average.
    Vec x(static_cast<size_t>(E), 0.0);
    for (int64_t h = 0; h < hc; ++h) {
        for (int64_t e = 0; e < E; ++e) x[size_t(e)] += pre[size_t(h)] * s[size_t(h)][size_t(e)];
    }
    return x;
}

// Takes the place of the residual addition: the old state survives only through comb. s must be
// the same streams that hc_pre was given to produce post and comb.
G5nRef::Streams G5nRef::hc_post(const Vec& y, const Streams& s, const Vec& post, const std::vector<Vec>& comb) const {
    Streams out(s.size(), Vec(y.size(), 0.0));
    for (size_t h = 0; h < s.size(); ++h) {
        for (size_t e = 0; e < y.size(); ++e) {
            double v = y[e] * post[h];
            for (size_t j = 0; j < s.size(); ++j) v += comb[h][j] * s[j][e];
            out[h][e] = v;
        }
    }
    return out;
}

Vec G5nRef::kda(int il, const Vec& x) {
    const int64_t a = s_.kda_head_dim, c = s_.n_head, ac = a * c, kc = s_.conv_kernel;
    // q, k and v are laid end to end, ac channels each, so one loop can convolve them all.
    Vec qkv = kit_matvec(t(il, "attn_q.weight"), x);
    for (const char* n : {"attn_k.weight", "attn_v.weight"}) {
        const Vec part = kit_matvec(t(il, n), x);
        qkv.insert(qkv.end(), part.begin(), part.end());
    }
    std::vector<Vec>& hist = conv_[size_t(il)];
    Vec conv(static_cast<size_t>(3 * ac));
    const char* wn[3] = {"ssm_conv1d_q.weight", "ssm_conv1d_k.weight", "ssm_conv1d_v.weight"};
    for (int64_t ch = 0; ch < 3 * ac; ++ch) {
        // The channel picks its weight tensor by ch / ac and its row by ch % ac. With ac = 8,
        // channel 19 is row 3 of the v weights.
        const Vec& w = t(il, wn[ch / ac]).values;
        const int64_t local = ch % ac;
        double sum = 0.0;
        for (int64_t k = 0; k < kc; ++k) {
            // The taps run from oldest to newest, and the current token takes the last one.
            const double in = k < kc - 1 ? hist[size_t(k)][size_t(ch)] : qkv[size_t(ch)];
            sum += in * w[size_t(k + kc * local)];
        }
        conv[size_t(ch)] = silu(sum);
    }
    // Slides the window only after the convolution has read it. The raw projections are kept, not
    // the convolved or activated ones. conv_kernel must be at least 2 so that there is a row to
    // drop.
    hist.erase(hist.begin());
    hist.push_back(qkv);

    Vec f = kit_matvec(t(il, "ssm_f_b.weight"), kit_matvec(t(il, "ssm_f_a.weight"), x));
    const Vec beta_in = kit_matvec(t(il, "ssm_beta.weight"), x);
    const Vec g2 = kit_matvec(t(il, "ssm_g_b.weight"), kit_matvec(t(il, "ssm_g_a.weight"), x));
    const Vec &dt = t(il, "ssm_dt.bias").values, &A = t(il, "ssm_a").values, &nw = t(il, "ssm_norm.weight").values;
    Vec y(static_cast<size_t>(ac));
    for (int64_t h = 0; h < c; ++h) {
        const Vec q = l2_normalised(Vec(conv.begin() + h * a, conv.begin() + (h + 1) * a));
        const Vec k = l2_normalised(Vec(conv.begin() + ac + h * a, conv.begin() + ac + (h + 1) * a));
        const Vec v(conv.begin() + 2 * ac + h * a, conv.begin() + 2 * ac + (h + 1) * a);
        const double beta = sigmoid(beta_in[size_t(h)]);
        Vec& M = ssm_[size_t(il)][size_t(h)];  // M[j * a + i] = S[i][j]
        // Decays the old state before anything is written. g lies between gate_lower_bound and 0,
        // so with a bound of -5 the factor stays between about 0.0067 and 1; a zero sigmoid input
        // gives exp(-2.5), about 0.08. The factor depends on the key channel i and applies to all
        // value channels j.
        for (int64_t i = 0; i < a; ++i) {
            const double g = opt_.gate_lower_bound * sigmoid(-(f[size_t(h * a + i)] + dt[size_t(h * a + i)]) * A[size_t(h)]);
            for (int64_t j = 0; j < a; ++j) M[size_t(j * a + i)] *= std::exp(g);
        }
        Vec o(static_cast<size_t>(a));
        // The delta rule: read what the state returns for k, then move it towards v by the share
        // beta. As k has unit length, a stored 2 with v = 6 and beta = 0.5 gives delta = 2, and
        // reading k again returns 4. The row's reading must be complete before its update begins.
        for (int64_t j = 0; j < a; ++j) {
            double sk = 0.0;
            for (int64_t i = 0; i < a; ++i) sk += M[size_t(j * a + i)] * k[size_t(i)];
            const double delta = (v[size_t(j)] - sk) * beta;
            for (int64_t i = 0; i < a; ++i) M[size_t(j * a + i)] += delta * k[size_t(i)];
        }
        // The query reads after the write, so a token sees its own contribution.
        for (int64_t j = 0; j < a; ++j) {
            double sq = 0.0;
            for (int64_t i = 0; i < a; ++i) sq += M[size_t(j * a + i)] * q[size_t(i)];
            o[size_t(j)] = sq / std::sqrt(double(a));
        }
        // Each head is normalised on its own. The weights nw are shared by the heads, while the
        // output gate g2 has a value per head and channel.
        const Vec on = rms_norm_ref(o, opt_.rms_eps);
        for (int64_t i = 0; i < a; ++i) {
            y[size_t(h * a + i)] = on[size_t(i)] * nw[size_t(i)] * sigmoid(g2[size_t(h * a + i)]);
        }
    }
    return kit_matvec(t(il, "attn_output.weight"), y);
}

Vec G5nRef::mla(int il, const Vec& xn, int64_t pos, bool sparse, int64_t n_kv) {
    const int64_t H = s_.n_head, HK = s_.head_k, L = s_.kv_lora, HV = s_.head_v, ID = s_.indexer_dim;
    const int64_t IH = s_.indexer_heads, K = s_.kpool;
    // The compressed query feeds both the indexer's query and the attention query below.
    const Vec qr = rms_norm_ref(kit_matvec(t(il, "attn_q_a.weight"), xn), opt_.rms_eps, &t(il, "attn_q_a_norm.weight"));

    // Layer normalisation with the variance divided by ID, and norm_eps inside the square root.
    Vec k = kit_matvec(t(il, "indexer.attn_k.weight"), xn);
    double mean = 0.0, var = 0.0;
    for (double v : k) mean += v / double(ID);
    for (double v : k) var += (v - mean) * (v - mean) / double(ID);
    for (int64_t i = 0; i < ID; ++i) {
        k[size_t(i)] = (k[size_t(i)] - mean) / std::sqrt(var + opt_.norm_eps) * t(il, "indexer.k_norm.weight").values[size_t(i)] +
                       t(il, "indexer.k_norm.bias").values[size_t(i)];
    }
    // The key comes first and its gate follows, so the gate of channel j sits at ID + j. The pair
    // is cached on dense calls too, because a later sparse call pools over all earlier positions.
    // Its index in idx_ must equal the token's position.
    Vec pair = k;
    const Vec g = kit_matvec(t(il, "indexer_compressor_gate.weight"), xn);
    pair.insert(pair.end(), g.begin(), g.end());
    for (double& v : pair) v = f16_round(v);
    idx_[size_t(il)].push_back(pair);

    std::vector<int64_t> keys;
    // Only full groups of K positions form a pool. With 10 visible positions and K = 4 there are 2
    // pools, and positions 8 and 9 are left as the trail.
    const int64_t visible = pos + 1, pools = visible / K;
    if (sparse) {
        const Vec q = kit_matvec(t(il, "indexer.attn_q_b.weight"), qr);
        const Vec w = kit_matvec(t(il, "indexer.proj.weight"), xn);
        const Vec& ape = t(il, "indexer_compressor_ape.weight").values;
        Vec score(size_t(pools), 0.0);
        for (int64_t cell = 0; cell < pools; ++cell) {
            Vec pooled(size_t(ID), 0.0);
            // Each channel has its own softmax over the K members of the cell, from the member's
            // gate plus a learned offset that depends on its place in the cell.
            for (int64_t j = 0; j < ID; ++j) {
                Vec wt(static_cast<size_t>(K));
                double mx = -INFINITY, den = 0.0;
                for (int64_t m = 0; m < K; ++m) {
                    wt[size_t(m)] = idx_[size_t(il)][size_t(cell * K + m)][size_t(ID + j)] + ape[size_t(j + ID * m)];
                    mx = std::max(mx, wt[size_t(m)]);
                }
                for (double& z : wt) den += (z = std::exp(z - mx));
                for (int64_t m = 0; m < K; ++m) {
                    pooled[size_t(j)] += idx_[size_t(il)][size_t(cell * K + m)][size_t(j)] * wt[size_t(m)] / den;
                }
            }
            for (int64_t h = 0; h < IH; ++h) {
                double dot = 0.0;
                for (int64_t i = 0; i < ID; ++i) dot += q[size_t(h * ID + i)] * pooled[size_t(i)];
                // A head with a negative match adds nothing; the others are weighted by the
                // projection of the current token.
                score[size_t(cell)] += std::max(dot, 0.0) * w[size_t(h)] / std::sqrt(double(IH * ID));
            }
        }
        // The budget is counted in cells: a top_k of 8 with K = 4 selects 2 cells, which expand to
        // 8 positions. ref_top_k lowers it further when fewer pools exist.
        const int64_t n_sel = std::min<int64_t>(s_.indexer_top_k / K, n_kv / K);
        for (int64_t cell : ref_top_k(score, n_sel, margin_)) {
            for (int64_t m = 0; m < K; ++m) keys.push_back(cell * K + m);
        }
        // Trail positions belong to no scored cell and are attended unconditionally. When visible
        // is a multiple of K there is no trail, and the current token is seen only if its cell
        // wins.
        for (int64_t r = pools * K; r < visible; ++r) keys.push_back(r);
    } else {
        keys.resize(size_t(visible));
        std::iota(keys.begin(), keys.end(), 0);
    }

    const Vec q = kit_matvec(t(il, "attn_q_b.weight"), qr);
    const Vec kv = kit_matvec(t(il, "attn_kv_a_mqa.weight"), xn);
    // The whole projection is normalised and cached without rotation; GlmDsaRef::layer instead
    // splits off a rotary tail first. The row is stored before attention runs, because keys may
    // include the current position.
    Vec row = rms_norm_ref(kv, opt_.rms_eps, &t(il, "attn_kv_a_norm.weight"));
    for (double& v : row) v = f16_round(v);
    kv_[size_t(il)].push_back(row);
    // The rotary base has an effect only if the spec has a nonzero n_rot.
    const Vec heads = latent_heads_ref(t(il, "attn_k_b.weight"), t(il, "attn_v_b.weight"), q, kv_[size_t(il)], keys, s_, pos, 10000.0);
    return kit_matvec(t(il, "attn_output.weight"), heads);
}

Vec G5nRef::ffn(int il, const Vec& x) {
    const std::string b = "blk." + std::to_string(il) + ".";
    auto has = [&](const char* n) { return kit_.find_tensor(b + n) != nullptr; };
    // ffn normalises its own input, whereas forward does it for attention.
    const Vec hn = rms_norm_ref(x, opt_.rms_eps, &t(il, "ffn_norm.weight"));
    // plane picks the expert's slice of the stacked tensors; dense and shared weights use 0.
    auto swiglu = [&](const char* g, const char* u, const char* d, int64_t plane) {
        const Vec gv = kit_matvec(t(il, g), hn, plane), uv = kit_matvec(t(il, u), hn, plane);
        Vec a(gv.size());
        for (size_t i = 0; i < a.size(); ++i) a[i] = silu(gv[i]) * uv[i];
        return kit_matvec(t(il, d), a, plane);
    };
    if (!has("ffn_gate_inp.weight")) return swiglu("ffn_gate.weight", "ffn_up.weight", "ffn_down.weight", 0);
    const int64_t E = s_.n_embd;
    Vec probs = kit_matvec(t(il, "ffn_gate_inp.weight"), hn);
    for (double& p : probs) p = sigmoid(p);
    // The bias steers only which experts are chosen. Their weights come from the unbiased probs,
    // which are separate sigmoids and need not sum to 1.
    Vec choice = probs;
    for (size_t e = 0; e < choice.size(); ++e) choice[e] += t(il, "exp_probs_b.bias").values[e];
    const std::vector<int64_t> sel = ref_top_k(choice, s_.n_expert_used, margin_);
    double sum = 0.0;
    for (int64_t e : sel) sum += probs[size_t(e)];
    Vec out(size_t(E), 0.0);
    for (int64_t e : sel) {
        double w = probs[size_t(e)];
        // Rescales over the chosen experts only: 0.6 and 0.2 become 0.75 and 0.25. The floor
        // guards against a vanishing sum.
        if (opt_.weights_norm) w /= std::max(sum, 6.103515625e-05);
        // A scale of 0 means no scaling, not a zero output.
        if (opt_.weights_scale != 0.0) w *= opt_.weights_scale;
        const Vec y = swiglu("ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight", e);
        for (int64_t j = 0; j < E; ++j) out[size_t(j)] += w * y[size_t(j)];
    }
    if (has("ffn_gate_shexp.weight")) {
        const Vec y = swiglu("ffn_gate_shexp.weight", "ffn_up_shexp.weight", "ffn_down_shexp.weight", 0);
        for (int64_t j = 0; j < E; ++j) out[size_t(j)] += y[size_t(j)];
    }
    return out;
}

std::vector<double> G5nRef::forward(const std::vector<int32_t>& tokens, const std::vector<std::vector<double>>& rows,
                                    const std::vector<int64_t>& idx) {
    const int64_t n = int64_t(tokens.size()), E = s_.n_embd;
    // Decided once from the length after this call and applied to all its tokens, so splitting a
    // sequence differently can change the result. With a top_k of 8 and K = 4, sparse selection
    // begins at 12 positions.
    const bool sparse = n_past_ + n > int64_t(s_.indexer_top_k) + s_.kpool - 1;
    // Rounds the length up to a multiple of 256: 256 stays 256 and 257 becomes 512. It serves only
    // as a cap on the number of selected cells.
    const int64_t n_kv = (n_past_ + n + 255) / 256 * 256;
    const GgufTensor& emb = *kit_.find_tensor("token_embd.weight");
    Vec mean;
    for (int64_t i = 0; i < n; ++i) {
        Vec e(emb.values.begin() + int64_t(tokens[size_t(i)]) * E, emb.values.begin() + int64_t(tokens[size_t(i)] + 1) * E);
        // idx counts from the start of this call, not from the sequence start. If an index is
        // listed twice, the last row wins.
        for (size_t r = 0; r < idx.size(); ++r) {
            if (idx[r] == i) e = rows[r];
        }
        Streams s(size_t(s_.n_hc), e);
        for (int il = 0; il < s_.n_layer; ++il) {
            Vec post, post2;
            std::vector<Vec> comb, comb2;
            const Vec x = hc_pre(s, "attn", il, post, comb);
            const Vec xn = rms_norm_ref(x, opt_.rms_eps, &t(il, "attn_norm.weight"));
            // A KV head count of 0 marks a KDA layer; layers past the end of the list use latent
            // attention.
            const bool is_kda = size_t(il) < s_.head_count_kv.size() && s_.head_count_kv[size_t(il)] == 0;
            const Vec a = is_kda ? kda(il, xn) : mla(il, xn, n_past_, sparse, n_kv);
            const Streams mid = hc_post(a, s, post, comb);
            // The FFN half works on the streams as attention left them, with coefficients of its
            // own.
            const Vec x2 = hc_pre(mid, "ffn", il, post2, comb2);
            s = hc_post(ffn(il, x2), mid, post2, comb2);
        }
        // Averages the streams into one vector. It is reset for each token, so only the last
        // token's average reaches the output head.
        mean.assign(size_t(E), 0.0);
        for (const Vec& v : s) {
            for (int64_t j = 0; j < E; ++j) mean[size_t(j)] += v[size_t(j)] / double(s_.n_hc);
        }
        ++n_past_;
    }
    return kit_matvec(*kit_.find_tensor("output.weight"), rms_norm_ref(mean, opt_.rms_eps, kit_.find_tensor("output_norm.weight")));
}

}  // namespace vxg_test
