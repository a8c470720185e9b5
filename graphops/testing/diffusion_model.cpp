/*
 * Builds a small random diffusion language model in host memory, describes each layer in a
 * VXGgmlDiffusionLayerDesc, and recomputes the same block step in double precision for comparison.
 * The constructor draws weights and caches from one seeded generator, then fills records whose
 * pointers lead into the model's own buffers. All records share hidden_, while the reference
 * starts from the separate copy in input_. reference_block feeds each layer's rows into the next,
 * reference_head turns rows into logits, and diffusion_max_rel_diff reduces a comparison to one
 * number.
 */
#include "testing/diffusion_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "graphops.h"
#include "testing/gemma4_reference_parts.h"
#include "testing/model_weights.h"

namespace vxg_test {

namespace {

std::vector<float> norm_weight(std::mt19937& rng, size_t n) { return random_values(rng, n, 0.2f, 1.0f); }

Vec slice(const std::vector<double>& x, size_t row, size_t width) {
    return Vec(x.begin() + long(row * width), x.begin() + long((row + 1) * width));
}

// Normalizes each head's hd values separately. The weight vector holds hd values and is reused for
// every head; null gives the plain norm.
Vec rms_heads(Vec v, int heads, int hd, double eps, const std::vector<float>* w) {
    for (int h = 0; h < heads; ++h) {
        const Vec n = rms_norm(v.data() + size_t(h) * hd, hd, eps, w ? w->data() : nullptr);
        std::copy(n.begin(), n.end(), v.begin() + long(h) * hd);
    }
    return v;
}

}  // namespace

// Weights come in a fixed order from one generator, so adding, removing or moving a draw changes
// the values drawn after it. Optional tensors that are off draw nothing, so switching has_wv also
// shifts the rest of the model.
DiffusionModel::DiffusionModel(const DiffusionSpec& spec) : spec_(spec) {
    std::mt19937 rng(spec.seed);
    const int e = spec.embd, P = spec.n_past;
    for (const DiffusionLayerSpec& s : spec.layers) {
        Layer w;
        const size_t qw = size_t(s.heads) * s.head_dim, kvw = size_t(s.kv_heads) * s.head_dim;
        const float ws = 1.0f / std::sqrt(float(e));
        w.attn_norm = norm_weight(rng, e);
        w.q_norm = norm_weight(rng, s.head_dim);
        w.k_norm = norm_weight(rng, s.head_dim);
        w.post_attn = norm_weight(rng, e);
        w.wq = random_values(rng, qw * e, ws);
        w.wk = random_values(rng, kvw * e, ws);
        if (s.has_wv) w.wv = random_values(rng, kvw * e, ws);
        w.wo = random_values(rng, size_t(e) * qw, 1.0f / std::sqrt(float(qw)));
        w.ffn_norm = norm_weight(rng, e);
        w.gate = random_values(rng, size_t(s.ffn) * e, ws);
        w.up = random_values(rng, size_t(s.ffn) * e, ws);
        w.down = random_values(rng, size_t(e) * s.ffn, 1.0f / std::sqrt(float(s.ffn)));
        w.post_1 = norm_weight(rng, e);
        w.router = random_values(rng, size_t(s.experts) * e, 1.0f);
        if (s.in_scale) w.in_scale = norm_weight(rng, e);
        w.pre_2 = norm_weight(rng, e);
        w.gate_up_exps = random_values(rng, size_t(s.experts) * 2 * s.width * e, ws);
        w.down_exps = random_values(rng, size_t(s.experts) * e * s.width, 1.0f / std::sqrt(float(s.width)));
        if (s.exp_scale) w.exp_scale = norm_weight(rng, s.experts);
        w.post_2 = norm_weight(rng, e);
        w.post = norm_weight(rng, e);
        // One set of factors per model, as the whole-model decode shares the first.
        for (const Layer& o : layers_)
            if (int(o.freqs.size()) == s.n_freqs) w.freqs = o.freqs;
        // Reached only when no earlier layer had this many factors; a layer that reuses a set
        // draws nothing here.
        if (s.n_freqs > 0 && w.freqs.empty()) w.freqs = random_values(rng, s.n_freqs, 0.5f, 1.5f);
        w.k_cache = random_values(rng, size_t(P) * kvw, 1.0f);
        w.v_cache = random_values(rng, size_t(P) * kvw, 1.0f);
        layers_.push_back(std::move(w));
    }
    output = random_values(rng, size_t(spec.vocab) * e, 1.0f / std::sqrt(float(e)));
    output_norm = norm_weight(rng, e);
    input_ = random_values(rng, size_t(spec.n_tokens) * e, 1.0f);
    hidden_ = input_;

    // A second pass, because the records take raw addresses: layers_ has its full size by now. The
    // vectors must keep their buffers for as long as the records are in use.
    for (size_t l = 0; l < spec.layers.size(); ++l) {
        const DiffusionLayerSpec& s = spec.layers[l];
        Layer& w = layers_[l];
        VXGgmlDiffusionLayerDesc d{};
        auto opt = [](const std::vector<float>& v) { return v.empty() ? nullptr : v.data(); };
        const int64_t qw = int64_t(s.heads) * s.head_dim, kvw = int64_t(s.kv_heads) * s.head_dim;
        auto bytes = [](const std::vector<float>& v) { return int64_t(v.size() * sizeof(float)); };
        d.hidden = hidden_.data();
        d.attn_norm = w.attn_norm.data();
        d.wq = w.wq.data();
        d.wk = w.wk.data();
        d.wv = opt(w.wv);
        d.attn_q_norm = w.q_norm.data();
        d.attn_k_norm = w.k_norm.data();
        d.wo = w.wo.data();
        d.attn_post_norm = w.post_attn.data();
        d.k_cache = opt(w.k_cache);
        d.v_cache = opt(w.v_cache);
        factors_.push_back(std::make_unique<GuardedFloats>(w.freqs));
        d.rope_freqs = factors_.back()->data();
        d.ffn_norm = w.ffn_norm.data();
        d.ffn_gate = w.gate.data();
        d.ffn_up = w.up.data();
        d.ffn_down = w.down.data();
        d.ffn_post_norm_1 = w.post_1.data();
        d.ffn_gate_inp = w.router.data();
        d.ffn_gate_inp_scale = opt(w.in_scale);
        d.ffn_pre_norm_2 = w.pre_2.data();
        d.ffn_gate_up_exps = w.gate_up_exps.data();
        d.ffn_down_exps = w.down_exps.data();
        d.ffn_exp_scale = opt(w.exp_scale);
        d.ffn_post_norm_2 = w.post_2.data();
        d.ffn_post_norm = w.post.data();
        d.wq_ne0 = e, d.wq_ne1 = qw, d.wq_bytes = bytes(w.wq);
        d.wk_ne0 = e, d.wk_ne1 = kvw, d.wk_bytes = bytes(w.wk);
        d.wv_ne0 = s.has_wv ? e : 0, d.wv_ne1 = s.has_wv ? kvw : 0, d.wv_bytes = bytes(w.wv);
        d.wo_ne0 = qw, d.wo_ne1 = e, d.wo_bytes = bytes(w.wo);
        d.ffn_gate_ne0 = e, d.ffn_gate_ne1 = s.ffn, d.ffn_gate_bytes = bytes(w.gate);
        d.ffn_up_ne0 = e, d.ffn_up_ne1 = s.ffn, d.ffn_up_bytes = bytes(w.up);
        d.ffn_down_ne0 = s.ffn, d.ffn_down_ne1 = e, d.ffn_down_bytes = bytes(w.down);
        // The expert shapes describe a single expert, but the byte counts cover all of them. The
        // default spec has four experts of 32 rows by 64 floats here, so 32768 bytes.
        d.ffn_gate_up_exps_ne0 = e, d.ffn_gate_up_exps_ne1 = 2 * s.width;
        d.ffn_gate_up_exps_bytes = bytes(w.gate_up_exps);
        d.ffn_down_exps_ne0 = s.width, d.ffn_down_exps_ne1 = e, d.ffn_down_exps_bytes = bytes(w.down_exps);
        d.size = int(sizeof(VXGgmlDiffusionLayerDesc));
        d.n_embd = e;
        d.n_tokens = spec.n_tokens;
        d.n_past = P;
        d.n_heads = s.heads;
        d.n_kv_heads = s.kv_heads;
        d.head_dim = s.head_dim;
        d.is_swa = s.swa;
        d.has_wv = s.has_wv;
        d.swa_window = s.window;
        d.n_rot = s.n_rot;
        d.n_expert = s.experts;
        d.n_expert_used = s.used;
        d.n_rope_freqs = s.freqs_count ? s.freqs_count : s.n_freqs;
        d.experts_on_host = s.host;
        d.eps = spec.eps;
        d.rope_base = s.rope_base;
        d.router_scale = s.router_scale;
        d.layer_scale = s.layer_scale;
        records_.push_back(d);
    }
}

DiffusionModel::~DiffusionModel() {
    auto drop = [](const std::vector<float>& v) {
        if (!v.empty()) VXGgml_InvalidateHostBuffer(const_cast<float*>(v.data()));
    };
    for (const Layer& w : layers_)
        for (const std::vector<float>* v :
             {&w.attn_norm, &w.q_norm, &w.k_norm, &w.post_attn, &w.wq, &w.wk, &w.wv, &w.wo, &w.ffn_norm, &w.gate,
              &w.up, &w.down, &w.post_1, &w.router, &w.in_scale, &w.pre_2, &w.gate_up_exps, &w.down_exps,
              &w.exp_scale, &w.post_2, &w.post, &w.freqs, &w.k_cache, &w.v_cache})
            drop(*v);
    drop(output);
    drop(output_norm);
}

// Works in two passes: the first computes queries, keys and values for the entire block, the
// second attends and runs the feed-forward part. They can't be merged, because a row also attends
// to later rows, whose keys must exist by then.
std::vector<double> DiffusionModel::reference_layer(int l, const std::vector<double>& x) const {
    const DiffusionLayerSpec& s = spec_.layers[size_t(l)];
    const Layer& w = layers_[size_t(l)];
    const int e = spec_.embd, T = spec_.n_tokens, P = spec_.n_past, hd = s.head_dim;
    const double eps = spec_.eps;
    const int kvw = s.kv_heads * hd;
    // Keys and values by position: the prefix from the caches, then the block.
    std::vector<Vec> keys(size_t(P + T)), values(size_t(P + T));
    for (int j = 0; j < P; ++j) {
        keys[size_t(j)].resize(size_t(kvw));
        values[size_t(j)].resize(size_t(kvw));
        for (int kh = 0; kh < s.kv_heads; ++kh)
            for (int i = 0; i < hd; ++i) {
                // The caches are ordered by head, then position, then channel. With P 3 and hd 32,
                // head 1 at position 2 starts at (1 * 3 + 2) * 32 = 160.
                const size_t at = (size_t(kh) * P + j) * hd + i;
                keys[size_t(j)][size_t(kh * hd + i)] = w.k_cache[at];
                values[size_t(j)][size_t(kh * hd + i)] = w.v_cache[at];
            }
    }
    // Sliding-window layers ignore the frequency factors even when the spec gives them some.
    const float* factors = !s.swa && !w.freqs.empty() ? w.freqs.data() : nullptr;
    std::vector<Vec> queries(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
        const Vec h = g4_rms(slice(x, size_t(t), size_t(e)), eps, &w.attn_norm);
        const Vec kraw = g4_matvec(w.wk, e, h);
        Vec q = rms_heads(g4_matvec(w.wq, e, h), s.heads, hd, eps, &w.q_norm);
        Vec k = rms_heads(kraw, s.kv_heads, hd, eps, &w.k_norm);
        // Without wv the values come from the raw key projection, taken before k_norm and
        // rotation. Either way they get the norm without weights and are not rotated.
        Vec v = rms_heads(s.has_wv ? g4_matvec(w.wv, e, h) : kraw, s.kv_heads, hd, eps, nullptr);
        // Positions continue after the prefix, so row t rotates as position P + t; cached keys are
        // used as stored.
        for (int hh = 0; hh < s.heads; ++hh) g4_rope(q.data() + size_t(hh) * hd, s.n_rot, P + t, s.rope_base, factors);
        for (int kh = 0; kh < s.kv_heads; ++kh)
            g4_rope(k.data() + size_t(kh) * hd, s.n_rot, P + t, s.rope_base, factors);
        queries[size_t(t)] = q;
        keys[size_t(P + t)] = k;
        values[size_t(P + t)] = v;
    }
    // A sliding-window layer sees only the last window - 1 prefix positions: with P 6 and window
    // 4, lo is 3 and positions 3 to 5 remain. A shorter prefix stays whole. The bound depends on P
    // and not on t, so it is the same for every row.
    const int lo = s.swa && P >= s.window ? P - s.window + 1 : 0;
    std::vector<double> out;
    for (int t = 0; t < T; ++t) {
        const Vec xt = slice(x, size_t(t), size_t(e));
        const Vec o = g4_attend(queries[size_t(t)], s.heads, s.kv_heads, hd, keys, values, lo, P + T - 1);
        Vec a = g4_rms(g4_matvec(w.wo, s.heads * hd, o), eps, &w.post_attn);
        for (int i = 0; i < e; ++i) a[size_t(i)] += xt[size_t(i)];

        const Vec h2 = g4_rms(a, eps, &w.ffn_norm);
        const Vec g = g4_matvec(w.gate, e, h2), u = g4_matvec(w.up, e, h2);
        Vec act(size_t(s.ffn), 0.0);
        for (int i = 0; i < s.ffn; ++i) act[size_t(i)] = g4_gelu(g[size_t(i)]) * u[size_t(i)];
        const Vec dense = g4_rms(g4_matvec(w.down, s.ffn, act), eps, &w.post_1);

        Vec r = g4_rms(a, eps, nullptr);
        for (int i = 0; i < e; ++i) r[size_t(i)] *= s.router_scale * (w.in_scale.empty() ? 1.0 : w.in_scale[size_t(i)]);
        Vec p = g4_matvec(w.router, e, r);
        // Subtracting the largest logit makes the greatest exponent zero, so exp can't overflow,
        // and the softmax is unchanged.
        const double mx = *std::max_element(p.begin(), p.end());
        double sum = 0;
        for (double& v : p) sum += (v = std::exp(v - mx));
        for (double& v : p) v /= sum;
        std::vector<int> order(size_t(s.experts));
        std::iota(order.begin(), order.end(), 0);
        // The stable sort puts the lower expert index first when probabilities tie.
        std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return p[size_t(i)] > p[size_t(j)]; });
        double chosen = 0;
        // Weights are renormalized over the chosen experts: probabilities 0.4, 0.3, 0.2 and 0.1
        // with used 2 give chosen 0.7 and weights of about 0.571 and 0.429. exp_scale comes
        // afterwards, so the final weights need not add up to 1.
        for (int j = 0; j < s.used; ++j) chosen += p[size_t(order[size_t(j)])];
        const Vec ein = g4_rms(a, eps, &w.pre_2);
        Vec y(size_t(e), 0.0);
        for (int j = 0; j < s.used; ++j) {
            const int ex = order[size_t(j)];
            double wt = p[size_t(ex)] / chosen;
            if (!w.exp_scale.empty()) wt *= w.exp_scale[size_t(ex)];
            // Each expert owns 2 * width consecutive rows, gate first and up second. With width
            // 16, expert 3 starts at row 96; gu[0] to gu[15] go through the gelu and gu[16] to
            // gu[31] multiply them.
            const Vec gu = g4_matvec(w.gate_up_exps, e, ein, int64_t(ex) * 2 * s.width, 2 * s.width);
            Vec ea(size_t(s.width), 0.0);
            for (int i = 0; i < s.width; ++i) ea[size_t(i)] = g4_gelu(gu[size_t(i)]) * gu[size_t(s.width + i)];
            const Vec dn = g4_matvec(w.down_exps, s.width, ea, int64_t(ex) * e, e);
            for (int i = 0; i < e; ++i) y[size_t(i)] += wt * dn[size_t(i)];
        }
        const Vec yn = g4_rms(y, eps, &w.post_2);
        Vec both(size_t(e), 0.0);
        for (int i = 0; i < e; ++i) both[size_t(i)] = dense[size_t(i)] + yn[size_t(i)];
        const Vec n = g4_rms(both, eps, &w.post);
        // The layer scale multiplies the residual as well as the normalized sum.
        const bool scaled = std::fabs(double(s.layer_scale) - 1.0) > 1e-9;
        for (int i = 0; i < e; ++i) out.push_back((n[size_t(i)] + a[size_t(i)]) * (scaled ? s.layer_scale : 1.0));
    }
    return out;
}

