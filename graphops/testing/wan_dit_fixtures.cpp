/*
 * Builds small transformer and text-encoder models from pseudo-random F32 weights and evaluates
 * the same descriptors in double. A constructor fills arrays that the fixture owns and stores raw
 * pointers to them in its descriptor d, so d is usable only while the fixture lives and its arrays
 * keep their size. The reference functions read nothing but the descriptor, which lets a test
 * alter its fields before the call. Both passes share the small helpers for projection,
 * normalisation and attention, and all their matrices keep one token's values together, token
 * after token.
 */
#include "testing/wan_dit_fixtures.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace vxg_test::wan_dit {

namespace {

using Vec = std::vector<double>;

// A linear congruential generator with 32-bit wraparound. The low eight bits are dropped because
// they repeat with short periods, and the remaining 24 are scaled to [-1, 1). From s = 0 the next
// state is 1013904223, which gives about -0.528.
struct Rng {
    uint32_t s;
    double next() {
        s = s * 1664525u + 1013904223u;
        return double(s >> 8) / double(1u << 24) * 2.0 - 1.0;
    }
};

// y [out, cols] = W x + b over cols columns of x [in, cols].
Vec lin(const VXGWanLin& l, const Vec& x, int64_t cols) {
    // Weights are read as F32 whatever l.type says, so a descriptor with another weight type can't
    // go through here.
    const float* w = static_cast<const float*>(l.weight);
    Vec y(size_t(l.ne1 * cols));
    for (int64_t c = 0; c < cols; ++c)
        for (int64_t o = 0; o < l.ne1; ++o) {
            double a = l.bias ? l.bias[o] : 0.0;
            for (int64_t i = 0; i < l.ne0; ++i) a += double(w[o * l.ne0 + i]) * x[size_t(c * l.ne0 + i)];
            y[size_t(c * l.ne1 + o)] = a;
        }
    return y;
}

// Projection without bias.
Vec mat(const VXGWanLin& l, const Vec& x, int64_t cols) {
    // Clearing the bias on a copy leaves the caller's descriptor as it was.
    VXGWanLin m = l;
    m.bias = nullptr;
    return lin(m, x, cols);
}

// Layer norm without weight or bias; callers apply their own scale and shift. A constant column
// comes out as zeros as long as eps is above 0.
Vec norm(const Vec& x, int64_t n, double eps) {
    Vec y(x.size());
    for (size_t c = 0; c < x.size() / size_t(n); ++c) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < n; ++i) mean += x[c * n + i];
        mean /= double(n);
        for (int64_t i = 0; i < n; ++i) var += (x[c * n + i] - mean) * (x[c * n + i] - mean);
        var /= double(n);
        for (int64_t i = 0; i < n; ++i) y[c * n + i] = (x[c * n + i] - mean) / std::sqrt(var + eps);
    }
    return y;
}

// RMS norm over n, times w [n].
Vec rms(const Vec& x, int64_t n, double eps, const float* w) {
    Vec y(x.size());
    for (size_t c = 0; c < x.size() / size_t(n); ++c) {
        double ss = 0;
        for (int64_t i = 0; i < n; ++i) ss += x[c * n + i] * x[c * n + i];
        const double r = 1.0 / std::sqrt(ss / double(n) + eps);
        for (int64_t i = 0; i < n; ++i) y[c * n + i] = x[c * n + i] * r * w[i];
    }
    return y;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }
// Despite its name this is the tanh approximation of GELU; gelu_exact(1) is about 0.841.
double gelu_exact(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }
double half(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(x))); }
// The CPU kernel looks GELU up in a half-precision table: input and result rounded.
double gelu(double x) {
    // Outside (-10, 10) the result is exactly 0 or x, with no half-precision rounding.
    if (x <= -10.0) return 0.0;
    if (x >= 10.0) return x;
    return half(gelu_exact(half(x)));
}
Vec map(Vec x, double (*f)(double)) {
    for (double& v : x) v = f(v);
    return x;
}

