/*
 * Builds random weights, latents and a filled descriptor d for the library's decode call, and
 * recomputes the same waveform with plain loops. The constructor draws every array from one seeded
 * generator, so the order of the draws fixes the values. d holds raw pointers into the object's
 * own containers and is usable only while these live unchanged. Once a library call has written
 * through d.out, error() compares out with reference(), which reads its weights, sizes and strides
 * from that same descriptor.
 */
#pragma once
// Test support: a tiny MiniMax H3 audio VAE decoder (one up-sampling stage) in host memory, its
// descriptor, and the vocoder computed naively in double.

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/h3_encoder_kit.h"

namespace vxg_test::h3::audio_dec {

// A signal: one row of samples per channel.
using Signal = std::vector<std::vector<double>>;

struct AudioShape {
    int T = 4, C = 3, C1 = 4, Cs = 3;  // frames, latent channels, pre width, stage width
    // The stage makes 8 samples from 4 frames, so N = 6 also covers dropping the tail. N must not
    // exceed length().
    int up_k = 4, up_u = 2, B = 1, taps = 4, N = 6;
    ggml_type type = GGML_TYPE_F32;
};

struct AudioModel {
    explicit AudioModel(const AudioShape& s) : rng(55) {
        d.size = int32_t(sizeof d), d.stages = 1;
        d.latents_in = floats(s.T * s.C, -1.0f, 1.0f);
        d.conv_pre1 = conv(s.type, 3, s.C, s.C1, 1, 1, 1, 1.0f);
        d.conv_pre2 = conv(s.type, 1, s.C1, s.C1, 1, 0, 1, 1.0f);
        convs.push_back(conv(s.type, s.up_k, s.Cs, s.C1, 1, 0, 1, 1.0f));  // transposed: [k, out, in]
        // conv() draws dim2 biases, but a transposed kernel has its outputs in dim1, so the bias
        // is replaced by one of Cs values.
        convs[0].bias = floats(s.Cs, -0.1f, 0.1f), convs[0].bias_len = s.Cs;
        const int dil[3] = {1, 3, 5};
        for (int r = 0; r < s.B; ++r) {
            // Padding equal to the dilation keeps the length under a 3-wide kernel. Each block
            // stores its three dilated convolutions first and then its three plain ones, the order
            // reference() indexes.
            for (int j = 0; j < 3; ++j) convs.push_back(conv(s.type, 3, s.Cs, s.Cs, 1, dil[j], dil[j], 1.0f));
            for (int j = 0; j < 3; ++j) convs.push_back(conv(s.type, 3, s.Cs, s.Cs, 1, 1, 1, 1.0f));
            for (int a = 0; a < 6; ++a) acts.push_back(act(s.Cs, s.taps));
        }
        acts.push_back(act(s.Cs, s.taps));
        d.conv_post = conv(s.type, 3, s.Cs, 1, 1, 1, 1, 1.0f);
        strides = {s.up_u};
        // The table pointers are taken only now, because a push_back above could have moved the
        // tables.
        d.conv_table = convs.data(), d.activations = acts.data(), d.up_strides = strides.data();
        d.frames = s.T, d.latent_channels = s.C, d.res_blocks = s.B, d.samples = s.N;
        // One element more than the samples, all set to 9: that lies outside the clamped range of
        // -1 to 1, so a sample left unwritten cannot pass for a result, and a write past the end
        // shows.
        out.assign(size_t(s.N) + 1, 9.0f);
        d.out = out.data();
    }

