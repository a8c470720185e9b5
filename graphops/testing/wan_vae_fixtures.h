#pragma once
// Test support: host weights for the causal 3-D video VAE records, and tiny decoder and
// encoder models whose descriptors point into them.

#include <cstdint>
#include <list>
#include <vector>

#include "ggml.h"
#include "graphops/wan.h"
#include "testing/wan_vae_reference.h"

namespace vxg_test::wan_fix {

// F16-exact values (multiples of 1/16 in [-1, 1]) or uniform ones in [-1, 1).
std::vector<float> values(size_t n, uint32_t seed, bool f16_exact);
wan_ref::Vid video(int64_t W, int64_t H, int64_t C, int64_t T, uint32_t seed, bool f16_exact);

// Largest difference relative to the reference's largest magnitude (at least 1).
double rel_err(const std::vector<float>& got, const wan_ref::Vid& want);
// Root-mean-square difference relative to the reference's root-mean-square value.
double rel_rms(const std::vector<float>& got, const wan_ref::Vid& want);

// Owns every array a model's records point to.
class Weights {
public:
    VXGWanVaeConv conv(int kt, int k, int cin, int cout, bool f16, bool exact = false, float scale = 0.15f);
    VXGWanVaeNorm norm(int channels);
    VXGWanVaeResBlockW block(int channels, bool shortcut = false);
    VXGWanVaeAttnW attn(int channels);
    float* floats(std::vector<float> v);

private:
    uint32_t seed_ = 1;
    std::list<std::vector<float>> f_;
    std::list<std::vector<ggml_fp16_t>> h_;
};

// Latent 4 x 4 x 4 of T frames; upsamplers 0 and 1 temporal; variant 2 with patch 2.
struct TinyDecoder {
    TinyDecoder(int variant, int T);
    Weights w;
    std::vector<float> latent;
    std::vector<float> out;
    VXGgmlWanVaeDecodeDesc d{};
    int64_t out_frames() const { return 1 + 4 * (d.T - 1); }
};

// Video 16 x 16 x 3 of T frames to z = 4 latent channels.
struct TinyEncoder {
    TinyEncoder(int variant, int T);
    Weights w;
    std::vector<float> video;
    std::vector<float> out;
    VXGgmlWanVaeEncodeDesc d{};
};

}  // namespace vxg_test::wan_fix
