#pragma once
// Test support: softmax attention computed naively in double, the yardstick of every
// attention path. Layouts are ggml's contiguous ones: q [B][Hq][Nq][D],
// k [Bk][Hk][Nk][D], v [Bv][Hv][Nk][Dv]; the result is [B][Nq][Hq][Dv].

#include <cstdint>
#include <functional>
#include <vector>

namespace vxg_test {

struct AttnShape {
    int64_t D, Dv, Nq, Nk, Hq, Hk, Hv, B, Bk;
};

// Additive mask value for key j, query row r, query head h, batch b (-inf hides).
using AttnMask = std::function<double(int64_t j, int64_t r, int64_t h, int64_t b)>;

// Causal rule at positions pos_offset + r, with a sliding window when window > 0.
AttnMask causal_mask(int64_t pos_offset, int64_t window = 0);

// sinks (Hq values) join the maximum and the denominator; a row without any visible key
// and without a sink is zero. softcap != 0 replaces s by softcap * tanh(s * scale /
// softcap) before an unscaled soft-max.
std::vector<double> reference_attention(const AttnShape& s, const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, const AttnMask& mask,
                                        const std::vector<float>* sinks, double scale, double softcap = 0.0);

// Largest absolute difference (NaN where either side holds one); fails the test when the
// sizes differ.
double max_abs_diff(const std::vector<float>& got, const std::vector<double>& want);

// Values rounded through F16, so a reference sees what an F16 tensor holds.
std::vector<float> round_to_f16(const std::vector<float>& values);

}  // namespace vxg_test