// softmax(scale q.k + bias(k, q, h)) v per head; q [Dh, H, Lq], k, v [Dh, H, Lk] columns.
template <class Bias>
Vec attend(const Vec& q, const Vec& k, const Vec& v, int64_t Dh, int64_t H, int64_t Lq, int64_t Lk, double scale,
           Bias&& bias) {
    // Heads lie side by side within a column: with D = 32 and Dh = 8, element 3 of head 2 in
    // column 1 is at 32 + 16 + 3 = 51.
    const int64_t D = Dh * H;
    Vec o(size_t(D * Lq), 0.0);
    std::vector<double> s(static_cast<size_t>(Lk));
    for (int64_t h = 0; h < H; ++h)
        for (int64_t i = 0; i < Lq; ++i) {
            double mx = -1e300;
            for (int64_t j = 0; j < Lk; ++j) {
                double a = 0;
                for (int64_t e = 0; e < Dh; ++e) a += q[i * D + h * Dh + e] * k[j * D + h * Dh + e];
                // The bias is added after scaling. A bias of minus infinity gives its key weight
                // 0, but at least one key per query must keep a finite score, or the weights
                // become 0 / 0.
                s[j] = a * scale + bias(j, i, h);
                mx = std::max(mx, s[j]);
            }
            double z = 0;
            // Subtracting the maximum makes the largest term exp(0) = 1, so z is at least 1 for
            // ordinary scores and the division holds.
            for (int64_t j = 0; j < Lk; ++j) z += (s[j] = std::exp(s[j] - mx));
            for (int64_t j = 0; j < Lk; ++j)
                for (int64_t e = 0; e < Dh; ++e) o[i * D + h * Dh + e] += s[j] / z * v[j * D + h * Dh + e];
        }
    return o;
}

Vec host(const float* p, size_t n) { return Vec(p, p + n); }

// An F32 weight [in, out] without bias.
VXGWanLin f32_lin(const float* w, int64_t in, int64_t out) {
    VXGWanLin l{};
    l.weight = w;
    l.type = GGML_TYPE_F32;
    l.ne0 = in;
    l.ne1 = out;
    l.bytes = uint64_t(in * out) * 4;
    return l;
}

}  // namespace

// The generator's start value mixes the length, the number of arrays already held and a counter
// shared by all TinyDit objects. Equal-sized weights therefore differ from each other, and two
// models of the same spec in one process do too. A test should compare results on one object, not
// across two.
float* TinyDit::array(size_t n, float amp) {
    static uint32_t salt = 0;
    Rng r{uint32_t(n * 2654435761u) ^ (++salt * 40503u) ^ uint32_t(arrays.size() * 97)};
    arrays.emplace_back(n);
    for (float& v : arrays.back()) v = float(r.next() * amp);
    return arrays.back().data();
}

// The amplitude shrinks with the square root of the input width, so outputs keep a similar size at
// any width; 64 inputs give weights within 0.125.
VXGWanLin TinyDit::lin(int64_t in, int64_t out, bool bias) {
    VXGWanLin l = f32_lin(array(size_t(in * out), float(1.0 / std::sqrt(double(in)))), in, out);
    l.bias = bias ? array(size_t(out), 0.1f) : nullptr;
    return l;
}

