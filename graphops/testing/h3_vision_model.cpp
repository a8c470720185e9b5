/*
 * Builds a small random vision encoder and recomputes its output in double. The constructor fills
 * the weights and points d at the model's own vectors, which must therefore keep their storage
 * afterwards. The reference embeds the patches, runs the blocks in order, and passes the hidden
 * rows through a merger after each tapped block and once more at the end. error() reads out, so
 * the encoder has to run through d before it is called.
 */
#include "testing/h3_vision_model.h"

namespace vxg_test::h3 {

VisModel::VisModel(const VisShape& s) : w(45, s.type), taps(s.taps) {
    const int64_t D = int64_t(s.H) * s.Dh, m2D = int64_t(s.m) * s.m * D;
    for (int i = 0; i < s.layers; ++i) {
        VXGH3VisBlock b{};
        b.norm1_scale = w.vector(D, 0.8f, 1.2f);
        // Only block 0 has this shift, so a model of two layers covers both a present and a null
        // pointer.
        b.norm1_shift = i == 0 ? w.vector(D, -0.2f, 0.2f) : nullptr;
        b.norm2_scale = w.vector(D, 0.8f, 1.2f);
        b.norm2_shift = w.vector(D, -0.2f, 0.2f);
        b.qkv = w.linear(D, 3 * D, true);
        b.out = w.linear(D, D, true);
        b.fc1 = w.linear(D, s.F, true);
        b.fc2 = w.linear(s.F, D, true);
        blocks.push_back(b);
    }
    // The bound is inclusive because merger 0 serves the final output and merger t + 1 serves tap
    // t.
    for (size_t i = 0; i <= taps.size(); ++i) {
        VXGH3VisMerger mg{};
        mg.norm_before_merge = i % 2 == 0 ? 1 : 0;
        // The norm width depends on its place: with D = 16 and m = 2 it is 16 before merging and
        // 64 after. Alternating the flag exercises both orders.
        const int64_t n = mg.norm_before_merge ? D : m2D;
        mg.norm_weight = w.vector(n, 0.8f, 1.2f);
        mg.norm_bias = w.vector(n, -0.2f, 0.2f);
        mg.fc1 = w.linear(m2D, s.Fm, true);
        mg.fc2 = w.linear(s.Fm, s.O, true);
        mergers.push_back(mg);
    }
    // Each merger yields N / m² rows of O values, so the defaults need 10 * 2 * 3 = 60 floats.
    out.assign(size_t(s.O) * (size_t(s.N) / size_t(s.m * s.m)) * (taps.size() + 1), 0.0f);
    d.size = int32_t(sizeof d), d.layers = s.layers, d.taps = int32_t(taps.size());
    d.patches_in = w.vector(int64_t(s.P) * s.N, -1.0f, 1.0f);
    d.positions_in = w.vector(D * s.N, -0.5f, 0.5f);
    w.rope(s.Dh, s.N, &d.rope_cos, &d.rope_sin);
    d.out = out.data();
    d.patch_embed = w.linear(s.P, D, true);
    d.block_table = blocks.data();
    d.tap_layers = taps.empty() ? nullptr : taps.data();
    d.mergers = mergers.data();
    d.tokens = s.N, d.hidden = int32_t(D), d.heads = s.H, d.head_dim = s.Dh, d.patch_width = s.P;
    d.merge_size = s.m, d.out_width = s.O, d.eps = 1e-6f;
}

Rows VisModel::embedded() const {
    Rows x = linear(d.patch_embed, rows_of(d.patches_in, d.patch_width, d.tokens));
    add(x, rows_of(d.positions_in, d.hidden, d.tokens));
    return x;
}

Rows VisModel::block(const VXGH3VisBlock& b, Rows x) const {
    const int64_t D = d.hidden, Dh = d.head_dim, N = d.tokens;
    const Rows qkv = linear(b.qkv, layer_norm(x, b.norm1_scale, b.norm1_shift, d.eps));
    Rows q(static_cast<size_t>(N)), k(static_cast<size_t>(N)), v(static_cast<size_t>(N));
    for (int64_t t = 0; t < N; ++t) {
        const auto& r = qkv[size_t(t)];
        // Here q, k and v are each a full run of D values covering all heads, so heads are
        // addressed by j * Dh within each part.
        q[size_t(t)].assign(r.begin(), r.begin() + D);
        k[size_t(t)].assign(r.begin() + D, r.begin() + 2 * D);
        v[size_t(t)].assign(r.begin() + 2 * D, r.end());
        for (int64_t j = 0; j < d.heads; ++j) {
            rope(q[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
            rope(k[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
        }
    }
    add(x, linear(b.out, attention(q, k, v, d.heads, d.heads, Dh, false)));
    Rows h = linear(b.fc1, layer_norm(x, b.norm2_scale, b.norm2_shift, d.eps));
    for (auto& r : h)
        for (double& e : r) e = gelu_tanh_table(e);
    add(x, linear(b.fc2, h));
    return x;
}

Rows VisModel::merge(const VXGH3VisMerger& mg, Rows x) const {
    const size_t m2 = size_t(d.merge_size) * size_t(d.merge_size);
    if (mg.norm_before_merge) x = layer_norm(x, mg.norm_weight, mg.norm_bias, d.eps);
    Rows g(x.size() / m2);
    // Each run of m2 consecutive rows is joined into one wide row: with m2 = 4, rows 0..3 form
    // group 0 and rows 4..7 group 1. The row count must be a multiple of m2.
    for (size_t i = 0; i < x.size(); ++i) g[i / m2].insert(g[i / m2].end(), x[i].begin(), x[i].end());
    if (!mg.norm_before_merge) g = layer_norm(g, mg.norm_weight, mg.norm_bias, d.eps);
    Rows h = linear(mg.fc1, g);
    for (auto& r : h)
        for (double& e : r) e = gelu_erf(e);
    return linear(mg.fc2, h);
}

std::vector<double> VisModel::reference() const {
    Rows x = embedded();
    // Slot 0 is held for the final output, which is known last but comes first in the result.
    std::vector<Rows> list(1);
    for (int i = 0; i < d.layers; ++i) {
        x = block(d.block_table[i], x);
        // Every tap is checked, so a layer listed twice, as in the default {0, 0}, is merged twice
        // with different mergers. Results follow layer order, which matches tap order only when
        // the taps are ascending.
        for (int t = 0; t < d.taps; ++t)
            if (d.tap_layers[t] == i) list.push_back(merge(d.mergers[t + 1], x));
    }
    list[0] = merge(d.mergers[0], x);
    std::vector<double> all;
    for (const auto& r : list) {
        const std::vector<double> f = flat(r);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

double VisModel::error() const { return rel_error(out.data(), reference()); }

}  // namespace vxg_test::h3
