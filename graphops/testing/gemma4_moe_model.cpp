/*
 * Builds a small mixture-of-experts model from seeded random weights, runs the library's decode
 * entry points on it, and computes the same model in plain double loops for comparison. A share,
 * built at the first use of a rank and degree and then kept, cuts the weights for one rank and
 * holds the argument records and the key and value caches that the calls work on. Later calls on a
 * share therefore see the caches that earlier ones filled. The reference reads the same weights
 * uncut and keeps its own caches, so both must be fed the same inputs at the same positions,
 * rising from 0.
 */
#include "testing/gemma4_moe_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <numeric>
#include <random>

#include "ggml.h"
#include "graphops.h"
#include "testing/gemma4_reference_parts.h"
#include "testing/guarded_floats.h"
#include "testing/model_weights.h"
#include "testing/moe_reference.h"

namespace vxg_test {

namespace {

void append(std::vector<float>& a, const std::vector<float>& b) { a.insert(a.end(), b.begin(), b.end()); }

}  // namespace

// The two layers split the options between them: the ring layer has the fused projection and the
// router input scale, the global one has separate projections, expert scales, Q8_0 experts and a
// layer scale other than 1.
G4MoeSpec G4MoeSpec::standard() {
    G4MoeSpec s;
    G4MoeLayerSpec ring;
    ring.ring = true;
    ring.in_scale = true;
    G4MoeLayerSpec global;
    global.head_dim = 32;
    global.separate_kv = true;
    global.rope_base = 500000.0f;
    global.scale = 0.75f;
    global.exps_scale = true;
    global.q8_experts = true;
    global.used = 3;
    s.layers = {ring, global};
    return s;
}

// One rank's arguments and the memory behind them. The records hold raw pointers into blocks, so
// they are valid just as long as the share lives.
struct G4MoeModel::Share {
    std::vector<std::unique_ptr<G4HeldBlock>> blocks;
    std::vector<VXGgmlGemma4MoeLayerDesc> records;
    std::vector<size_t> cache_bytes;
    int key = -1;
    const void* output = nullptr;
    uint64_t output_bytes = 0;
    const float* output_norm = nullptr;
    std::unique_ptr<GuardedFloats> factors;

