/*
 * Produces repeatable test data from fixed seeds and measures how far a result lies from the
 * double-precision reference. Weights draws a fresh seed from its counter for each random array,
 * so adding or reordering a call changes the arrays built after it. The two tiny models fill a
 * descriptor with pointers into their own Weights and vectors, so the model must outlive each use
 * of its descriptor, and a copied model's descriptor still points into the source.
 */
#include "testing/wan_vae_fixtures.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vxg_test::wan_fix {

std::vector<float> values(size_t n, uint32_t seed, bool f16_exact) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float& x : v) {
        // The remainder 0..32 becomes an int before 16 is taken off, since unsigned arithmetic
        // would wrap below zero. A draw of 40 gives 7 - 16 = -9, so -0.5625.
        if (f16_exact) x = float(int(rng() % 33) - 16) / 16.0f;
        else x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    }
    return v;
}

wan_ref::Vid video(int64_t W, int64_t H, int64_t C, int64_t T, uint32_t seed, bool f16_exact) {
    return wan_ref::from_floats(values(size_t(W * H * C * T), seed, f16_exact), W, H, C, T);
}

double rel_err(const std::vector<float>& got, const wan_ref::Vid& want) {
    // Starting at 1 makes the error absolute for small references: a difference of 0.01 counts as
    // 0.01 against a peak of 0.5, but as 0.0025 against a peak of 4.
    double scale = 1.0, err = 0.0;
    for (double v : want.v) scale = std::max(scale, std::fabs(v));
    if (got.size() != want.v.size()) return INFINITY;
    for (size_t i = 0; i < got.size(); ++i) err = std::max(err, std::fabs(got[i] - want.v[i]));
    return err / scale;
}

double rel_rms(const std::vector<float>& got, const wan_ref::Vid& want) {
    if (got.size() != want.v.size()) return INFINITY;
    double d2 = 0.0, r2 = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        d2 += (got[i] - want.v[i]) * (got[i] - want.v[i]);
        r2 += want.v[i] * want.v[i];
    }
    // The floor avoids 0 / 0 for an all-zero reference, so two all-zero inputs give 0.
    return std::sqrt(d2 / std::max(r2, 1e-300));
}

float* Weights::floats(std::vector<float> v) {
    // A list does not relocate its elements, so pointers handed out earlier stay valid as more
    // arrays are added.
    f_.push_back(std::move(v));
    return f_.back().data();
}

VXGWanVaeConv Weights::conv(int kt, int k, int cin, int cout, bool f16, bool exact, float scale) {
    // Zeroing leaves unused taps null; the reference code takes a null tap[0] to mean that an
    // optional convolution is absent.
    VXGWanVaeConv c{};
    c.kt = kt;
    c.k = k;
    c.cin = cin;
    c.cout = cout;
    c.weight_type = f16 ? 1 : 0;
    const size_t n = size_t(k) * k * cin * cout;
    // Each temporal tap is a separate k x k x cin x cout array with its own seed; kt = 3 fills
    // tap[0] to tap[2].
    for (int i = 0; i < std::max(kt, 1); ++i) {
        std::vector<float> v = values(n, seed_++, exact);
        // Scaling would take exact values off the 1/16 grid, so they keep their full range.
        if (!exact)
            for (float& x : v) x *= scale;
        if (f16) {
            std::vector<ggml_fp16_t> hv(n);
            for (size_t j = 0; j < n; ++j) hv[j] = ggml_fp32_to_fp16(v[j]);
            h_.push_back(std::move(hv));
            c.tap[i] = h_.back().data();
        } else {
            c.tap[i] = floats(std::move(v));
        }
    }
    std::vector<float> b = values(size_t(cout), seed_++, false);
    for (float& x : b) x *= 0.2f;
    c.bias = floats(std::move(b));
    return c;
}

VXGWanVaeNorm Weights::norm(int channels) {
    std::vector<float> g = values(size_t(channels), seed_++, false);
    // Gains lie around 1, from 0.75 to 1.25.
    for (float& x : g) x = 1.0f + 0.25f * x;
    VXGWanVaeNorm n{};
    n.gamma = floats(std::move(g));
    n.channels = channels;
    return n;
}

VXGWanVaeResBlockW Weights::block(int c, bool shortcut) {
    VXGWanVaeResBlockW r{};
    r.norm1 = norm(c);
    r.norm2 = norm(c);
    // One F16 and one F32 convolution put both weight formats into each block.
    r.conv1 = conv(3, 3, c, c, true);
    r.conv2 = conv(3, 3, c, c, false);
    if (shortcut) r.shortcut = conv(1, 1, c, c, false);
    return r;
}

