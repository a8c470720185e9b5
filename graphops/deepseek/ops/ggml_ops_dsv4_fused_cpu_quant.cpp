// Kind 12: the emulated low-precision round trip (BF16 values quantised per block to FP8
// E4M3 or FP4 E2M1 with a block scale, then dequantised) and its block scale.
#include <cmath>
#include <cstring>
#include <limits>

#include "deepseek/ops/ggml_ops_dsv4_fused_cpu.h"

namespace vxg_dsv4 {

namespace {

uint32_t bits_of(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

float from_bits(uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Round to nearest even on the upper 16 bits; infinities and NaN unchanged.
float round_bf16(float x) {
    if (!std::isfinite(x)) return x;
    uint32_t u = bits_of(x);
    u += 0x7FFFu + ((u >> 16) & 1u);
    return from_bits(u & 0xFFFF0000u);
}

float round_e4m3(float a) {
    const float m = std::min(a, 448.0f);
    int e = 0;
    std::frexp(std::max(m, 0x1p-6f), &e);
    const float quantum = std::ldexp(1.0f, e - 4);
    return std::nearbyint(m / quantum) * quantum;  // the default mode rounds ties to even
}

float round_e2m1(float a) {
    if (a <= 0.25f) return 0.0f;
    if (a < 0.75f) return 0.5f;
    if (a <= 1.25f) return 1.0f;
    if (a < 1.75f) return 1.5f;
    if (a <= 2.5f) return 2.0f;
    if (a < 3.5f) return 3.0f;
    if (a <= 5.0f) return 4.0f;
    return 6.0f;
}

// The smallest power of two not below p (p positive and normal, or +inf).
float pow2_ceil(float p) {
    const uint32_t u = bits_of(p);
    const int exp = int((u >> 23) & 0xFFu);
    if (exp == 0xFF) return p;
    return std::ldexp(1.0f, exp - 127 + ((u & 0x7FFFFFu) != 0 ? 1 : 0));
}

constexpr int kMaxBlock = 32;

}  // namespace

void quant_round_trip(ggml_tensor* dst, const vxg_dsv4_fused_desc* d, int ith, int nth) {
    const ggml_tensor* src = dst->src[0];
    GGML_ASSERT(d->i0 >= 0 && d->i0 <= 2);
    const int format = d->i0;
    const int64_t block = format == 2 ? 16 : 32;
    GGML_ASSERT(src->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src) && ggml_is_contiguous(dst));
    GGML_ASSERT(src->ne[0] % block == 0 && ggml_nelements(src) == ggml_nelements(dst));

    const float* in = static_cast<const float*>(src->data);
    float* out = static_cast<float*>(dst->data);
    const int64_t n_blocks = ggml_nelements(src) / block;
    float x[kMaxBlock];
    for (int64_t b = ith; b < n_blocks; b += nth) {
        float amax = 0.0f;
        for (int64_t i = 0; i < block; ++i) {
            x[i] = round_bf16(in[b * block + i]);
            if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]);  // NaN never compares greater
        }
        const float scale = vxg_dsv41_quant_scale(amax, format);
        for (int64_t i = 0; i < block; ++i) {
            const float q = x[i] / scale;
            // A NaN stays NaN: the E2M1 steps would turn it into the largest grid value.
            const float a = std::fabs(q);
            const float r = std::isnan(q) ? q : format == 0 ? round_e4m3(a) : round_e2m1(a);
            out[b * block + i] = round_bf16(std::copysign(r, q) * scale);
        }
    }
}

}  // namespace vxg_dsv4

extern "C" float vxg_dsv41_quant_scale(float amax, int format) {
    using namespace vxg_dsv4;
    switch (format) {
        case 0: return pow2_ceil(std::fmax(amax, 1e-4f) * (1.0f / 448.0f));
        case 1: return pow2_ceil(std::fmax(amax, 3.0f * 0x1p-125f) * (1.0f / 6.0f));
        case 2: return std::fabs(round_e4m3(std::fmin(std::fmax(amax, 3.0f * 0x1p-8f) / 6.0f, 448.0f)));
        default: return std::numeric_limits<float>::quiet_NaN();
    }
}
