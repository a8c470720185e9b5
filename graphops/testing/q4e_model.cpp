/*
 * Builds a tiny random model from one seed and computes reference outputs for its layers with
 * plain loops in double. The constructor creates weights, states and caches, then fills the
 * argument records with pointers into them. The q4e_ref functions read the same weights from the
 * model, and most share one pattern: mix() folds the streams of a row into a single vector, the
 * layer transforms it, and add_back() spreads the result over the streams again. Recurrent states
 * and caches are passed in by the caller and updated in place, so consecutive calls continue a
 * sequence.
 */
#include "testing/q4e_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "ggml.h"
#include "testing/layer_reference.h"
#include "testing/model_weights.h"

namespace vxg_test {

namespace {

// Advances the caller's seed, so weights get different seeds in the order they are created. Adding
// a weight in the middle changes those created after it.
uint32_t next_seed(uint32_t& s) { return s += 7919; }

// Weights of one stream mixer: nH inputs down to M, back up to nH gates, plus one gate per stream.
// mix_in is Q8_0, whose blocks hold 32 values, so n * H must be a multiple of 32.
Q4eMixSet mix_set(uint32_t& seed, const Q4eDims& d) {
    std::mt19937 rng(next_seed(seed));
    Q4eMixSet w;
    w.norm = random_values(rng, size_t(d.n) * d.H, 0.2f, 1.0f);
    w.mix_in = seeded_weight(GGML_TYPE_Q8_0, int64_t(d.n) * d.H, d.M, next_seed(seed), 0.3f);
    w.mix_out = seeded_weight(GGML_TYPE_F32, d.M, int64_t(d.n) * d.H, next_seed(seed), 0.5f);
    w.stream_gate = seeded_weight(GGML_TYPE_F32, int64_t(d.n) * d.H, d.n, next_seed(seed), 0.3f);
    return w;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The result of mixing one row: the normalized streams, their gated average of H values, and one
// factor per stream for the way back.
struct Mixed {
    Vec xn, mixed, gate;
};

// x holds n streams of H values. The streams are normalized separately, a bottleneck of width M
// sees them together and yields a gate for every value, and the gated streams are averaged.
Mixed mix(const Q4eMixSet& w, const Q4eDims& d, const float* x) {
    const int64_t H = d.H, n = d.n, nH = n * H;
    Mixed r;
    r.xn.resize(nH);
    for (int64_t s = 0; s < n; ++s) {
        Vec xs(x + s * H, x + s * H + H);
        // The norm runs without weights here; the stream's own slice of w.norm is applied on the
        // next line.
        Vec nrm = rms_norm(xs.data(), H, d.eps, nullptr);
        for (int64_t i = 0; i < H; ++i) r.xn[s * H + i] = nrm[i] * w.norm[s * H + i];
    }
    Vec m = mat_vec(w.mix_in.values, nH, d.M, r.xn);
    // The division by n comes before the activation. As silu is not linear, moving it after would
    // change the result.
    for (double& v : m) v = silu(v / n);
    Vec g = mat_vec(w.mix_out.values, d.M, nH, m);
    r.mixed.assign(H, 0.0);
    for (int64_t s = 0; s < n; ++s)
        for (int64_t i = 0; i < H; ++i) r.mixed[i] += r.xn[s * H + i] * sigmoid(g[s * H + i]);
    for (double& v : r.mixed) v /= n;
    Vec sg = mat_vec(w.stream_gate.values, nH, n, r.xn);
    // The factor lies between 0 and 2, and a zero logit gives 1, which passes the layer's output
    // through unscaled.
    for (double& v : sg) v = 2.0 * sigmoid(v / n);
    r.gate = sg;
    return r;
}

std::vector<double> add_back(const Q4eDims& d, const float* x, const Mixed& m, const Vec& o) {
    std::vector<double> out(size_t(d.n) * d.H);
    for (int s = 0; s < d.n; ++s)
        for (int i = 0; i < d.H; ++i) out[s * d.H + i] = x[s * d.H + i] + o[i] * m.gate[s];
    return out;
}

// An expert matrix stacks the experts by rows, so expert e owns rows e * out up to (e + 1) * out.
Vec expert_rows(const CallerWeight& w, int64_t in, int64_t out, int64_t e, const Vec& x) {
    return mat_vec(rows_of(w.values, in, e * out, out), in, out, x);
}

// Points a record's mixer fields at w without copying, so w must outlive the record. The fields
// are passed one by one because the records are unrelated types.
void fill_mix(const Q4eMixSet& w, const void*& norm, const void*& in, const void*& out, const void*& sg,
              uint64_t& in_b, uint64_t& out_b, uint64_t& sg_b, int32_t& in_t, int32_t& out_t, int32_t& sg_t) {
    norm = w.norm.data();
    in = w.mix_in.data();
    out = w.mix_out.data();
    sg = w.stream_gate.data();
    in_b = w.mix_in.size();
    out_b = w.mix_out.size();
    sg_b = w.stream_gate.size();
    in_t = w.mix_in.type;
    out_t = w.mix_out.type;
    sg_t = w.stream_gate.type;
}

}  // namespace

// The scale 0.125 is 1 / sqrt(64) for the head width D. R = 300 is not a multiple of 256, so a row
// count rounded up to 256s can run into the end of the cache.
Q4eDims q4e_flash_dims() {
    Q4eDims dims;
    dims.D = 64;
    dims.rot = 32;
    dims.R = 300;
    dims.cache_type = 1;
    dims.attn_scale = 0.125f;
    return dims;
}

// Weights come first, records last, because the records store the addresses of the members.
// Replacing or resizing a weight afterwards would leave its record pointing at old storage.
Q4eModel::Q4eModel(uint32_t seed, const Q4eDims& dims) : d(dims) {
    const int64_t H = d.H;
    ffn_mix = mix_set(seed, d);
    gdn_mix = mix_set(seed, d);
    attn_mix = mix_set(seed, d);
    router = seeded_weight(GGML_TYPE_F32, H, d.E, next_seed(seed), 1.0f);
    expert_gate = seeded_weight(GGML_TYPE_F32, H, int64_t(d.F) * d.E, next_seed(seed), 0.4f);
    expert_up = seeded_weight(GGML_TYPE_F32, H, int64_t(d.F) * d.E, next_seed(seed), 0.4f);
    expert_down = seeded_weight(GGML_TYPE_F32, d.F, H * d.E, next_seed(seed), 0.4f);
    shared_gate = seeded_weight(GGML_TYPE_F32, H, d.S, next_seed(seed), 0.4f);
    shared_up = seeded_weight(GGML_TYPE_F32, H, d.S, next_seed(seed), 0.4f);
    shared_down = seeded_weight(GGML_TYPE_F32, d.S, H, next_seed(seed), 0.4f);
    std::mt19937 rng(next_seed(seed));
    shared_gate_vec = random_values(rng, H, 0.3f);

    const int64_t ch = d.channels();
    qkv = seeded_weight(GGML_TYPE_F32, H, ch, next_seed(seed), 0.4f);
    z = seeded_weight(GGML_TYPE_F32, H, int64_t(d.Hv) * d.Dv, next_seed(seed), 0.4f);
    beta = seeded_weight(GGML_TYPE_F32, H, d.Hv, next_seed(seed), 0.4f);
    alpha = seeded_weight(GGML_TYPE_F32, H, d.Hv, next_seed(seed), 0.4f);
    out_proj = seeded_weight(GGML_TYPE_F32, int64_t(d.Hv) * d.Dv, H, next_seed(seed), 0.4f);
    conv_weight = random_values(rng, size_t(d.C) * ch, 0.5f);
    dt_bias = random_values(rng, d.Hv, 0.3f);
    // Values fall between -0.9 and -0.3. Staying negative makes the factor exp(softplus * decay)
    // in q4e_ref_gdn less than 1, so the state shrinks at every step.
    decay = random_values(rng, d.Hv, 0.3f, -0.6f);
    out_norm = random_values(rng, d.Dv, 0.2f, 1.0f);
    // Both states start with random values, so a result depends on the state having been read. The
    // conv state holds the C - 1 previous inputs of each channel.
    conv_state = random_values(rng, size_t(d.C - 1) * ch, 0.5f);
    delta_state = random_values(rng, size_t(d.Dv) * d.Dv * d.Hv, 0.3f);

    query_gate = seeded_weight(GGML_TYPE_F32, H, 2 * int64_t(d.Hq) * d.D, next_seed(seed), 0.4f);
    key = seeded_weight(GGML_TYPE_F32, H, int64_t(d.Hkv) * d.D, next_seed(seed), 0.4f);
    value = seeded_weight(GGML_TYPE_F32, H, int64_t(d.Hkv) * d.D, next_seed(seed), 0.4f);
    output = seeded_weight(GGML_TYPE_F32, int64_t(d.Hq) * d.D, H, next_seed(seed), 0.4f);
    q_norm = random_values(rng, d.D, 0.2f, 1.0f);
    k_norm = random_values(rng, d.D, 0.2f, 1.0f);
    // Stale rows of an earlier sequence.
    cache_bytes = size_t(d.Hkv) * d.R * d.D * (d.cache_type == 1 ? 2 : 4);
    // The extra 4096 bytes leave room to round the start up to a 4096-byte boundary: address 4112
    // becomes 8192, using 4080 of them. The store must not be resized later, as the cache pointer
    // refers into it.
    auto aligned = [&](std::vector<uint8_t>& store) {
        store.assign(cache_bytes + 4096, 0x41);
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(store.data()) + 4095) / 4096 * 4096);
    };
    key_cache = aligned(key_store);
    value_cache = aligned(value_store);

