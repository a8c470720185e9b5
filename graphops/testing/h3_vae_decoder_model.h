/*
 * Builds a small random decoder and recomputes its result in double for comparison. The
 * constructor draws the weights, sizes the output buffer and points the descriptor d at all of
 * them; reference() then reads only d, so both computations see the same inputs. error() compares
 * whatever out holds at that moment, so the decode through d has to run first. Since d keeps raw
 * pointers into blocks and out, neither vector may be resized after construction.
 */
#pragma once
// Test support: a tiny MiniMax H3 video VAE decoder in host memory, its descriptor, and the
// transformer computed naively in double.

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/h3_encoder_kit.h"

namespace vxg_test::h3::vae {

struct DecShape {
    int L = 5, Cl = 6, D1 = 12, H = 2, Dh = 8, F = 24, R = 4, K = 2, Co = 10, blocks = 2;
    bool gains = true, shift = true;
    ggml_type type = GGML_TYPE_F32;
};

struct DecModel {
    explicit DecModel(const DecShape& s) : w(33, s.type) {
        // The sequence is longer than the latents: the defaults give 5 latents + 2 extra tokens +
        // 1 closing token = 8 rows, and the rope tables need a row for each. A K of zero or less
        // adds no extra tokens.
        const int64_t D = int64_t(s.H) * s.Dh, N = s.L + (s.K > 0 ? s.K : 0) + 1;
        for (int i = 0; i < s.blocks; ++i) {
            VXGH3VaeDecBlock b{};
            b.norm1_scale = w.vector(D, 0.8f, 1.2f);
            b.norm2_scale = w.vector(D, 0.8f, 1.2f);
            b.attn_gain = s.gains ? w.vector(D, 0.5f, 1.5f) : nullptr;
            // Only block 0 gets this gain, so with gains on and two blocks one model covers both a
            // present and a null pointer.
            b.ffn_gain = s.gains && i == 0 ? w.vector(D, 0.5f, 1.5f) : nullptr;
            b.qkv = w.linear(D, 3 * D, true);
            b.out = w.linear(D, D, true);
            b.up = w.linear(D, 2 * s.F, false);
            b.down = w.linear(s.F, D, true);
            blocks.push_back(b);
        }
        out.assign(size_t(s.Co * s.L), 0.0f);
        d.size = int32_t(sizeof d), d.blocks = s.blocks;
        d.latents_in = w.vector(int64_t(s.Cl) * s.L, -1.0f, 1.0f);
        d.out = out.data();
        w.rope(s.R, N, &d.rope_cos, &d.rope_sin);
        d.extra_tokens = s.K > 0 ? w.vector(D * s.K, -1.0f, 1.0f) : nullptr;
        d.final_norm_scale = w.vector(D, 0.8f, 1.2f);
        d.final_norm_shift = s.shift ? w.vector(D, -0.2f, 0.2f) : nullptr;
        d.in_proj1 = w.linear(s.Cl, s.D1, true);
        d.in_proj2 = w.linear(s.D1, D, true);
        d.out_proj = w.linear(D, s.Co, true);
        d.block_table = blocks.data();
        d.tokens = s.L, d.latent_channels = s.Cl, d.hidden = int32_t(D), d.heads = s.H, d.head_dim = s.Dh;
        d.ffn_width = s.F, d.rope_width = s.R, d.extra_count = s.K, d.out_width = s.Co, d.eps = 1e-6f;
    }

    std::vector<double> reference() const {
        const int64_t D = d.hidden, H = d.heads, Dh = d.head_dim, F = d.ffn_width, R = d.rope_width;
        h3::Rows x = h3::linear(d.in_proj2, h3::linear(d.in_proj1, h3::rows_of(d.latents_in, d.latent_channels, d.tokens)));
        if (d.extra_count > 0) {
            const h3::Rows e = h3::rows_of(d.extra_tokens, D, d.extra_count);
            x.insert(x.end(), e.begin(), e.end());
        }
        // The sequence ends in an all-zero token. It takes part in attention like the others, and
        // its row is cut off before the output is returned.
        x.emplace_back(size_t(D), 0.0);
        const int64_t N = int64_t(x.size());
        // A null gain leaves the rows as they are, which equals a gain of one.
        auto gain = [&](h3::Rows& a, const float* g) {
            if (g)
                for (auto& r : a)
                    for (int64_t i = 0; i < D; ++i) r[size_t(i)] *= g[i];
        };
        for (int bi = 0; bi < d.blocks; ++bi) {
            const VXGH3VaeDecBlock& b = d.block_table[bi];
            const h3::Rows qkv = h3::linear(b.qkv, h3::rms_rows(x, b.norm1_scale, d.eps));
            h3::Rows q(static_cast<size_t>(N)), k(static_cast<size_t>(N)), v(static_cast<size_t>(N));
            for (int64_t t = 0; t < N; ++t)
                for (int64_t j = 0; j < H; ++j) {
                    // The projected row is grouped by head first, then by q, k and v. With Dh = 8,
                    // head 1 starts at 24: q is 24..31, k is 32..39 and v is 40..47.
                    const auto* r = qkv[size_t(t)].data() + 3 * Dh * j;
                    q[size_t(t)].insert(q[size_t(t)].end(), r, r + Dh);
                    k[size_t(t)].insert(k[size_t(t)].end(), r + Dh, r + 2 * Dh);
                    v[size_t(t)].insert(v[size_t(t)].end(), r + 2 * Dh, r + 3 * Dh);
                    // Queries and keys are normalised per head before they are rotated; values get
                    // neither. The slice must already be appended, because j * Dh addresses the
                    // part just inserted.
                    for (auto* m : {&q, &k}) {
                        h3::rms((*m)[size_t(t)], size_t(j * Dh), size_t(Dh), nullptr, d.eps);
                        h3::rope((*m)[size_t(t)], size_t(j * Dh), R, d.rope_cos, d.rope_sin, t);
                    }
                }
            h3::Rows a = h3::linear(b.out, h3::attention(q, k, v, H, H, Dh, false));
            gain(a, b.attn_gain);
            h3::add(x, a);
            // The feed-forward part reads x after the attention result was added, so the two
            // residual steps cannot be swapped or merged.
            const h3::Rows u = h3::linear(b.up, h3::rms_rows(x, b.norm2_scale, d.eps));
            h3::Rows g(static_cast<size_t>(N), std::vector<double>(static_cast<size_t>(F)));
            for (int64_t t = 0; t < N; ++t)
                for (int64_t i = 0; i < F; ++i)
                    g[size_t(t)][size_t(i)] = h3::silu(u[size_t(t)][size_t(i)]) * u[size_t(t)][size_t(F + i)];
            h3::Rows f = h3::linear(b.down, g);
            gain(f, b.ffn_gain);
            h3::add(x, f);
        }
        h3::Rows y = h3::linear(d.out_proj, h3::layer_norm(x, d.final_norm_scale, d.final_norm_shift, d.eps));
        // Latent tokens come first in the sequence, so shrinking to d.tokens drops exactly the
        // extra tokens and the zero token.
        y.resize(size_t(d.tokens));
        return h3::flat(y);
    }
    double error() const { return h3::rel_error(out.data(), reference()); }

    h3::Weights w;
    std::vector<VXGH3VaeDecBlock> blocks;
    std::vector<float> out;
    VXGgmlMiniMaxH3VideoVaeDecodeDesc d{};
};

}  // namespace vxg_test::h3::vae