    // Blocks are held through unique_ptr, so a pointer returned here stays valid when the vector
    // grows.
    void* hold(const void* src, size_t bytes) {
        blocks.push_back(std::make_unique<G4HeldBlock>(src, bytes));
        return blocks.back()->p;
    }
    // An empty vector gives null, which is how a layer without router input scales or expert
    // scales is described in its record.
    const float* hold(const std::vector<float>& v) {
        return v.empty() ? nullptr : static_cast<const float*>(hold(v.data(), v.size() * sizeof(float)));
    }
    // Values [rows][in] in a ggml type: pointer, and byte size through bytes.
    const void* matrix(const std::vector<float>& values, int64_t in, int type, uint64_t& bytes) {
        // The row length has to be passed because encoding works row by row; bytes is the encoded
        // size, which for Q8_0 is smaller than the float size.
        const std::vector<uint8_t> b = encode_weights(values, type, in);
        bytes = b.size();
        return hold(b.data(), b.size());
    }
};

// A single generator feeds every draw in a fixed order, so a new draw, or turning an optional
// weight on, changes all values drawn after it for the same seed.
G4MoeModel::G4MoeModel(const G4MoeSpec& spec) : spec_(spec) {
    std::mt19937 rng(spec.seed);
    const int e = spec.embd;
    // Scaling by one over the root of the input width keeps matrix products near the size of their
    // inputs whatever the width; a width of 64 gives 0.125.
    const float ws = 1.0f / std::sqrt(float(e));
    for (const G4MoeLayerSpec& s : spec.layers) {
        G4MoeLayerWeights w;
        const int hd = s.head_dim, qw = hd * spec.heads, kvw = hd * s.kv_heads;
        w.attn_norm = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.q_norm = random_values(rng, size_t(hd), 0.2f, 1.0f);
        w.k_norm = random_values(rng, size_t(hd), 0.2f, 1.0f);
        w.post_attn = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.ffn_norm = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.post_1 = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.router = random_values(rng, size_t(s.experts) * e, 4.0f * ws);
        if (s.in_scale) w.in_scale = random_values(rng, size_t(e), 0.5f, 1.0f);
        w.norm_2 = random_values(rng, size_t(e), 0.2f, 1.0f);
        if (s.exps_scale) w.exps_scale = random_values(rng, size_t(s.experts), 0.5f, 1.0f);
        w.post_2 = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.post = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.wq = random_values(rng, size_t(qw) * e, ws);
        w.wk = random_values(rng, size_t(kvw) * e, ws);
        w.wv = random_values(rng, size_t(kvw) * e, ws);
        w.wo = random_values(rng, size_t(e) * qw, 1.0f / std::sqrt(float(qw)));
        w.gate = random_values(rng, size_t(s.ffn) * e, ws);
        w.up = random_values(rng, size_t(s.ffn) * e, ws);
        w.down = random_values(rng, size_t(e) * s.ffn, 1.0f / std::sqrt(float(s.ffn)));
        for (int x = 0; x < s.experts; ++x) {
            const int t = s.q8_experts ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
            // Gate and up weights are kept as they read back from their stored type, so the
            // reference computes with the rounded values the library sees and not with the
            // original draws. The down weights stay F32 and need no rounding.
            w.e_gate.push_back(as_stored(random_values(rng, size_t(s.width) * e, ws), t, e));
            w.e_up.push_back(as_stored(random_values(rng, size_t(s.width) * e, ws), t, e));
            w.e_down.push_back(random_values(rng, size_t(e) * s.width, 1.0f / std::sqrt(float(s.width))));
        }
        weights_.push_back(std::move(w));
    }
    output_ = random_values(rng, size_t(spec.vocab) * e, ws);
    output_norm_ = random_values(rng, size_t(e), 0.2f, 1.0f);
    rope_freqs_ = random_values(rng, size_t(std::max(spec.n_rope_freqs, 0)), 0.5f, 1.5f);
}

G4MoeModel::~G4MoeModel() = default;

// An explicit capacity wins; otherwise a ring layer gets exactly its window and a global layer 32
// rows.
int G4MoeModel::capacity(int l) const {
    const G4MoeLayerSpec& s = spec_.layers[size_t(l)];
    if (s.capacity > 0) return s.capacity;
    return s.ring ? spec_.window : 32;
}

G4MoeModel::Share& G4MoeModel::share(int rank, int degree) {
    // The key is unique for degrees below 100: rank 1 of 2 gives 102. A repeated request returns
    // the same share with its caches as they were left.
    for (auto& s : shares_)
        if (s->key == rank * 100 + degree) return *s;
    auto sh = std::make_unique<Share>();
    Share& s = *sh;
    s.key = rank * 100 + degree;
    // Heads, key/value heads and feed-forward widths are divided as integers, so the degree must
    // divide each of them evenly or the remainder belongs to no rank.
    const int e = spec_.embd, H = spec_.heads / degree;
    s.factors = std::make_unique<GuardedFloats>(rope_freqs_);
    const float* freqs = s.factors->data();
    for (int l = 0; l < int(spec_.layers.size()); ++l) {
        const G4MoeLayerSpec& ls = spec_.layers[size_t(l)];
        const G4MoeLayerWeights& w = weights_[size_t(l)];
        const int hd = ls.head_dim, K = ls.kv_heads / degree, F = ls.ffn / degree, W = ls.width / degree;
        // First row and row count of this rank in the query and key/value projections. With 4
        // heads of 16 on 2 ranks, H is 2, and rank 1 takes query rows 32 to 63.
        const int q0 = rank * H * hd, qn = H * hd, k0 = rank * K * hd, kn = K * hd;
        VXGgmlGemma4MoeLayerDesc d{};
        d.struct_size = 504;
        d.attn_norm = s.hold(w.attn_norm);
        d.attn_q_norm = s.hold(w.q_norm);
        d.attn_k_norm = s.hold(w.k_norm);
        d.attn_post_norm = s.hold(w.post_attn);
        const std::vector<float> q = rows_of(w.wq, e, q0, qn), k = rows_of(w.wk, e, k0, kn),
                                 v = rows_of(w.wv, e, k0, kn);
        if (ls.separate_kv) {
            d.wq = s.matrix(q, e, GGML_TYPE_F32, d.wq_bytes);
            d.wk = s.matrix(k, e, GGML_TYPE_F32, d.wk_bytes);
            d.wv = s.matrix(v, e, GGML_TYPE_F32, d.wv_bytes);
            d.wk_ne0 = d.wv_ne0 = e;
            d.wk_ne1 = d.wv_ne1 = kn;
            d.separate_kv = 1;
        } else {
            // The fused matrix stacks this rank's query rows, then key rows, then value rows. With
            // qn 32 and kn 16 it has 32 + 2 * 16 = 64 rows, the count set in wq_ne1.
            std::vector<float> fused = q;
            append(fused, k);
            append(fused, v);
            d.wq = s.matrix(fused, e, GGML_TYPE_F32, d.wq_bytes);
        }
        d.wq_ne0 = e;
        d.wq_ne1 = ls.separate_kv ? qn : qn + 2 * kn;
        // The output projection is cut by columns, since its inputs are the heads. Each rank then
        // produces a partial sum for all e outputs, and the full result is the sum over the ranks.
        d.wo = s.matrix(columns_of(w.wo, spec_.heads * hd, q0, qn), qn, GGML_TYPE_F32, d.wo_bytes);
        d.wo_ne0 = qn;
        d.wo_ne1 = e;
        // Gate rows come first and up rows second, F of each; the down matrix is cut by columns to
        // match.
        std::vector<float> gu = rows_of(w.gate, e, rank * F, F);
        append(gu, rows_of(w.up, e, rank * F, F));
        d.ffn_gate_up = s.matrix(gu, e, GGML_TYPE_F32, d.ffn_gate_up_bytes);
        d.ffn_gate_up_ne0 = e;
        d.ffn_gate_up_ne1 = 2 * F;
        d.ffn_down = s.matrix(columns_of(w.down, ls.ffn, rank * F, F), F, GGML_TYPE_F32, d.ffn_down_bytes);
        d.ffn_down_ne0 = F;
        d.ffn_down_ne1 = e;
        d.ffn_norm = s.hold(w.ffn_norm);
        d.ffn_post_norm_1 = s.hold(w.post_1);
        d.ffn_gate_inp = s.hold(w.router);
        d.ffn_gate_inp_scale = s.hold(w.in_scale);
        d.ffn_norm_2 = s.hold(w.norm_2);
        // Experts are laid end to end, each with its gate rows directly followed by its up rows.
        // The row counts in the record, 2 * W and e, are those of one expert, while the byte sizes
        // cover all experts.
        std::vector<float> egu, edown;
        for (int x = 0; x < ls.experts; ++x) {
            append(egu, rows_of(w.e_gate[size_t(x)], e, rank * W, W));
            append(egu, rows_of(w.e_up[size_t(x)], e, rank * W, W));
            append(edown, columns_of(w.e_down[size_t(x)], ls.width, rank * W, W));
        }
        d.ffn_gate_up_exps_type = ls.q8_experts ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
        d.ffn_gate_up_exps = s.matrix(egu, e, d.ffn_gate_up_exps_type, d.ffn_gate_up_exps_bytes);
        d.ffn_gate_up_exps_ne0 = e;
        d.ffn_gate_up_exps_ne1 = 2 * W;
        d.ffn_down_exps = s.matrix(edown, W, GGML_TYPE_F32, d.ffn_down_exps_bytes);
        d.ffn_down_exps_ne0 = W;
        d.ffn_down_exps_ne1 = e;
        d.ffn_down_exps_scale = s.hold(w.exps_scale);
        d.ffn_post_norm_2 = s.hold(w.post_2);
        d.ffn_post_norm = s.hold(w.post);
        // Bytes of one cache: a row of one head, times the rows, times this rank's key/value
        // heads. F32 with head size 16, 8 rows and 2 heads gives 64 * 8 * 2 = 1024, and F16 half
        // of that.
        const size_t bytes = ggml_row_size(spec_.kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32, hd) *
                             size_t(capacity(l)) * size_t(K);
        s.cache_bytes.push_back(bytes);
        d.k_cache = s.hold(nullptr, bytes);
        d.v_cache = s.hold(nullptr, bytes);
        // Ring layers get no frequency factors, as in the reference. A nonzero freqs_count
        // replaces the count that is passed on but not the array, so a test can name a different
        // number.
        d.rope_freqs = ls.ring ? nullptr : freqs;
        d.n_rope_freqs = ls.ring ? 0 : spec_.freqs_count ? spec_.freqs_count : spec_.n_rope_freqs;
        d.n_embd = e;
        // Head counts are the share's own, while the embedding width and the expert count stay
        // those of the whole model.
        d.n_heads = H;
        d.n_kv_heads = K;
        d.head_dim = hd;
        d.kv_rows = capacity(l);
        d.is_swa = ls.ring ? 1 : 0;
        d.swa_window = spec_.window;
        d.n_rot = ls.n_rot;
        d.kv_type = spec_.kv_type;
        d.n_expert = ls.experts;
        d.n_expert_used = ls.used;
        d.host_experts = ls.host ? 1 : 0;
        d.eps = spec_.eps;
        d.rope_base = ls.rope_base;
        d.router_scale = ls.router_scale;
        d.layer_scale = ls.scale;
        s.records.push_back(d);
    }
    // The output matrix and its norm are not cut: every share holds them whole.
    s.output = s.matrix(output_, e, GGML_TYPE_F32, s.output_bytes);
    s.output_norm = s.hold(output_norm_);
    shares_.push_back(std::move(sh));
    return *shares_.back();
}

// Hands out the kept records themselves, so a change made through the reference stays in force for
// later calls on this share.
std::vector<VXGgmlGemma4MoeLayerDesc>& G4MoeModel::records(int rank, int degree) {
    return share(rank, degree).records;
}

int G4MoeModel::decode(int position, std::vector<float>& hidden, std::vector<float>& logits, bool head,
                       void** plan_out, int rank, int degree) {
    // The share may be built here, on the first call for this rank and degree.
    Share& s = share(rank, degree);
    hidden.resize(size_t(spec_.embd));
    logits.assign(head ? size_t(spec_.vocab) : 0, std::numeric_limits<float>::quiet_NaN());  // NaN: an unwritten logit shows
    // Without a head, the logits, output and norm pointers are all null. The degree is passed only
    // together with a plan pointer; otherwise the call names a degree of 1, even for a share of
    // several ranks.
    return VXGgml_Gemma4MoEModelDecode(s.records.data(), int(s.records.size()), hidden.data(), spec_.embd, position,
                                       head ? logits.data() : nullptr, spec_.softcap, spec_.vocab,
                                       head ? s.output : nullptr, GGML_TYPE_F32, spec_.embd, spec_.vocab,
                                       s.output_bytes, head ? s.output_norm : nullptr, plan_out ? degree : 1,
                                       plan_out);
}

int G4MoeModel::decode_batched(const std::vector<G4MoeModel*>& seqs, const std::vector<int>& positions,
                               const std::vector<float>& hidden, std::vector<float>& logits,
                               const std::function<void(G4MoeBatchedEdit&)>& edit) {
    // Weights come from this model's undivided share, while the caches come from the models in
    // seqs, so those must have the same layer shapes.
    Share& s = share(0, 1);
    const int L = int(s.records.size()), S = int(seqs.size());
    G4MoeBatchedEdit ed{s.records, L, S, spec_.vocab, positions, {}, {}};
    // Cache pointers are layer-major: layer l of sequence s sits at l * S + s, so with 3 sequences
    // layer 1 of sequence 0 is entry 3.
    for (int l = 0; l < L; ++l)
        for (G4MoeModel* m : seqs) {
            ed.k_caches.push_back(m->cache_data(l, false));
            ed.v_caches.push_back(m->cache_data(l, true));
        }
    if (edit) edit(ed);
    // Sized after the edit, from the edited sequence count, with a negative count treated as 0 so
    // that it can still be passed to the library. The vocabulary used here is the model's, not the
    // edited one.
    logits.assign(size_t(std::max(ed.n_seqs, 0)) * size_t(spec_.vocab), std::numeric_limits<float>::quiet_NaN());
    return VXGgml_Gemma4MoEModelDecodeBatched(ed.records.data(), ed.n_layers, ed.n_seqs,
                                              ed.hidden ? hidden.data() : nullptr, ed.k_caches.data(),
                                              ed.v_caches.data(), ed.positions.data(), logits.data(), spec_.softcap,
                                              ed.n_vocab, ed.output ? s.output : nullptr, GGML_TYPE_F32, spec_.embd,
                                              spec_.vocab, ed.output_bytes.value_or(int64_t(s.output_bytes)),
                                              s.output_norm);
}

int G4MoeModel::layer_decode(int l, int position, std::vector<float>& hidden) {
    // Works on a copy of the record so that the hidden pointer and position do not linger in the
    // share. The copy still points at the share's caches, so the step is recorded there.
    VXGgmlGemma4MoeLayerDesc d = share(0, 1).records[size_t(l)];
    hidden.resize(size_t(spec_.embd));
    d.hidden = hidden.data();
    d.position = position;
    return VXGgml_Gemma4MoELayerDecode(&d);
}

int G4MoeModel::verify(int position, int n, std::vector<float>& hidden, const uint8_t* bidir, void** plan_out,
                       int rank, int degree) {
    Share& s = share(rank, degree);
    // A negative n gives an empty buffer but is passed on unchanged, so the library's answer to it
    // can be tested.
    hidden.resize(size_t(std::max(n, 0)) * size_t(spec_.embd));
    return VXGgml_Gemma4MoEModelVerify(s.records.data(), int(s.records.size()), hidden.data(), spec_.embd, position,
                                       n, bidir, plan_out ? degree : 1, plan_out);
}

uint8_t* G4MoeModel::cache_data(int layer, bool values, int rank, int degree) {
    const VXGgmlGemma4MoeLayerDesc& d = share(rank, degree).records[size_t(layer)];
    return static_cast<uint8_t*>(values ? d.v_cache : d.k_cache);
}

size_t G4MoeModel::cache_bytes(int layer, int rank, int degree) { return share(rank, degree).cache_bytes[size_t(layer)]; }

std::vector<uint8_t> G4MoeModel::library_cache(int layer, bool values) {
    uint8_t* p = cache_data(layer, values);
    const size_t n = cache_bytes(layer);
    // The newest rows may be in a device copy, so the host bytes are read only after a successful
    // sync; an empty result means the sync failed.
    if (VXGgml_SyncHostBuffer(p, n) != 1) return {};
    return std::vector<uint8_t>(p, p + n);
}

std::vector<std::vector<float>> G4MoeModel::inputs(int n, unsigned seed) const {
    // The generator runs on from one vector to the next, so a longer list with the same seed
    // starts with the vectors of a shorter one.
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i) out.push_back(random_values(rng, size_t(spec_.embd), 1.0f));
    return out;
}