    head_mix = mix_set(seed, d);
    head_output = seeded_weight(GGML_TYPE_F32, H, d.vocab, next_seed(seed), 0.5f);
    ple_projection = seeded_weight(GGML_TYPE_F32, H, int64_t(d.n) * H, next_seed(seed), 0.4f);
    ple_value = seeded_weight(GGML_TYPE_F32, H, H, next_seed(seed), 0.4f);
    ple_norm_a = random_values(rng, size_t(d.n) * H, 0.2f, 1.0f);
    ple_norm_b = random_values(rng, size_t(d.n) * H, 0.2f, 1.0f);
    ple_norm_c = random_values(rng, size_t(d.n) * H, 0.2f, 1.0f);
    ple_taps = random_values(rng, size_t(d.n) * H * d.taps, 0.5f);
    // The head record has no stream gate, since logits are not added back to the streams. These
    // locals take the values fill_mix would store for it.
    const void* unused_gate = nullptr;
    uint64_t unused_bytes = 0;
    int32_t unused_type = 0;
    fill_mix(head_mix, head.head_norm, head.mix_in, head.mix_out, unused_gate, head.mix_in_bytes, head.mix_out_bytes,
             unused_bytes, head.mix_in_type, head.mix_out_type, unused_type);
    head.output = head_output.data();
    head.output_bytes = head_output.size();
    head.output_type = head_output.type;
    head.vocabulary = d.vocab;
    ple.projection = ple_projection.data();
    ple.projection_bytes = ple_projection.size();
    ple.projection_type = ple_projection.type;
    ple.value = ple_value.data();
    ple.value_bytes = ple_value.size();
    ple.value_type = ple_value.type;
    ple.norm_a = ple_norm_a.data();
    ple.norm_b = ple_norm_b.data();
    ple.norm_c = ple_norm_c.data();
    ple.taps_weight = ple_taps.data();
    ple.taps = d.taps;
    ple.gap = d.gap;

