#pragma once
// Test support: plain double-precision loops for the blocks of the causal 3-D video VAE,
// over videos [W, H, C, T] (width fastest). Causal convolutions see the whole history
// of their input, kept per convolution in call order (a stream per temporal layer).

#include <cstdint>
#include <vector>

#include "graphops/wan.h"

namespace vxg_test::wan_ref {

struct Vid {
    int64_t W = 0, H = 0, C = 0, T = 0;
    std::vector<double> v;
    Vid() = default;
    Vid(int64_t w, int64_t h, int64_t c, int64_t t) : W(w), H(h), C(c), T(t), v(size_t(w * h * c * t), 0.0) {}
    double& at(int64_t w, int64_t h, int64_t c, int64_t t) { return v[size_t(w + W * (h + H * (c + C * t)))]; }
    double at(int64_t w, int64_t h, int64_t c, int64_t t) const { return v[size_t(w + W * (h + H * (c + C * t)))]; }
};

Vid from_floats(const std::vector<float>& f, int64_t W, int64_t H, int64_t C, int64_t T);
Vid frames(const Vid& x, int64_t t0, int64_t n);
Vid concat_t(const Vid& a, const Vid& b);
Vid add(const Vid& a, const Vid& b);
Vid silu(const Vid& x);

// Tap i of c (F16 or F32 host memory) at [kx, ky, ci, co].
double tap_value(const VXGWanVaeConv& c, int i, int64_t kx, int64_t ky, int64_t ci, int64_t co);
// Every frame of x through tap i of c, zero padding pad, the given stride; no bias.
Vid conv2d(const VXGWanVaeConv& c, int tap, const Vid& x, int pad, int stride);
Vid add_bias(const VXGWanVaeConv& c, Vid y);

// Values as the F16 tap cache keeps them.
Vid round_f16(const Vid& x);

// Temporal layers in call order, each with every input frame it has seen (frames of
// earlier chunks as the F16 tap cache hands them over)., each with every input frame it has seen.
struct Streams {
    std::vector<Vid> history;
    size_t cursor = 0;
    void begin_chunk() { cursor = 0; }
    Vid& next();
};

// Causal convolution of x given what its stream saw before (kt = 3), or frame-wise.
Vid causal_conv(const VXGWanVaeConv& c, const Vid& x, Streams& s);
Vid norm(const VXGWanVaeNorm& n, const Vid& x);
Vid res_block(const VXGWanVaeResBlockW& r, const Vid& x, Streams& s);
Vid attn(const VXGWanVaeAttnW& a, const Vid& x);

// Whole decoder and encoder, chunk by chunk as the model defines them.
Vid decode(const VXGgmlWanVaeDecodeDesc& d);
Vid encode(const VXGgmlWanVaeEncodeDesc& d);

}  // namespace vxg_test::wan_ref