G4MoeReference::G4MoeReference(const G4MoeModel& m) : m_(m) {
    k_.resize(m.spec().layers.size());
    v_.resize(m.spec().layers.size());
}

namespace {

// The block of one layer on h (after the attention residual).
void moe_block(const G4MoeSpec& sp, const G4MoeLayerSpec& ls, const G4MoeLayerWeights& w, Vec& h) {
    const int e = sp.embd;
    const double eps = sp.eps;
    // The dense branch, the router and the experts all start from the same h, which is left
    // untouched until the final residual.
    const Vec f = g4_rms(h, eps, &w.ffn_norm);
    const Vec g = g4_matvec(w.gate, e, f), u = g4_matvec(w.up, e, f);
    Vec act(g.size());
    for (size_t i = 0; i < g.size(); ++i) act[i] = g4_gelu(g[i]) * u[i];
    const Vec y1 = g4_rms(g4_matvec(w.down, ls.ffn, act), eps, &w.post_1);

    // The router's input is normalised without learned weights, then multiplied by the layer's
    // constant and, if present, by a scale per element.
    Vec r = g4_rms(h, eps, nullptr);
    for (int i = 0; i < e; ++i) {
        r[size_t(i)] *= double(ls.router_scale);
        if (!w.in_scale.empty()) r[size_t(i)] *= double(w.in_scale[size_t(i)]);
    }
    Vec logit = g4_matvec(w.router, e, r);
    // Subtracting the largest logit first makes the largest exponent 0, so exp cannot overflow,
    // and leaves the softmax result unchanged.
    const double mx = *std::max_element(logit.begin(), logit.end());
    double z = 0;
    for (double& v : logit) z += (v = std::exp(v - mx));
    for (double& v : logit) v /= z;
    std::vector<int> order(size_t(ls.experts));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return logit[size_t(a)] > logit[size_t(b)]; });
    double sum = 0;
    // The chosen experts' probabilities are divided by their own sum. With 0.5, 0.3 and 0.2 and
    // two experts used, the sum is 0.8 and the weights become 0.625 and 0.375.
    for (int j = 0; j < ls.used; ++j) sum += logit[size_t(order[size_t(j)])];

    const Vec x2 = g4_rms(h, eps, &w.norm_2);
    Vec x2q = x2;
    // ggml multiplies Q8_0 weights by an input that is itself quantised to Q8_0, so the input gets
    // the same rounding here; otherwise the reference would differ by that error.
    if (ls.q8_experts) {
        const std::vector<float> q = as_stored(std::vector<float>(x2.begin(), x2.end()), GGML_TYPE_Q8_0, e);
        x2q.assign(q.begin(), q.end());
    }
    Vec y2(size_t(e), 0.0);
    for (int j = 0; j < ls.used; ++j) {
        const int x = order[size_t(j)];
        double wt = logit[size_t(x)] / sum;
        // Applied after the division by the sum, so the final weights need not add up to 1.
        if (!w.exps_scale.empty()) wt *= double(w.exps_scale[size_t(x)]);
        const Vec eg = g4_matvec(w.e_gate[size_t(x)], e, x2q), eu = g4_matvec(w.e_up[size_t(x)], e, x2q);
        Vec a(eg.size());
        for (size_t i = 0; i < eg.size(); ++i) a[i] = g4_gelu(eg[i]) * eu[i];
        const Vec d = g4_matvec(w.e_down[size_t(x)], ls.width, a);
        for (int i = 0; i < e; ++i) y2[size_t(i)] += wt * d[size_t(i)];
    }
    const Vec y2n = g4_rms(y2, eps, &w.post_2);
    Vec sum12(static_cast<size_t>(e), 0.0);
    // Each branch is normalised before they are added, and the sum is normalised once more before
    // it joins the residual.
    for (int i = 0; i < e; ++i) sum12[size_t(i)] = y1[size_t(i)] + y2n[size_t(i)];
    const Vec s = g4_rms(sum12, eps, &w.post);
    for (int i = 0; i < e; ++i) h[size_t(i)] += s[size_t(i)];
    // The layer scale multiplies the whole hidden state, residual included, and not just this
    // block's contribution.
    if (std::fabs(double(ls.scale) - 1.0) > 1e-9)
        for (double& v : h) v *= double(ls.scale);
}

}  // namespace