    float* floats(int64_t n, float lo, float hi) {
        std::uniform_real_distribution<float> u(lo, hi);
        std::vector<float>& v = arrays.emplace_back(size_t(n));
        for (float& e : v) e = u(rng);
        return v.data();
    }
    VXGH3Conv1d conv(ggml_type t, int64_t k, int64_t dim1, int64_t dim2, int stride, int pad, int dil, float scale) {
        // The bound shrinks with the kernel's size to keep activations moderate: k = 3 with 3 and
        // 4 channels gives 1 / sqrt(12), about 0.29.
        const float a = scale / std::sqrt(float(k * (dim1 < dim2 ? dim2 : dim1)));
        const float* w = floats(k * dim1 * dim2, -a, a);
        VXGH3Conv1d c{};
        if (t == GGML_TYPE_F16) {
            std::vector<uint16_t>& h = halves.emplace_back(size_t(k * dim1 * dim2));
            // The descriptor gets the rounded halves, and w() widens those same halves, so
            // rounding to F16 does not count as an error in up().
            for (size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(w[i]);
            c.weight = h.data();
        } else {
            c.weight = w;
        }
        c.bias = floats(dim2, -0.1f, 0.1f);
        c.k = k, c.dim1 = dim1, c.dim2 = dim2, c.bias_len = dim2, c.type = int32_t(t);
        c.stride = stride, c.padding = pad, c.dilation = dil;
        return c;
    }
    VXGH3Act1d act(int channels, int taps) {
        VXGH3Act1d a{};
        a.alpha = floats(channels, 0.5f, 1.5f);
        a.beta = floats(channels, 0.5f, 1.5f);
        a.up_filter = floats(taps, -0.3f, 0.5f);
        a.down_filter = floats(taps, -0.3f, 0.5f);
        a.channels = channels, a.taps = taps;
        return a;
    }

    // Kernel values as the graph reads them.
    static double w(const VXGH3Conv1d& c, int64_t i) {
        return c.type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const uint16_t*>(c.weight)[i])
                                       : static_cast<const float*>(c.weight)[i];
    }
    static Signal conv1d(const VXGH3Conv1d& c, const Signal& x) { return h3::conv1d(c, x); }
    static Signal up(const VXGH3Conv1d& c, int u, const Signal& x) {
        const int64_t L = int64_t(x[0].size()), k = c.k, full = (L - 1) * u + k;
        // The cut takes the surplus k - u off in equal halves: L = 4, u = 2, k = 4 gives full = 10
        // and cut = 1, leaving 8 samples. An odd surplus of 3 also cuts 1 per side and leaves one
        // extra sample.
        const int64_t cut = k - u > 1 ? (k - u) / 2 : 0;
        Signal y(size_t(c.dim1), std::vector<double>(static_cast<size_t>(full)));
        for (int64_t i = 0; i < c.dim2; ++i)
            for (int64_t o = 0; o < c.dim1; ++o)
                for (int64_t l = 0; l < L; ++l)
                    for (int64_t t = 0; t < k; ++t)
                        y[size_t(o)][size_t(l * u + t)] += w(c, (i * c.dim1 + o) * k + t) * x[size_t(i)][size_t(l)];
        for (int64_t o = 0; o < c.dim1; ++o) {
            auto& r = y[size_t(o)];
            r = std::vector<double>(r.begin() + cut, r.end() - cut);
            for (double& v : r) v += c.bias[o];
        }
        return y;
    }
    // Replicate padding, then correlation with f at stride.
    static std::vector<double> filtered(const std::vector<double>& x, int left, int right, const float* f, int K,
                                        int stride) {
        std::vector<double> p(size_t(left), x.front());
        p.insert(p.end(), x.begin(), x.end());
        p.insert(p.end(), size_t(right), x.back());
        std::vector<double> y;
        // Only windows that fit entirely are taken, so the result has (padded size - K) / stride +
        // 1 values, rounded down.
        for (size_t s = 0; s + size_t(K) <= p.size(); s += size_t(stride)) {
            double acc = 0;
            for (int t = 0; t < K; ++t) acc += f[t] * p[s + size_t(t)];
            y.push_back(acc);
        }
        return y;
    }
    // Up by two (zero insertion, filter, gain 2), Snake, filter and down by two.
    static Signal act(const VXGH3Act1d& a, const Signal& x) {
        const int K = a.taps, p = K / 2 - 1;
        Signal y;
        for (size_t c = 0; c < x.size(); ++c) {
            std::vector<double> padded(size_t(p), x[c].front());
            padded.insert(padded.end(), x[c].begin(), x[c].end());
            padded.insert(padded.end(), size_t(p), x[c].back());
            std::vector<double> z;
            for (double v : padded) z.push_back(v), z.push_back(0.0);
            // Full correlation (padding K - 1), cropped.
            const std::vector<double> u = filtered(z, K - 1, K - 1, a.up_filter, K, 1);
            // Skips the outputs that belong to the p replicated samples, two for each, plus the
            // filter's delay. With K = 4 this is 2 + 1 = 3 = K - 1, the first window free of the
            // left padding, so it does not matter that filtered() repeats the first sample there
            // instead of using zeros.
            const size_t c0 = size_t(2 * p + (K - 2) / 2), n = x[c].size() * 2;
            std::vector<double> s(u.begin() + long(c0), u.begin() + long(c0 + n));
            for (double& v : s) {
                v *= 2.0;
                const double sn = std::sin(v * a.alpha[c]);
                v += sn * sn / a.beta[c];
            }
            // The uneven padding for even K restores the input length: with K = 4, 16 samples grow
            // to 1 + 16 + 2 = 19, which gives 8 windows at stride 2.
            y.push_back(filtered(s, K % 2 == 0 ? K / 2 - 1 : K / 2, K / 2, a.down_filter, K, 2));
        }
        return y;
    }

