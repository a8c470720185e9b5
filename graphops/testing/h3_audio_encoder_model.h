/*
 * Fills a descriptor with random weights and audio, and recomputes the encoder with plain loops to
 * check what the library wrote. Audio runs through a convolutional trunk held as one row per
 * channel, then is transposed to one row per frame for attention, pooling and a gated feed-forward
 * part, and transposed back for the last convolution. reference() reads everything through d, so
 * both sides see the same arrays and sizes. error() has a meaning only after a library call has
 * filled out.
 */
#pragma once
// Test support: a tiny MiniMax H3 audio VAE encoder in host memory, its descriptor, and the trunk
// and attention head computed naively in double.

#include <cmath>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/h3_encoder_kit.h"

namespace vxg_test::h3::audio_enc {

// 32 samples -> 4 channels -> one stage down to 16 x 8 -> conv out to Tf = 8 frames of W = 16.
struct EncModel {
    EncModel() : w(77) {
        const int64_t W = 16, Cz = 4, Fz = 12;
        d.size = int32_t(sizeof d), d.stages = 1;
        d.audio_in = floats(32, -1.0f, 1.0f);
        d.conv_in = conv(3, 1, 4, 1, 1, 1);
        VXGH3AudioEncStage st{};
        const int dil[3] = {1, 3, 5};
        for (int u = 0; u < 3; ++u) {
            st.units[u].snake1 = snake(4);
            st.units[u].conv1 = conv(3, 4, 4, 1, dil[u], dil[u]);
            st.units[u].snake2 = snake(4);
            st.units[u].conv2 = conv(1, 4, 4, 1, 0, 1);
        }
        st.snake = snake(4);
        // The length halves here, (32 + 2 - 4) / 2 + 1 = 16, and again in conv_out to 8; d.frames
        // and the size of out must agree with that.
        st.down = conv(4, 4, 8, 2, 1, 1);
        // The stage is copied into the vector, so st has to be complete here, and the table
        // pointer is taken after the copy.
        stages.push_back(st);
        d.stage_table = stages.data();
        d.final_snake = snake(8);
        d.conv_out = conv(4, 8, W, 2, 1, 1);
        d.norm1_scale = floats(W, 0.8f, 1.2f), d.norm1_shift = floats(W, -0.2f, 0.2f);
        // norm2 gets no shift and norm3 no scale; both pointers stay null from d{}, which covers
        // norms that have just one of the two.
        d.norm2_scale = floats(W, 0.8f, 1.2f);
        d.norm3_shift = floats(Cz, -0.2f, 0.2f);
        d.norm4_scale = floats(Cz, 0.8f, 1.2f), d.norm4_shift = floats(Cz, -0.2f, 0.2f);
        d.qkv = w.linear(W, 3 * W, false);
        d.qkv_bias = floats(3 * W, -0.2f, 0.2f);
        d.pooled = w.linear(Cz, Cz, true);
        d.skip = w.linear(W, Cz, true);
        d.gate = w.linear(Cz, Fz, true);
        d.up = w.linear(Cz, Fz, false);
        d.down = w.linear(Fz, Cz, true);
        d.heads = 2;
        d.final_conv = conv(3, Cz, Cz, 1, 1, 1);
        d.samples = 32, d.frames = 8, d.latent_width = int32_t(Cz), d.width = int32_t(W), d.eps = 1e-5f;
        out.assign(size_t(8 * Cz), 0.0f);
        d.out = out.data();
    }

    float* floats(int64_t n, float lo, float hi) { return w.vector(n, lo, hi); }
    VXGH3Snake1d snake(int32_t channels) {
        VXGH3Snake1d s{};
        s.alpha = floats(channels, 0.5f, 1.5f), s.beta = floats(channels, 0.5f, 1.5f), s.channels = channels;
        return s;
    }
    VXGH3Conv1d conv(int64_t k, int64_t in, int64_t outc, int stride, int pad, int dil) {
        VXGH3Conv1d c{};
        const float a = 1.0f / std::sqrt(float(k * in));
        c.weight = floats(k * in * outc, -a, a);
        c.bias = floats(outc, -0.1f, 0.1f);
        c.k = k, c.dim1 = in, c.dim2 = outc, c.bias_len = outc, c.type = GGML_TYPE_F32;
        c.stride = stride, c.padding = pad, c.dilation = dil;
        return c;
    }