G4MoeReference::Step G4MoeReference::step(int p, const std::vector<float>& x) {
    const G4MoeSpec& sp = m_.spec();
    const int e = sp.embd, H = sp.heads;
    const double eps = sp.eps;
    Vec h(x.begin(), x.end());
    for (int l = 0; l < int(sp.layers.size()); ++l) {
        const G4MoeLayerSpec& ls = sp.layers[size_t(l)];
        const G4MoeLayerWeights& w = m_.weights_[size_t(l)];
        const int hd = ls.head_dim, K = ls.kv_heads;
        const float* factors = (!ls.ring && sp.n_rope_freqs > 0) ? m_.rope_freqs_.data() : nullptr;
        const Vec a = g4_rms(h, eps, &w.attn_norm);
        Vec q = g4_matvec(w.wq, e, a);
        // Each query head is normalised on its own and then rotated by the position; keys below
        // get the same treatment with their own norm weights.
        for (int hh = 0; hh < H; ++hh) {
            Vec n = rms_norm(q.data() + hh * hd, hd, eps, w.q_norm.data());
            g4_rope(n.data(), ls.n_rot, p, ls.rope_base, factors);
            std::copy(n.begin(), n.end(), q.begin() + hh * hd);
        }
        Vec k = g4_matvec(w.wk, e, a), v = g4_matvec(w.wv, e, a);
        for (int kh = 0; kh < K; ++kh) {
            Vec nk = rms_norm(k.data() + kh * hd, hd, eps, w.k_norm.data());
            g4_rope(nk.data(), ls.n_rot, p, ls.rope_base, factors);
            // Values are normalised without learned weights and are not rotated.
            const Vec nv = rms_norm(v.data() + kh * hd, hd, eps, nullptr);
            for (int d = 0; d < hd; ++d) {
                // Rounding through the cache type happens before attention, so the current
                // position also reads its own key and value as stored, for example as F16.
                k[size_t(kh * hd + d)] = g4_through_cache(nk[size_t(d)], sp.kv_type);
                v[size_t(kh * hd + d)] = g4_through_cache(nv[size_t(d)], sp.kv_type);
            }
        }
        // Resizing to p + 1 drops anything stored past p, so going back to an earlier position
        // discards the later ones. A skipped position would leave an empty row that attention then
        // reads.
        k_[size_t(l)].resize(size_t(p) + 1);
        v_[size_t(l)].resize(size_t(p) + 1);
        k_[size_t(l)][size_t(p)] = k;
        v_[size_t(l)][size_t(p)] = v;
        // A ring layer sees the last window positions, the current one included: with a window of
        // 8 at position 10 it reads 3 to 10. A global layer reads from 0.
        const int first = ls.ring ? std::max(0, p + 1 - sp.window) : 0;
        const Vec o = g4_attend(q, H, K, hd, k_[size_t(l)], v_[size_t(l)], first, p);
        const Vec n = g4_rms(g4_matvec(w.wo, int64_t(H) * hd, o), eps, &w.post_attn);
        for (int i = 0; i < e; ++i) h[size_t(i)] += n[size_t(i)];
        moe_block(sp, ls, w, h);
    }
    Step out;
    // The hidden state is taken before the output norm, which is applied just for the logits.
    out.hidden = h;
    out.logits = g4_matvec(m_.output_, e, g4_rms(h, eps, &m_.output_norm_));
    // Squashes logits smoothly into the range from -softcap to softcap; a cap of 0 or less leaves
    // them as they are.
    if (sp.softcap > 0)
        for (double& v : out.logits) v = sp.softcap * std::tanh(v / sp.softcap);
    return out;
}

std::vector<uint8_t> G4MoeReference::cache_bytes(int layer, bool values) const {
    const G4MoeLayerSpec& ls = m_.spec().layers[size_t(layer)];
    // The reference keeps one row per position, so the ring flag and capacity are needed to place
    // the rows where the library's cache has them.
    return g4_cache_image(values ? v_[size_t(layer)] : k_[size_t(layer)], ls.ring, m_.capacity(layer), ls.kv_heads,
                          ls.head_dim, m_.spec().kv_type);
}

}  // namespace vxg_test