    fill_mix(ffn_mix, ffn.ffn_norm, ffn.mix_in, ffn.mix_out, ffn.stream_gate, ffn.mix_in_bytes, ffn.mix_out_bytes,
             ffn.stream_gate_bytes, ffn.mix_in_type, ffn.mix_out_type, ffn.stream_gate_type);
    // Copies the address, byte size and type of a weight into its three record fields.
    auto put = [](const CallerWeight& w, const void*& p, uint64_t& b, int32_t& t) {
        p = w.data();
        b = w.size();
        t = w.type;
    };
    put(router, ffn.router, ffn.router_bytes, ffn.router_type);
    put(expert_gate, ffn.expert_gate, ffn.expert_gate_bytes, ffn.expert_gate_type);
    put(expert_up, ffn.expert_up, ffn.expert_up_bytes, ffn.expert_up_type);
    put(expert_down, ffn.expert_down, ffn.expert_down_bytes, ffn.expert_down_type);
    put(shared_gate, ffn.shared_gate, ffn.shared_gate_bytes, ffn.shared_gate_type);
    put(shared_up, ffn.shared_up, ffn.shared_up_bytes, ffn.shared_up_type);
    put(shared_down, ffn.shared_down, ffn.shared_down_bytes, ffn.shared_down_type);
    ffn.shared_gate_vec = shared_gate_vec.data();
    ffn.reserved = 0x5a5a5a5a;