// Pointers in d lead to the heap storage of the inner vectors, which stays in place when the outer
// vector grows. Copying is deleted because a copied d would still point into the source object.
TinyDit::TinyDit(const DitSpec& s, uint32_t seed) : spec(s) {
    arrays.reserve(64 + 32 * size_t(s.layers));
    array(seed, 0.0f);  // the seed shifts every later array
    const int64_t D = s.D;
    d.x = array(size_t(s.P * s.L), 1.0f);
    out.assign(size_t(s.O * s.L), 0.0f);
    d.out = out.data();
    d.context = array(size_t(s.Ct * s.Lt), 1.0f);
    d.t = array(size_t(s.Ft), 1.0f);
    d.t0 = s.t0 ? array(size_t(s.Ft), 1.0f) : nullptr;
    // Rotation tables: angle per (token, pair), the odd positions hold junk never read.
    arrays.emplace_back(size_t(s.Dh * s.L));
    arrays.emplace_back(size_t(s.Dh * s.L));
    // Both tables exist before either pointer is taken. At token l = 1 and channel i = 2 the angle
    // is 2 * 0.37 * 2 = 1.48, and channel 3 of the same pair gets the filler value.
    float* c = arrays[arrays.size() - 2].data();
    float* sn = arrays.back().data();
    for (int l = 0; l < s.L; ++l)
        for (int i = 0; i < s.Dh; ++i) {
            const double ang = (l + 1) * 0.37 * (i / 2 + 1);
            c[l * s.Dh + i] = i % 2 ? 7.0f : float(std::cos(ang));
            sn[l * s.Dh + i] = i % 2 ? -5.0f : float(std::sin(ang));
        }
    d.rope_cos = c;
    d.rope_sin = sn;
    d.patch_embed = lin(s.P, D, true);
    d.text_embed0 = lin(s.Ct, D, true);
    d.text_embed2 = lin(D, D, true);
    d.time_embed0 = lin(s.Ft, D, true);
    d.time_embed2 = lin(D, D, true);
    d.time_proj = lin(D, 6 * D, true);
    d.head = lin(D, s.O, true);
    d.head_modulation = array(size_t(2 * D), 0.3f);
    // At least one block is kept even for zero layers, so d.blocks points at a real element.
    blocks.resize(size_t(std::max(s.layers, 1)));
    for (int i = 0; i < s.layers; ++i) {
        VXGWanDitBlock& b = blocks[size_t(i)];
        b.modulation = array(size_t(6 * D), 0.3f);
        b.self_q = lin(D, D, true);
        // This projection and cross_v carry no bias, so each of the two attentions runs with both
        // present and null bias pointers.
        b.self_k = lin(D, D, false);
        b.self_v = lin(D, D, true);
        b.self_o = lin(D, D, true);
        b.self_q_norm = array(size_t(D), 1.0f);
        b.self_k_norm = array(size_t(D), 1.0f);
        b.cross_norm_w = array(size_t(D), 1.0f);
        b.cross_norm_b = array(size_t(D), 0.2f);
        b.cross_q = lin(D, D, true);
        b.cross_k = lin(D, D, true);
        b.cross_v = lin(D, D, false);
        b.cross_o = lin(D, D, true);
        b.cross_q_norm = array(size_t(D), 1.0f);
        b.cross_k_norm = array(size_t(D), 1.0f);
        b.ffn_up = lin(D, s.F, true);
        b.ffn_down = lin(s.F, D, true);
    }
    d.blocks = blocks.data();
    d.layers = s.layers;
    d.dim = s.D;
    d.ffn_dim = s.F;
    d.heads = s.H;
    d.head_dim = s.Dh;
    d.tokens = s.L;
    d.text_tokens = s.Lt;
    d.time_dim = s.Ft;
    d.text_dim = s.Ct;
    d.first_frame_tokens = s.A;
    d.eps = s.eps;
    d.size = int32_t(sizeof(VXGgmlWanDitDesc));
}

