/*
 * Fills a small text-encoder trunk with seeded weights, rotary tables and inputs, then writes the
 * records and the descriptor that point at them. Everything happens in the constructor: the layer
 * data first, then the records, then the descriptor. The descriptor borrows the object's own
 * vectors, so none of them may be resized while it is in use.
 */
#include "testing/qwen_te_trunk_model.h"

#include <cmath>
#include <utility>

#include "testing/graph_test_util.h"

namespace vxg_test {

namespace {

// An empty bias becomes a null pointer, so the temporary `{}` passed for projections without a
// bias leaves nothing dangling.
VXGgmlQwenTeWeight record(const CallerWeight& w, const std::vector<float>& b) {
    return {w.data(), int32_t(w.type), 0, w.k, w.n, w.size(), b.empty() ? nullptr : b.data()};
}

}  // namespace

QwenTeTrunkModel::QwenTeTrunkModel(ggml_type type, QwenTeGeometry geometry) : g(geometry) {
    uint32_t seed = 500;
    const int64_t h = g.hidden(), qd = g.heads * g.head_dim, kvd = g.kv_heads * g.head_dim, f = g.ffn();
    // Each tensor takes the next seed, so no two share one, and reordering these calls changes the
    // values.
    auto norm = [&](int64_t n) { return seeded_values(size_t(n), seed++, 0.5f, 1.5f); };
    auto bias = [&](int64_t n) { return seeded_values(size_t(n), seed++, -0.2f, 0.2f); };
    // Entries of 1/sqrt(in) keep activations of order 1.
    auto weight = [&](int64_t in, int64_t out) {
        return seeded_weight(type, in, out, seed++, 1.7f / std::sqrt(float(in)));
    };
    for (int64_t l = 0; l < g.layers; ++l) {
        QwenTeLayerData d;
        d.attn_norm = norm(h);
        d.mlp_norm = norm(h);
        d.q_norm = norm(g.head_dim);
        d.k_norm = norm(g.head_dim);
        d.q = weight(h, qd);
        // Keys and values have fewer heads than queries: 2 * 4 = 8 outputs against 16 with the
        // default geometry.
        d.k = weight(h, kvd);
        d.v = weight(h, kvd);
        d.o = weight(qd, h);
        d.gate = weight(h, f);
        d.up = weight(h, f);
        d.down = weight(f, h);
        d.bq = bias(qd);
        d.bk = bias(kvd);
        d.bv = bias(kvd);
        d.bgate = bias(f);
        layers.push_back(std::move(d));
    }
    input = seeded_values(size_t(h * g.T), seed++);
    additions = seeded_values(size_t(h * g.T), seed++, -0.5f, 0.5f);
    const int64_t half = g.head_dim / 2;
    for (int64_t t = 0; t < g.T; ++t)
        for (int64_t i = 0; i < g.head_dim; ++i) {
            // The second half of a row repeats the angles of the first. With head_dim 4, row t
            // holds t, 0.01 * t, t, 0.01 * t.
            const double theta = double(t) * std::pow(10000.0, -2.0 * double(i % half) / double(g.head_dim));
            cos.push_back(float(std::cos(theta)));
            sin.push_back(float(std::sin(theta)));
        }
    output.assign(size_t(h * g.T), NAN);
    // Runs after the last push_back, since growing `layers` moves its elements while records are
    // meant to point into them.
    for (const QwenTeLayerData& d : layers) {
        VXGgmlQwenTeLayer r{};
        r.attn_norm = d.attn_norm.data();
        r.mlp_norm = d.mlp_norm.data();
        r.q = record(d.q, d.bq);
        r.k = record(d.k, d.bk);
        r.v = record(d.v, d.bv);
        r.o = record(d.o, {});
        r.gate = record(d.gate, d.bgate);
        r.up = record(d.up, {});
        r.down = record(d.down, {});
        r.q_norm = d.q_norm.data();
        r.k_norm = d.k_norm.data();
        records.push_back(r);
    }
    desc.input = input.data();
    desc.output = output.data();
    desc.rope_cos = cos.data();
    desc.rope_sin = sin.data();
    desc.layers = records.data();
    desc.layer_count = int32_t(g.layers);
    desc.size = int32_t(sizeof(VXGgmlQwenTeTrunkDesc));
    desc.hidden = int32_t(h);
    desc.heads = int32_t(g.heads);
    desc.kv_heads = int32_t(g.kv_heads);
    desc.head_dim = int32_t(g.head_dim);
    desc.T = int32_t(g.T);
    desc.eps = eps;
    desc.additions = additions.data();
    desc.addition_count = 1;
}

}  // namespace vxg_test