    fill_mix(gdn_mix, gdn.gdn_norm, gdn.mix_in, gdn.mix_out, gdn.stream_gate, gdn.mix_in_bytes, gdn.mix_out_bytes,
             gdn.stream_gate_bytes, gdn.mix_in_type, gdn.mix_out_type, gdn.stream_gate_type);
    put(qkv, gdn.qkv, gdn.qkv_bytes, gdn.qkv_type);
    put(z, gdn.z, gdn.z_bytes, gdn.z_type);
    put(beta, gdn.beta, gdn.beta_bytes, gdn.beta_type);
    put(alpha, gdn.alpha, gdn.alpha_bytes, gdn.alpha_type);
    put(out_proj, gdn.out_proj, gdn.out_proj_bytes, gdn.out_proj_type);
    gdn.conv_weight = conv_weight.data();
    gdn.dt_bias = dt_bias.data();
    gdn.decay = decay.data();
    gdn.out_norm = out_norm.data();
    gdn.conv_state = conv_state.data();
    gdn.delta_state = delta_state.data();

    fill_mix(attn_mix, attn.attn_norm, attn.mix_in, attn.mix_out, attn.stream_gate, attn.mix_in_bytes,
             attn.mix_out_bytes, attn.stream_gate_bytes, attn.mix_in_type, attn.mix_out_type, attn.stream_gate_type);
    put(query_gate, attn.query_gate, attn.query_gate_bytes, attn.query_gate_type);
    put(key, attn.key, attn.key_bytes, attn.key_type);
    put(value, attn.value, attn.value_bytes, attn.value_type);
    put(output, attn.output, attn.output_bytes, attn.output_type);
    attn.q_norm = q_norm.data();
    attn.k_norm = k_norm.data();
    // The records get the aligned addresses, and cache_bytes leaves out the alignment slack.
    attn.key_cache = key_cache;
    attn.value_cache = value_cache;
    attn.cache_bytes = cache_bytes;
    attn.cache_type = d.cache_type;
}

// T rows of n streams with H values each, uniform between -1 and 1.
std::vector<float> q4e_hidden(uint32_t seed, int T, const Q4eDims& d) {
    std::mt19937 rng(seed);
    return random_values(rng, size_t(T) * d.n * d.H, 1.0f);
}