// The number of blocks can be cut short, but the embeddings, final norm and head still run: layers
// = 0 sends the patch embedding straight to them. A layers value above d.layers would read past
// the block array.
std::vector<double> dit_reference(const VXGgmlWanDitDesc& d, int layers) {
    const int64_t D = d.dim, L = d.tokens, Lt = d.text_tokens, H = d.heads, Dh = d.head_dim;
    // The second timestep counts only if t0 is given and the first-frame tokens are some but not
    // all. With L = 4, A = 1 makes token 0 use t0 and tokens 1 to 3 use t, while A = 4 falls back
    // to t for all.
    const int64_t A = (d.first_frame_tokens >= 1 && d.first_frame_tokens < L && d.t0) ? d.first_frame_tokens : 0;
    const double eps = d.eps, scale = 1.0 / std::sqrt(double(Dh));
    const int N = layers < 0 ? d.layers : layers;
    // Returns the D-wide embedding used at the output head and writes the 6 * D modulation values
    // used by the blocks to e0.
    auto embed_time = [&](const float* t, Vec& e0) {
        Vec e = lin(d.time_embed2, map(lin(d.time_embed0, host(t, size_t(d.time_dim)), 1), silu), 1);
        e0 = lin(d.time_proj, map(e, silu), 1);
        return e;
    };
    Vec e0, e0a;
    const Vec e = embed_time(d.t, e0);
    // Left empty when A is 0; nothing indexes it then, since no column is below 0.
    const Vec ea = A ? embed_time(d.t0, e0a) : Vec();
    // Per-token modulation vector k (of six) for column c.
    auto mvec = [&](const float* mod, int k, int64_t c, int64_t i) {
        const Vec& base = c < A ? e0a : e0;
        // The six vectors lie one after another, so with D = 32 vector 2 covers elements 64 to 95.
        // The timestep part is shared by all blocks, and mod adds each block's own part.
        return base[size_t(k * D + i)] + mod[k * D + i];
    };
    // The text is embedded once, and each block projects its own keys and values from this same
    // result.
    const Vec c = lin(d.text_embed2, map(lin(d.text_embed0, host(d.context, size_t(d.text_dim * Lt)), Lt), gelu), Lt);
    Vec h = lin(d.patch_embed, host(d.x, size_t(d.patch_embed.ne0 * L)), L);
    // Pairs are neighbouring channels 2i and 2i + 1, and all heads of a token use the same angles.
    // Only the even table entries are read.
    auto rope = [&](Vec& x) {
        for (int64_t l = 0; l < L; ++l)
            for (int64_t hh = 0; hh < H; ++hh)
                for (int64_t i = 0; i < Dh / 2; ++i) {
                    double& a = x[size_t(l * D + hh * Dh + 2 * i)];
                    double& b = x[size_t(l * D + hh * Dh + 2 * i + 1)];
                    const double co = d.rope_cos[l * Dh + 2 * i], si = d.rope_sin[l * Dh + 2 * i];
                    // a and b refer into x, so both results are computed before either is stored;
                    // otherwise nb would use the rotated a.
                    const double na = a * co - b * si, nb = b * co + a * si;
                    a = na;
                    b = nb;
                }
    };
    auto none = [](int64_t, int64_t, int64_t) { return 0.0; };
    for (int bi = 0; bi < N; ++bi) {
        const VXGWanDitBlock& b = d.blocks[bi];
        // Vector ks is the shift and ks + 1 the scale, applied as x * (1 + scale) + shift. A value
        // of 2 with scale 0.5 and shift 0.1 becomes 3.1. Taking x by value leaves h itself
        // unmodulated.
        auto modulate = [&](Vec x, int ks) {
            for (int64_t col = 0; col < L; ++col)
                for (int64_t i = 0; i < D; ++i) {
                    double& v = x[size_t(col * D + i)];
                    v = v + v * mvec(b.modulation, ks + 1, col, i) + mvec(b.modulation, ks, col, i);
                }
            return x;
        };
        auto gated_add = [&](Vec& acc, const Vec& y, int k) {
            for (int64_t col = 0; col < L; ++col)
                for (int64_t i = 0; i < D; ++i) acc[size_t(col * D + i)] += y[size_t(col * D + i)] * mvec(b.modulation, k, col, i);
        };
        const Vec u = modulate(norm(h, D, eps), 0);
        Vec q = rms(lin(b.self_q, u, L), D, eps, b.self_q_norm);
        Vec k = rms(lin(b.self_k, u, L), D, eps, b.self_k_norm);
        const Vec v = lin(b.self_v, u, L);
        // Rotation follows the RMS norm, whose per-channel weights would otherwise scale the two
        // halves of a rotated pair differently.
        rope(q);
        rope(k);
        // Vectors 0 to 2 serve self-attention as shift, scale and gate; 3 to 5 do the same for the
        // feed-forward step.
        gated_add(h, lin(b.self_o, attend(q, k, v, Dh, H, L, L, scale, none), L), 2);
        // Cross-attention uses a learned scale and shift in place of the timestep modulation, no
        // rotation, and a plain ungated residual.
        Vec n = norm(h, D, eps);
        for (int64_t col = 0; col < L; ++col)
            for (int64_t i = 0; i < D; ++i) n[size_t(col * D + i)] = n[size_t(col * D + i)] * b.cross_norm_w[i] + b.cross_norm_b[i];
        const Vec xq = rms(lin(b.cross_q, n, L), D, eps, b.cross_q_norm);
        const Vec xk = rms(lin(b.cross_k, c, Lt), D, eps, b.cross_k_norm);
        const Vec xv = lin(b.cross_v, c, Lt);
        const Vec xo = lin(b.cross_o, attend(xq, xk, xv, Dh, H, L, Lt, scale, none), L);
        for (size_t i = 0; i < h.size(); ++i) h[i] += xo[i];
        const Vec f = modulate(norm(h, D, eps), 3);
        gated_add(h, lin(b.ffn_down, map(lin(b.ffn_up, f, L), gelu), L), 5);
    }
    Vec s = norm(h, D, eps);
    for (int64_t col = 0; col < L; ++col) {
        const Vec& emb = col < A ? ea : e;
        for (int64_t i = 0; i < D; ++i) {
            double& v = s[size_t(col * D + i)];
            // The head reuses one D-wide embedding for both shift and scale; only the two halves
            // of head_modulation, shift first, tell them apart.
            v = v + v * (d.head_modulation[D + i] + emb[size_t(i)]) + d.head_modulation[i] + emb[size_t(i)];
        }
    }
    return lin(d.head, s, L);
}

// No counter shared between objects takes part here, so building the same spec and seed again
// repeats the same values. The base moves the centre: the norm weights use base 1 and amplitude
// 0.3 and stay near 0.7 to 1.3.
float* TinyT5::array(size_t n, float amp, float base) {
    Rng r{uint32_t(n * 2246822519u) ^ uint32_t(arrays.size() * 3266489917u)};
    arrays.emplace_back(n);
    for (float& v : arrays.back()) v = base + float(r.next() * amp);
    return arrays.back().data();
}

