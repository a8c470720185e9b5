#include <array>

#include "testing/dsv4_reference.h"

namespace vxg_test {

namespace {

constexpr int kStreams = 4;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

using Streams = std::array<Vec, kStreams>;

struct HcSite {
    std::array<double, kStreams> pre{}, post{};
    std::array<std::array<double, kStreams>, kStreams> comb{};  // [dst][src]
};

Vec flatten(const Streams& x) {
    Vec flat;
    for (const Vec& s : x) flat.insert(flat.end(), s.begin(), s.end());
    return flat;
}

HcSite hc_site(const GgufTensor& fn, const GgufTensor& scale, const GgufTensor& base, const Streams& x,
               const Dsv4KitConfig& c) {
    const Vec mixes = kit_matvec(fn, rms_norm_ref(flatten(x), c.rms_eps));
    const Vec& s = scale.values;
    const Vec& b = base.values;
    HcSite site;
    for (int h = 0; h < kStreams; ++h) {
        site.pre[size_t(h)] = sigmoid(mixes[size_t(h)] * s[0] + b[size_t(h)]) + c.hc_eps;
        site.post[size_t(h)] = 2.0 * sigmoid(mixes[size_t(kStreams + h)] * s[1] + b[size_t(kStreams + h)]);
    }
    auto& m = site.comb;
    for (int src = 0; src < kStreams; ++src) {
        double v[kStreams], mx = -INFINITY, sum = 0.0;
        for (int dst = 0; dst < kStreams; ++dst) {
            const size_t i = size_t(2 * kStreams + dst + kStreams * src);
            v[dst] = mixes[i] * s[2] + b[i];
            mx = std::max(mx, v[dst]);
        }
        for (double& e : v) sum += (e = std::exp(e - mx));
        for (int dst = 0; dst < kStreams; ++dst) m[size_t(dst)][size_t(src)] = v[dst] / sum + c.hc_eps;
    }
    auto norm_over_src = [&]() {
        for (auto& row : m) {
            double sum = c.hc_eps;
            for (double e : row) sum += e;
            for (double& e : row) e /= sum;
        }
    };
    auto norm_over_dst = [&]() {
        for (int src = 0; src < kStreams; ++src) {
            double sum = c.hc_eps;
            for (int dst = 0; dst < kStreams; ++dst) sum += m[size_t(dst)][size_t(src)];
            for (int dst = 0; dst < kStreams; ++dst) m[size_t(dst)][size_t(src)] /= sum;
        }
    };
    norm_over_src();
    for (int i = 1; i < c.hc_sinkhorn_iters; ++i) {
        norm_over_dst();
        norm_over_src();
    }
    return site;
}

Vec mix(const Streams& x, const std::array<double, kStreams>& gates) {
    Vec out(x[0].size(), 0.0);
    for (int h = 0; h < kStreams; ++h)
        for (size_t e = 0; e < out.size(); ++e) out[e] += x[size_t(h)][e] * gates[size_t(h)];
    return out;
}

Streams post_update(const Vec& y, const Streams& x, const HcSite& s) {
    Streams out;
    for (int h = 0; h < kStreams; ++h) {
        out[size_t(h)].assign(y.size(), 0.0);
        for (size_t e = 0; e < y.size(); ++e) {
            double v = y[e] * s.post[size_t(h)];
            for (int k = 0; k < kStreams; ++k) v += s.comb[size_t(h)][size_t(k)] * x[size_t(k)][e];
            out[size_t(h)][e] = v;
        }
    }
    return out;
}

const GgufTensor& layer_tensor(const GgufKit& kit, int l, const char* suffix) {
    const GgufTensor* t = kit.find_tensor("blk." + std::to_string(l) + "." + suffix);
    if (!t) throw std::runtime_error(std::string("kit lacks ") + suffix);
    return *t;
}

const GgufTensor& global(const GgufKit& kit, const char* name) {
    const GgufTensor* t = kit.find_tensor(name);
    if (!t) throw std::runtime_error(std::string("kit lacks ") + name);
    return *t;
}

double limit_of(const std::vector<float>& v, int l) { return size_t(l) < v.size() ? double(v[size_t(l)]) : 0.0; }

}  // namespace

std::vector<Vec> dsv4_model_ref(const GgufKit& kit, const Dsv4KitConfig& c, const vxg_dsv4::dsv4_model& m,
                                const std::vector<int32_t>& tokens, const std::vector<int64_t>& ends,
                                std::vector<int64_t>* ambiguous) {
    const int64_t E = c.n_embd, n_pos = int64_t(tokens.size());
    const GgufTensor& embd = global(kit, "token_embd.weight");
    std::vector<Streams> x(static_cast<size_t>(n_pos));
    for (int64_t p = 0; p < n_pos; ++p) {
        const int64_t tok = tokens[size_t(p)];
        Vec row(embd.values.begin() + tok * E, embd.values.begin() + (tok + 1) * E);
        x[size_t(p)].fill(row);
    }
    for (int l = 0; l < c.n_layer; ++l) {
        std::vector<HcSite> sites;
        std::vector<float> in;
        for (int64_t p = 0; p < n_pos; ++p) {
            sites.push_back(hc_site(layer_tensor(kit, l, "hc_attn_fn.weight"), layer_tensor(kit, l, "hc_attn_scale.weight"),
                                    layer_tensor(kit, l, "hc_attn_base.weight"), x[size_t(p)], c));
            const Vec a = rms_norm_ref(mix(x[size_t(p)], sites.back().pre), c.rms_eps, &layer_tensor(kit, l, "attn_norm.weight"));
            in.insert(in.end(), a.begin(), a.end());
        }
        Dsv4AttentionRef attn(kit, c, l);
        const Vec out = attn.forward(in, n_pos);
        for (int64_t p = 0; p < n_pos; ++p) {
            if (ambiguous && attn.ambiguous(p)) ambiguous->push_back(p);
            x[size_t(p)] = post_update(Vec(out.begin() + p * E, out.begin() + (p + 1) * E), x[size_t(p)], sites[size_t(p)]);
            const HcSite f = hc_site(layer_tensor(kit, l, "hc_ffn_fn.weight"), layer_tensor(kit, l, "hc_ffn_scale.weight"),
                                     layer_tensor(kit, l, "hc_ffn_base.weight"), x[size_t(p)], c);
            const Vec fin = rms_norm_ref(mix(x[size_t(p)], f.pre), c.rms_eps, &layer_tensor(kit, l, "ffn_norm.weight"));
            Vec y = dsv4_shexp_ref(kit, l, fin, limit_of(c.swiglu_clamp_shexp, l));
            const Vec r = dsv4_routed_ref(kit, m, l, fin, tokens[size_t(p)], limit_of(c.swiglu_clamp_exp, l));
            for (size_t i = 0; i < y.size(); ++i) y[i] += r[i];
            x[size_t(p)] = post_update(y, x[size_t(p)], f);
        }
    }
    std::vector<Vec> logits;
    const GgufTensor& fn = global(kit, "output_hc_fn.weight");
    const GgufTensor& scale = global(kit, "output_hc_scale.weight");
    const GgufTensor& base = global(kit, "output_hc_base.weight");
    for (int64_t end : ends) {
        const Streams& s = x[size_t(end - 1)];
        const Vec mixes = kit_matvec(fn, rms_norm_ref(flatten(s), c.rms_eps));
        std::array<double, kStreams> gates{};
        for (int h = 0; h < kStreams; ++h)
            gates[size_t(h)] = sigmoid(mixes[size_t(h)] * scale.values[0] + base.values[size_t(h)]) + c.hc_eps;
        const Vec n = rms_norm_ref(mix(s, gates), c.rms_eps, &global(kit, "output_norm.weight"));
        logits.push_back(kit_matvec(global(kit, "output.weight"), n));
    }
    return logits;
}

}  // namespace vxg_test