// Routes each row to its K most probable experts and adds a gated shared expert. K and eps replace
// the model's own settings, which is why d is a copy. K must lie between 1 and d.E.
Rows q4e_ref_ffn(const Q4eModel& m, const std::vector<float>& hidden, int T, int K, float eps) {
    Q4eDims d = m.d;
    d.eps = eps;
    Rows out;
    for (int t = 0; t < T; ++t) {
        const float* x = hidden.data() + size_t(t) * d.n * d.H;
        const Mixed mx = mix(m.ffn_mix, d, x);
        Vec logits = mat_vec(m.router.values, d.H, d.E, mx.mixed);
        // Subtracting the largest logit keeps exp from overflowing and leaves the probabilities
        // unchanged, as the common factor cancels in the division by z.
        const double mxl = *std::max_element(logits.begin(), logits.end());
        double z = 0;
        // Stores the exponential back into logits and adds it to z in one expression; after the
        // next line logits holds probabilities.
        for (double& v : logits) z += (v = std::exp(v - mxl));
        for (double& v : logits) v /= z;
        std::vector<int> ids(d.E);
        std::iota(ids.begin(), ids.end(), 0);
        // The stable sort makes equal probabilities keep the lower expert number first.
        std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return logits[a] > logits[b]; });
        // The chosen probabilities are rescaled to sum to 1. With 0.5, 0.3, 0.2 and K = 2 the
        // weights become 0.625 and 0.375.
        double wsum = 0;
        for (int k = 0; k < K; ++k) wsum += logits[ids[k]];
        Vec o(d.H, 0.0);
        for (int k = 0; k < K; ++k) {
            const int e = ids[k];
            Vec g = expert_rows(m.expert_gate, d.H, d.F, e, mx.mixed);
            Vec u = expert_rows(m.expert_up, d.H, d.F, e, mx.mixed);
            for (int f = 0; f < d.F; ++f) g[f] = silu(g[f]) * u[f];
            Vec dn = expert_rows(m.expert_down, d.F, d.H, e, g);
            for (int i = 0; i < d.H; ++i) o[i] += dn[i] * logits[e] / wsum;
        }
        Vec sg = mat_vec(m.shared_gate.values, d.H, d.S, mx.mixed);
        Vec su = mat_vec(m.shared_up.values, d.H, d.S, mx.mixed);
        for (int s = 0; s < d.S; ++s) sg[s] = silu(sg[s]) * su[s];
        Vec sd = mat_vec(m.shared_down.values, d.S, d.H, sg);
        // One scalar gate per row, the dot product with the mixed vector, scales the whole shared
        // expert. Its output is added outside the wsum normalization.
        double gv = 0;
        for (int i = 0; i < d.H; ++i) gv += m.shared_gate_vec[i] * mx.mixed[i];
        for (int i = 0; i < d.H; ++i) o[i] += sd[i] * sigmoid(gv);
        out.push_back(add_back(d, x, mx, o));
    }
    return out;
}