    std::vector<double> reference() const {
        // Heads must divide the width and Cz must divide the head size: 16 / 2 = 8 values per
        // head, and r = 8 / 4 = 2 of them per latent channel.
        const int64_t W = d.width, H = d.heads, Dh = W / H, Cz = d.latent_width, T = d.frames, r = Dh / Cz;
        h3::Rows x = h3::conv1d(d.conv_in, h3::Rows{std::vector<double>(d.audio_in, d.audio_in + d.samples)});
        for (int s = 0; s < d.stages; ++s) {
            const VXGH3AudioEncStage& st = d.stage_table[s];
            // The residual branch is computed in full from the old x before add changes x.
            for (const VXGH3AudioResUnit& u : st.units)
                h3::add(x, h3::conv1d(u.conv2, h3::snake(u.snake2, h3::conv1d(u.conv1, h3::snake(u.snake1, x)))));
            x = h3::conv1d(st.down, h3::snake(st.snake, x));
        }
        const h3::Rows X = h3::transpose(h3::conv1d(d.conv_out, h3::snake(d.final_snake, x)));
        h3::Rows qkv = h3::linear(d.qkv, h3::layer_norm(X, d.norm1_scale, d.norm1_shift, d.eps));
        h3::Rows q, k, v;
        for (auto& row : qkv) {
            // The bias is added over all 3 * W values before the row is cut into query, key and
            // value of W each.
            for (int64_t i = 0; i < 3 * W; ++i) row[size_t(i)] += d.qkv_bias[i];
            q.emplace_back(row.begin(), row.begin() + W);
            k.emplace_back(row.begin() + W, row.begin() + 2 * W);
            v.emplace_back(row.begin() + 2 * W, row.end());
        }
        const h3::Rows o = h3::attention(q, k, v, H, H, Dh, true);
        h3::Rows pooled(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(Cz)));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < Cz; ++c) {
                double sum = 0;
                // Each latent channel is the mean of its r neighbouring values in every head:
                // channel 1 averages elements 2, 3, 10 and 11 of the row, so the divisor is H * r
                // = 4.
                for (int64_t h = 0; h < H; ++h)
                    for (int64_t e = c * r; e < (c + 1) * r; ++e) sum += o[size_t(t)][size_t(h * Dh + e)];
                pooled[size_t(t)][size_t(c)] = sum / double(H * r);
            }
        h3::Rows Y = h3::linear(d.pooled, pooled);
        // The skip path starts from the trunk output X, not from the attention result, and has its
        // own norm.
        h3::add(Y, h3::linear(d.skip, h3::layer_norm(X, d.norm2_scale, d.norm2_shift, d.eps)));
        const h3::Rows Z = h3::layer_norm(h3::layer_norm(Y, d.norm3_scale, d.norm3_shift, d.eps), d.norm4_scale,
                                          d.norm4_shift, d.eps);
        h3::Rows g = h3::linear(d.gate, Z);
        const h3::Rows u = h3::linear(d.up, Z);
        for (size_t i = 0; i < g.size(); ++i)
            for (size_t j = 0; j < g[i].size(); ++j) g[i][j] = h3::gelu_tanh_table(g[i][j]) * u[i][j];
        // The gated product is added to Y as it was before norm3 and norm4; these feed only the
        // gate and up projections.
        h3::add(Y, h3::linear(d.down, g));
        return h3::flat(h3::conv1d(d.final_conv, h3::transpose(Y)));
    }
    double error() const { return h3::rel_error(out.data(), reference()); }

    h3::Weights w;
    std::vector<VXGH3AudioEncStage> stages;
    std::vector<float> out;
    VXGgmlMiniMaxH3AudioVaeEncodeDesc d{};
};

}  // namespace vxg_test::h3::audio_enc