std::vector<double> DiffusionModel::reference_block() const {
    std::vector<double> x(input_.begin(), input_.end());
    for (size_t l = 0; l < spec_.layers.size(); ++l) x = reference_layer(int(l), x);
    return x;
}

std::vector<double> DiffusionModel::reference_head(const std::vector<double>& x, int rows) const {
    std::vector<double> out;
    const int e = spec_.embd;
    for (int t = 0; t < rows; ++t) {
        const Vec y = g4_matvec(output, e, g4_rms(slice(x, size_t(t), size_t(e)), spec_.eps, &output_norm));
        // A positive softcap squeezes logits smoothly into plus or minus softcap: with softcap 30,
        // a logit of 30 becomes about 22.85. Zero or less leaves them unchanged.
        for (double v : y) out.push_back(spec_.softcap > 0 ? std::tanh(v / spec_.softcap) * spec_.softcap : v);
    }
    return out;
}

// The divisor's floor of 1 makes the measure absolute when the reference is small: a difference of
// 0.02 gives 0.02 if the largest |b| is 0.1, but 0.005 if it is 4. Unequal lengths give INFINITY.
double diffusion_max_rel_diff(const std::vector<float>& a, const std::vector<double>& b) {
    double diff = 0, mx = 1;
    for (size_t i = 0; i < b.size() && i < a.size(); ++i) {
        const double d = std::fabs(double(a[i]) - b[i]);
        if (!(d <= diff)) diff = d;  // a NaN left in the output stays the worst
        mx = std::max(mx, std::fabs(b[i]));
    }
    return a.size() == b.size() ? diff / mx : INFINITY;
}

}  // namespace vxg_test