// Runs the rows in order, each one on the state its predecessor left. conv holds [channels][C - 1]
// and delta [Hv][Dv][Dv]; both are updated in place, while the float states inside the model stay
// as they were.
Rows q4e_ref_gdn(const Q4eModel& m, const std::vector<float>& hidden, int T, std::vector<double>& conv,
                 std::vector<double>& delta) {
    const Q4eDims& d = m.d;
    const int ch = d.channels(), C = d.C, Dv = d.Dv, Dk = d.Dk;
    Rows out;
    for (int t = 0; t < T; ++t) {
        const float* x = hidden.data() + size_t(t) * d.n * d.H;
        const Mixed mx = mix(m.gdn_mix, d, x);
        const Vec qkv = mat_vec(m.qkv.values, d.H, ch, mx.mixed);
        const Vec z = mat_vec(m.z.values, d.H, d.Hv * Dv, mx.mixed);
        const Vec be = mat_vec(m.beta.values, d.H, d.Hv, mx.mixed);
        const Vec al = mat_vec(m.alpha.values, d.H, d.Hv, mx.mixed);
        // The activated channels are laid out as Hk queries of Dk values, then Hk keys of Dk
        // values, then Hv values of Dv. The offsets further down rely on this order.
        Vec act(ch);
        for (int c = 0; c < ch; ++c) {
            // A causal filter per channel, with the oldest input first and the current one on the
            // last tap. For C = 4 and a state a, b, c, input x gives w0*a + w1*b + w2*c + w3*x,
            // and the state becomes b, c, x. It keeps raw inputs, not activated ones, and needs C
            // of at least 2.
            double s = 0;
            for (int j = 0; j < C - 1; ++j) s += m.conv_weight[c * C + j] * conv[c * (C - 1) + j];
            s += m.conv_weight[c * C + C - 1] * qkv[c];
            act[c] = silu(s);
            for (int j = 0; j + 1 < C - 1; ++j) conv[c * (C - 1) + j] = conv[c * (C - 1) + j + 1];
            conv[c * (C - 1) + C - 2] = qkv[c];
        }
        // Scales Dk channels to unit length. The eps floor on the length avoids dividing by zero,
        // so an all-zero vector stays zero.
        auto l2 = [&](int off) {
            Vec v(act.begin() + off, act.begin() + off + Dk);
            double s = 0;
            for (double e : v) s += e * e;
            const double sc = 1.0 / std::max(std::sqrt(s), double(d.eps));
            for (double& e : v) e *= sc;
            return v;
        };
        Vec normed(size_t(d.Hv) * Dv);
        for (int h = 0; h < d.Hv; ++h) {
            // Value heads share query/key heads in turn: with Hk = 2, heads 0 to 3 use 0, 1, 0, 1.
            // The loops below read Dv entries of q and k, so Dk must not be smaller than Dv.
            const int hk = h % d.Hk;
            const Vec q = l2(hk * Dk), k = l2(d.Hk * Dk + hk * Dk);
            const double* v = act.data() + 2 * d.Hk * Dk + h * Dv;
            // Softplus keeps the step size positive, and decay gives it its sign. A zero sum with
            // decay -0.6 yields 0.693 * -0.6 = -0.416, so the state is multiplied by about 0.66.
            const double g = std::log1p(std::exp(al[h] + m.dt_bias[h])) * m.decay[h];
            const double b = sigmoid(be[h]);
            double* M = delta.data() + size_t(h) * Dv * Dv;
            for (int e = 0; e < Dv * Dv; ++e) M[e] *= std::exp(g);
            // Moves the state's answer for key k towards v by the fraction b. s is what the
            // already decayed state returns for k, so the decay must come first. With Dk equal to
            // Dv, a unit-length k and b = 1, the state would then return exactly v.
            for (int j = 0; j < Dv; ++j) {
                double s = 0;
                for (int i = 0; i < Dv; ++i) s += M[j * Dv + i] * k[i];
                const double dl = (v[j] - s) * b;
                for (int i = 0; i < Dv; ++i) M[j * Dv + i] += dl * k[i];
            }
            // Reads with the query after the write, so a row sees its own update.
            Vec o(Dv);
            for (int j = 0; j < Dv; ++j) {
                double s = 0;
                for (int i = 0; i < Dv; ++i) s += M[j * Dv + i] * q[i];
                o[j] = s / std::sqrt(double(Dv));
            }
            // The Dv weights of out_norm are shared by the heads, whereas the z gate has a
            // separate value for every head and element.
            const Vec nr = rms_norm(o.data(), Dv, d.eps, m.out_norm.data());
            for (int j = 0; j < Dv; ++j) normed[h * Dv + j] = nr[j] * sigmoid(z[h * Dv + j]);
        }
        out.push_back(add_back(d, x, mx, mat_vec(m.out_proj.values, d.Hv * Dv, d.H, normed)));
    }
    return out;
}

// Exposes the attention mixer's averaged vector of one row, the same input q4e_ref_attn projects
// into queries, keys and values.
std::vector<double> q4e_ref_attn_mixed(const Q4eModel& m, const float* x) { return mix(m.attn_mix, m.d, x).mixed; }

