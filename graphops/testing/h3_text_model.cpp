/*
 * Builds a small random text transformer and computes its output in double for comparison. The
 * constructor fills the layer table and the descriptor, whose hidden_out is the buffer the tested
 * code writes; error() then checks that buffer against reference(), which reads sizes and weights
 * back through the descriptor.
 */
#include "testing/h3_text_model.h"

namespace vxg_test::h3 {

TextModel::TextModel(const TextShape& s) : s(s), w(21, s.type) {
    for (int i = 0; i < s.layers; ++i) {
        VXGH3TextLayer l{};
        l.attn_norm = w.vector(s.E, 0.8f, 1.2f);
        l.ffn_norm = w.vector(s.E, 0.8f, 1.2f);
        l.q_norm = s.qk_norm ? w.vector(s.Dh, 0.8f, 1.2f) : nullptr;
        l.k_norm = s.qk_norm ? w.vector(s.Dh, 0.8f, 1.2f) : nullptr;
        l.q = w.linear(s.E, s.H * s.Dh, true);
        l.k = w.linear(s.E, s.Hkv * s.Dh, false);
        l.v = w.linear(s.E, s.Hkv * s.Dh, true);
        l.out = w.linear(s.H * s.Dh, s.E, true);
        l.gate = w.linear(s.E, s.F, false);
        l.up = w.linear(s.E, s.F, true);
        l.down = w.linear(s.F, s.E, true);
        layers.push_back(l);
    }
    out.assign(size_t(s.E * s.N), 0.0f);
    d.size = int32_t(sizeof d), d.layers = s.layers;
    d.hidden_in = w.vector(int64_t(s.E) * s.N, -1.0f, 1.0f);
    d.hidden_out = out.data();
    // The tables are a full head wide, so every value of a q or k head is rotated.
    w.rope(s.Dh, s.N, &d.rope_cos, &d.rope_sin);
    d.final_norm = s.final_norm ? w.vector(s.E, 0.8f, 1.2f) : nullptr;
    d.layer_additions = s.A > 0 ? w.vector(int64_t(s.E) * s.N * s.A, -0.5f, 0.5f) : nullptr;
    // Taken after the loop, because push_back may move the table.
    d.layer_table = layers.data();
    d.hidden = s.E, d.heads = s.H, d.kv_heads = s.Hkv, d.head_dim = s.Dh, d.tokens = s.N;
    d.causal = s.causal ? 1 : 0, d.eps = 1e-6f, d.additions = s.A;
}

std::vector<double> TextModel::reference() const {
    const int64_t E = d.hidden, N = d.tokens, Dh = d.head_dim;
    Rows x = rows_of(d.hidden_in, E, N);
    const int64_t A = d.layer_additions && d.additions > 0 ? d.additions : 0;
    for (int i = 0; i < d.layers; ++i) {
        const VXGH3TextLayer& l = d.layer_table[i];
        Rows h = rms_rows(x, l.attn_norm, d.eps);
        Rows q = linear(l.q, h), k = linear(l.k, h), v = linear(l.v, h);
        for (int64_t t = 0; t < N; ++t) {
            // Query and key heads need separate loops as their counts can differ. One norm vector
            // serves all heads, and it is applied before the rotation.
            for (int64_t j = 0; j < d.heads; ++j) {
                if (l.q_norm) rms(q[size_t(t)], size_t(j * Dh), size_t(Dh), l.q_norm, d.eps);
                rope(q[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
            }
            for (int64_t j = 0; j < d.kv_heads; ++j) {
                if (l.k_norm) rms(k[size_t(t)], size_t(j * Dh), size_t(Dh), l.k_norm, d.eps);
                rope(k[size_t(t)], size_t(j * Dh), Dh, d.rope_cos, d.rope_sin, t);
            }
        }
        // Residuals add to x itself, so the feed-forward norm below already sees the attention
        // result.
        add(x, linear(l.out, attention(q, k, v, d.heads, d.kv_heads, Dh, d.causal != 0)));
        h = rms_rows(x, l.ffn_norm, d.eps);
        Rows g = linear(l.gate, h);
        const Rows u = linear(l.up, h);
        for (size_t r = 0; r < g.size(); ++r)
            for (size_t c = 0; c < g[r].size(); ++c) g[r][c] = silu(g[r][c]) * u[r][c];
        add(x, linear(l.down, g));
        // The first A layers each add their own block of E N values after the feed-forward step:
        // with E = 4 and N = 3, layer 2 starts at value 24.
        if (i < A) add(x, rows_of(d.layer_additions + int64_t(i) * E * N, E, N));
    }
    if (d.final_norm) x = rms_rows(x, d.final_norm, d.eps);
    return flat(x);
}

// Recomputes the reference on each call, so changes made to the descriptor are taken into account.
double TextModel::error() const { return rel_error(out.data(), reference()); }

}  // namespace vxg_test::h3