    std::vector<double> reference() const {
        Signal x(size_t(d.latent_channels));
        // Latents are stored channel after channel, each a run of frames values.
        for (int c = 0; c < d.latent_channels; ++c) x[size_t(c)].assign(d.latents_in + c * d.frames, d.latents_in + (c + 1) * d.frames);
        x = conv1d(d.conv_pre2, conv1d(d.conv_pre1, x));
        const int64_t U = d.stages, B = d.res_blocks;
        for (int64_t h = 0; h < U; ++h) {
            const Signal y = up(d.conv_table[h], d.up_strides[h], x);
            Signal sum;
            for (int64_t r = 0; r < B; ++r) {
                // Six convolutions and six activations per block; the convolution table has the U
                // up-sampling kernels in front, hence the added U below.
                const int64_t base = (h * B + r) * 6;
                Signal z = y;
                for (int j = 0; j < 3; ++j) {
                    // Activations alternate within a pair, 2j before the dilated convolution and
                    // 2j + 1 before the plain one, while the convolutions lie 3 apart.
                    const Signal a = conv1d(d.conv_table[U + base + j], act(d.activations[base + 2 * j], z));
                    h3::add(z, conv1d(d.conv_table[U + base + 3 + j], act(d.activations[base + 2 * j + 1], a)));
                }
                if (sum.empty()) sum = z; else h3::add(sum, z);
            }
            // Blocks run side by side on the same y, and their mean, not their sum, goes on.
            for (auto& row : sum)
                for (double& v : row) v /= double(B);
            x = sum;
        }
        x = conv1d(d.conv_post, act(d.activations[6 * B * U], x));
        std::vector<double> o(x[0].begin(), x[0].begin() + d.samples);
        for (double& v : o) v = std::clamp(v, -1.0, 1.0);
        return o;
    }
    double error() const { return h3::rel_error(out.data(), reference()); }
    // Samples the one stage makes from the frames.
    int64_t length() const {
        // The same arithmetic as in up(): 3 * 2 + 4 - 2 * 1 = 8 for the default shape.
        const int64_t k = d.conv_table[0].k, u = d.up_strides[0];
        return (d.frames - 1) * u + k - 2 * (k - u > 1 ? (k - u) / 2 : 0);
    }

    std::mt19937 rng;
    // A deque leaves its elements in place as it grows, so the reference floats() fills and the
    // pointers already handed out stay valid.
    std::deque<std::vector<float>> arrays;
    std::deque<std::vector<uint16_t>> halves;
    std::vector<VXGH3Conv1d> convs;
    std::vector<VXGH3Act1d> acts;
    std::vector<int32_t> strides;
    std::vector<float> out;
    VXGgmlMiniMaxH3AudioVaeDecodeDesc d{};
};

}  // namespace vxg_test::h3::audio_dec