// Works in two passes: the first writes keys and values of the T rows into kc and vc, the second
// attends. The caches are laid out [Hkv][R][D] and must already hold rows 0 to start - 1; start +
// T must not exceed R. kept, when given, lists per query row which cache rows take part.
Rows q4e_ref_attn(const Q4eModel& m, const std::vector<float>& hidden, int T, int start, std::vector<double>& kc,
                  std::vector<double>& vc, const std::vector<std::vector<bool>>* kept) {
    const Q4eDims& d = m.d;
    const int D = d.D;
    std::vector<Mixed> mixes;
    std::vector<Vec> qs, gates;
    for (int t = 0; t < T; ++t) {
        const float* x = hidden.data() + size_t(t) * d.n * d.H;
        mixes.push_back(mix(m.attn_mix, d, x));
        const Vec& mx = mixes.back().mixed;
        const Vec qg = mat_vec(m.query_gate.values, d.H, 2 * d.Hq * D, mx);
        const Vec kp = mat_vec(m.key.values, d.H, d.Hkv * D, mx);
        const Vec vp = mat_vec(m.value.values, d.H, d.Hkv * D, mx);
        Vec q(size_t(d.Hq) * D), g(size_t(d.Hq) * D);
        // Each head's slice of the projection is D query values followed by D gate values, hence
        // the stride of 2 * D. The norm and the rotation apply to the query half only.
        for (int h = 0; h < d.Hq; ++h) {
            Vec qh = rms_norm(qg.data() + h * 2 * D, D, d.eps, m.q_norm.data());
            rope_neox(qh.data(), d.rot, start + t, d.rope_base, d.rope_scale);
            std::copy(qh.begin(), qh.end(), q.begin() + h * D);
            std::copy(qg.begin() + h * 2 * D + D, qg.begin() + h * 2 * D + 2 * D, g.begin() + h * D);
        }
        for (int h = 0; h < d.Hkv; ++h) {
            Vec kh = rms_norm(kp.data() + h * D, D, d.eps, m.k_norm.data());
            rope_neox(kh.data(), d.rot, start + t, d.rope_base, d.rope_scale);
            // A cache of type 1 holds 16-bit floats, so the value is rounded through that format
            // to lose the same precision. Other types keep the full double.
            auto stored = [&](double v) {
                return d.cache_type == 1 ? double(ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v)))) : v;
            };
            for (int i = 0; i < D; ++i) {
                kc[(size_t(h) * d.R + start + t) * D + i] = stored(kh[i]);
                vc[(size_t(h) * d.R + start + t) * D + i] = stored(vp[h * D + i]);
            }
        }
        qs.push_back(q);
        gates.push_back(g);
    }
    Rows out;
    for (int t = 0; t < T; ++t) {
        const float* x = hidden.data() + size_t(t) * d.n * d.H;
        Vec att(size_t(d.Hq) * D);
        for (int h = 0; h < d.Hq; ++h) {
            // Consecutive query heads share a key/value head. With Hq = 8 and Hkv = 2 the groups
            // have 4 heads, so head 5 reads head 1. Hq must be a multiple of Hkv.
            const int kv = h / (d.Hq / d.Hkv);
            std::vector<Vec> keys, values;
            // Rows after start + t are already in the cache from the first pass, so this bound is
            // what keeps the attention causal.
            for (int r = 0; r <= start + t; ++r) {
                if (kept && !(*kept)[t][r]) continue;
                keys.emplace_back(kc.begin() + (size_t(kv) * d.R + r) * D, kc.begin() + (size_t(kv) * d.R + r + 1) * D);
                values.emplace_back(vc.begin() + (size_t(kv) * d.R + r) * D,
                                    vc.begin() + (size_t(kv) * d.R + r + 1) * D);
            }
            const Vec qh(qs[t].begin() + h * D, qs[t].begin() + (h + 1) * D);
            const Vec a = attend(qh, keys, values, d.attn_scale);
            // The gate scales the attended values per element before the output projection joins
            // the heads.
            for (int i = 0; i < D; ++i) att[h * D + i] = a[i] * sigmoid(gates[t][h * D + i]);
        }
        out.push_back(add_back(d, x, mixes[t], mat_vec(m.output.values, d.Hq * D, d.H, att)));
    }
    return out;
}

// The head has its own mixer weights and projects the mixed vector straight to the vocabulary,
// without adding anything back to the streams.
Rows q4e_ref_head(const Q4eModel& m, const std::vector<float>& hidden, int T) {
    Rows out;
    for (int t = 0; t < T; ++t) {
        const Mixed mx = mix(m.head_mix, m.d, hidden.data() + size_t(t) * m.d.n * m.d.H);
        out.push_back(mat_vec(m.head_output.values, m.d.H, m.d.vocab, mx.mixed));
    }
    return out;
}