VXGWanVaeAttnW Weights::attn(int c) {
    VXGWanVaeAttnW a{};
    a.norm = norm(c);
    auto scaled = [&](size_t n, float s) {
        std::vector<float> v = values(n, seed_++, false);
        for (float& x : v) x *= s;
        return floats(std::move(v));
    };
    // Rows of c inputs, one for each of the 3 * c outputs: query, then key, then value.
    a.qkv_w = scaled(size_t(c) * 3 * c, 0.3f);
    a.qkv_b = scaled(size_t(3 * c), 0.1f);
    a.proj_w = scaled(size_t(c) * c, 0.3f);
    a.proj_b = scaled(size_t(c), 0.1f);
    return a;
}

TinyDecoder::TinyDecoder(int variant, int T) {
    const int C = 4, ch = 8;
    d.size = int32_t(sizeof d);
    d.W = d.H = 4;
    d.C = C;
    d.T = T;
    d.variant = variant;
    d.patch = variant == 2 ? 2 : 1;
    latent = values(size_t(4 * 4 * C * T), 900 + T, false);
    d.latent = latent.data();
    d.post_conv = w.conv(1, 1, C, C, false);
    d.input_conv = w.conv(3, 3, C, ch, false);
    d.mid_block0 = w.block(ch, true);
    d.mid_block1 = w.block(ch);
    d.mid_attn = w.attn(ch);
    for (int j = 0; j < 4; ++j)
        for (int r = 0; r < 3; ++r) d.stages[j][r] = w.block(j == 3 ? ch / 2 : ch);
    for (int j = 0; j < 3; ++j) {
        // The temporal convolution doubles the channels because its output is split into two
        // frames; upsampler 2 has none and keeps the frame count.
        if (j < 2) d.upsamplers[j].conv[0] = w.conv(3, 1, ch, 2 * ch, j == 1);
        d.upsamplers[j].conv[1] = w.conv(1, 3, ch, j == 2 ? ch / 2 : ch, false);
    }
    d.head_norm = w.norm(ch / 2);
    d.head_conv = w.conv(3, 3, ch / 2, variant == 2 ? 12 : 3, false);
    // Three doublings take 4 to 32, and unfolding 2 x 2 patches in variant 2 takes it to 64.
    const int64_t side = variant == 2 ? 64 : 32;
    d.expected_elements = side * side * 3 * out_frames();
    // An element the decoder does not write keeps -7.
    out.assign(size_t(d.expected_elements), -7.0f);
    d.out = out.data();
}

TinyEncoder::TinyEncoder(int variant, int T) {
    d.size = int32_t(sizeof d);
    d.W = d.H = 16;
    d.C = 3;
    d.T = T;
    d.z = 4;
    d.variant = variant;
    video = values(size_t(16 * 16 * 3 * T), 700 + T, false);
    d.video = video.data();
    const bool v2 = variant == 2;
    // Channels after each downsampler; variant 2's shortcuts fix them.
    const int c0 = 4, c1 = v2 ? 4 : 8, c2 = 8, c3 = v2 ? 16 : 8;
    d.input_conv = w.conv(3, 3, 3, c0, false);
    const int stage_ch[4] = {c0, c1, c2, c3};
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 2; ++r) d.stages[s][r] = w.block(stage_ch[s]);
    for (int s = 0; s < 3; ++s) {
        d.downsamplers[s].conv[0] = w.conv(1, 3, stage_ch[s], stage_ch[s + 1], false);
        // Either choice halves time twice, which makes one latent frame from four video frames.
        const bool temporal = v2 ? s >= 1 : s <= 1;
        if (temporal) d.downsamplers[s].conv[1] = w.conv(3, 1, stage_ch[s + 1], stage_ch[s + 1], s == 1);
    }
    d.mid_block0 = w.block(c3, true);
    d.mid_block1 = w.block(c3);
    d.mid_attn = w.attn(c3);
    d.head_norm = w.norm(c3);
    d.head_conv = w.conv(3, 3, c3, 2 * d.z, false);
    d.quant_conv = w.conv(1, 1, 2 * d.z, 2 * d.z, false);
    // The first frame stands alone and each further four add one: T = 5 gives 2, T = 9 gives 3.
    const int64_t frames = (T + 2) / 4 + 1;
    d.expected_elements = 2 * 2 * d.z * frames;
    out.assign(size_t(d.expected_elements), -7.0f);
    d.out = out.data();
}

}  // namespace vxg_test::wan_fix