VXGWanLin TinyT5::lin(int64_t in, int64_t out) {
    return f32_lin(array(size_t(in * out), float(1.0 / std::sqrt(double(in)))), in, out);
}

TinyT5::TinyT5(const T5Spec& s, uint32_t seed) : spec(s) {
    arrays.reserve(16 + 16 * size_t(s.layers));
    array(seed, 0.0f);
    // With the default vocabulary of 11 the ids run 3, 10, 6, 2, 9; the remainder keeps each one a
    // valid embedding row.
    for (int i = 0; i < s.n; ++i) ids.push_back((i * 7 + 3) % s.vocab);
    // The bucket is the signed distance k - q moved up by 16 and held within 0 to 31, matching the
    // 32 rows of rel_bias. Query 0 with key 4 gets 20, and query 4 with key 0 gets 12.
    for (int q = 0; q < s.n; ++q)
        for (int k = 0; k < s.n; ++k) buckets.push_back(std::min(31, 16 + k - q >= 0 ? 16 + k - q : 0));
    d.token_ids = ids.data();
    d.buckets = buckets.data();
    d.token_embedding = lin(s.D, s.vocab);
    d.token_embedding.bias = nullptr;
    layers.resize(size_t(s.layers));
    for (VXGWanT5Layer& l : layers) {
        l.q = lin(s.D, s.D);
        l.k = lin(s.D, s.D);
        l.v = lin(s.D, s.D);
        l.o = lin(s.D, s.D);
        l.ffn_gate = lin(s.D, s.F);
        l.ffn_up = lin(s.D, s.F);
        l.ffn_down = lin(s.F, s.D);
        l.attn_norm = array(size_t(s.D), 0.3f, 1.0f);
        l.ffn_norm = array(size_t(s.D), 0.3f, 1.0f);
        l.rel_bias = array(size_t(s.H * 32), 2.0f);
    }
    d.layers = layers.data();
    d.final_norm = array(size_t(s.D), 0.3f, 1.0f);
    out.assign(size_t(s.D * s.n), 0.0f);
    d.out = out.data();
    d.tokens = s.n;
    d.layer_count = s.layers;
    d.dim = s.D;
    d.heads = s.H;
    d.head_dim = s.Dh;
    d.eps = s.eps;
    d.size = int32_t(sizeof(VXGgmlWanT5Desc));
}

std::vector<double> t5_reference(const VXGgmlWanT5Desc& d) {
    const int64_t n = d.tokens, D = d.dim, H = d.heads, Dh = d.head_dim;
    const float* emb = static_cast<const float*>(d.token_embedding.weight);
    Vec h(size_t(D * n));
    // Embedding is a row lookup, not a product: the row of token id t starts at t * D.
    for (int64_t t = 0; t < n; ++t)
        for (int64_t i = 0; i < D; ++i) h[size_t(t * D + i)] = emb[d.token_ids[t] * D + i];
    for (int li = 0; li < d.layer_count; ++li) {
        const VXGWanT5Layer& l = d.layers[li];
        const Vec a = rms(h, D, d.eps, l.attn_norm);
        const Vec q = mat(l.q, a, n), k = mat(l.k, a, n), v = mat(l.v, a, n);
        // The scale is 1, so scores are not divided by the root of the head width as they are in
        // dit_reference. Position comes only from the bias: bucket 20 for head 1 of 2 reads
        // element 41. A null key_bias counts as zero for each key.
        const Vec o = attend(q, k, v, Dh, H, n, n, 1.0, [&](int64_t kk, int64_t qq, int64_t hh) {
            return double(l.rel_bias[d.buckets[qq * n + kk] * H + hh]) + (d.key_bias ? d.key_bias[kk] : 0.0);
        });
        const Vec ao = mat(l.o, o, n);
        for (size_t i = 0; i < h.size(); ++i) h[i] += ao[i];
        const Vec f = rms(h, D, d.eps, l.ffn_norm);
        // Only the gate branch passes through GELU; the other stays linear, and their product
        // feeds the down projection.
        Vec g = map(mat(l.ffn_gate, f, n), gelu);
        const Vec u = mat(l.ffn_up, f, n);
        for (size_t i = 0; i < g.size(); ++i) g[i] *= u[i];
        const Vec dn = mat(l.ffn_down, g, n);
        for (size_t i = 0; i < h.size(); ++i) h[i] += dn[i];
    }
    return rms(h, D, d.eps, d.final_norm);
}

}  // namespace vxg_test::wan_dit