// Adds a gated embedding and a dilated filter over its history to the hidden rows. hidden and rows
// list the sequences one after another with rows_per_seq rows each, and state holds
// [sequences][P][nH], updated in place.
Rows q4e_ref_ple(const Q4eModel& m, const std::vector<float>& hidden, const std::vector<float>& rows,
                 int rows_per_seq, int sequences, std::vector<double>& state) {
    const Q4eDims& d = m.d;
    // P is the number of past rows the farthest tap reaches: a gap of 2 with 3 taps needs 4.
    const int H = d.H, n = d.n, nH = n * H, P = d.gap * (d.taps - 1);
    Rows out;
    for (int sq = 0; sq < sequences; ++sq) {
        std::vector<Vec> seq;
        // seq starts with the P rows from the state, oldest first, so new row r ends up at index P
        // + r.
        for (int p = 0; p < P; ++p)
            seq.emplace_back(state.begin() + (size_t(sq) * P + p) * nH, state.begin() + (size_t(sq) * P + p + 1) * nH);
        std::vector<Vec> vs;
        for (int r = 0; r < rows_per_seq; ++r) {
            const int t = sq * rows_per_seq + r;
            const Vec row(rows.begin() + size_t(t) * H, rows.begin() + size_t(t + 1) * H);
            const Vec pr = mat_vec(m.ple_projection.values, H, nH, row);
            const Vec val = mat_vec(m.ple_value.values, H, H, row);
            const float* x = hidden.data() + size_t(t) * nH;
            Vec v(nH), f(nH);
            for (int s = 0; s < n; ++s) {
                const Vec e = rms_norm(pr.data() + s * H, H, d.eps, m.ple_norm_a.data() + s * H);
                Vec xs(x + s * H, x + (s + 1) * H);
                const Vec h = rms_norm(xs.data(), H, d.eps, m.ple_norm_b.data() + s * H);
                // Measures how well the projected embedding agrees with this stream of the hidden
                // row. The division by sqrt(H) keeps the score from growing with the width.
                double score = 0;
                for (int i = 0; i < H; ++i) score += e[i] * h[i];
                score /= std::sqrt(double(H));
                // A signed square root tames large scores: 4 becomes 2 and a weight of 0.88, -4
                // becomes -2 and 0.12. A score of exactly 0 has sign 0 and gives 0.5 despite the
                // lower clamp.
                const double mag = std::sqrt(std::clamp(std::fabs(score), 1e-6, 3e38));
                const double wgt = sigmoid((score > 0 ? 1.0 : score < 0 ? -1.0 : 0.0) * mag);
                for (int i = 0; i < H; ++i) v[s * H + i] = val[i] * wgt;
                const Vec fs = rms_norm(v.data() + s * H, H, d.eps, m.ple_norm_c.data() + s * H);
                std::copy(fs.begin(), fs.end(), f.begin() + s * H);
            }
            // The filter works on the normalized rows, while the output adds the unnormalized v,
            // so both are kept.
            seq.push_back(f);
            vs.push_back(v);
        }
        for (int r = 0; r < rows_per_seq; ++r) {
            const int t = sq * rows_per_seq + r;
            std::vector<double> o(nH);
            for (int j = 0; j < nH; ++j) {
                double acc = 0;
                // The last tap reads the current row and earlier taps read further back. With gap
                // 2 and 3 taps, row 0 reads indices 0, 2 and 4, where 4 = P is the row itself.
                for (int i = 0; i < d.taps; ++i) acc += m.ple_taps[size_t(i) * nH + j] * seq[r + d.gap * i][j];
                o[j] = hidden[size_t(t) * nH + j] + vs[r][j] + silu(acc);
            }
            out.push_back(o);
        }
        // The last P rows of seq become the new state. This also holds for fewer new rows than P:
        // with P = 4 and one new row, indices 1 to 4 are kept, so the three newest old rows move
        // down.
        for (int p = 0; p < P; ++p)
            std::copy(seq[rows_per_seq + p].begin(), seq[rows_per_seq + p].end(),
                      state.begin() + (size_t(sq) * P + p) * nH);
    }
    return out;
}

// A [T][L] mask in 16-bit floats: 0 where row t may look, minus infinity elsewhere. With start =
// 2, row 1 sees columns 0 to 3.
std::vector<uint16_t> q4e_causal_mask(int T, int L, int start) {
    std::vector<uint16_t> mask(size_t(T) * L);
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < L; ++j) mask[size_t(t) * L + j] = ggml_fp32_to_fp16(j <= start + t ? 0.0f : -INFINITY);
    return mask;
}

}  // namespace vxg_test
