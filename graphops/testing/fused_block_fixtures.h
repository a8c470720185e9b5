#pragma once
// Test support for the fused-block and expert entries: caller weights made with ggml's own
// quantizer, padded row-major views with guard values, and the per-row maths in double.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "graphops/descriptors.h"

namespace vxg_test {

// n rows of k values; values are what ggml's to-float gives back from bytes. The device
// copies of bytes are dropped with it: a later weight at the same address is another one.
struct CallerWeight {
    CallerWeight() = default;
    CallerWeight(const CallerWeight&) = default;
    CallerWeight(CallerWeight&&) = default;
    CallerWeight& operator=(const CallerWeight&) = default;
    CallerWeight& operator=(CallerWeight&&) = default;
    ~CallerWeight();

    ggml_type type = GGML_TYPE_F32;
    int64_t k = 0, n = 0;
    std::vector<uint8_t> bytes;
    std::vector<float> values;

    const void* data() const { return bytes.data(); }
    uint64_t size() const { return bytes.size(); }
    // Columns [k0, k0 + width) of every row, quantized on their own.
    CallerWeight columns(int64_t k0, int64_t width) const;
    // Rows [n0, n0 + count).
    CallerWeight rows(int64_t n0, int64_t count) const;
    // These rows followed by other's (same k and type).
    CallerWeight stacked(const CallerWeight& other) const;
};

CallerWeight quantized_weight(ggml_type type, const std::vector<float>& values, int64_t k, int64_t n);
CallerWeight seeded_weight(ggml_type type, int64_t k, int64_t n, uint32_t seed, float scale = 0.2f);

constexpr float kGuard = -777.0f;

// rows x cols floats at a row stride of cols + pad; the pad holds kGuard.
struct PaddedView {
    int rows = 0, cols = 0, pad = 0;
    std::vector<float> buf;
    VXGgmlTensorView2DDesc desc{};

    PaddedView(int r, int c, int p, uint32_t seed);
    PaddedView(const PaddedView& o);
    PaddedView& operator=(const PaddedView&) = delete;

    float at(int i, int j) const { return buf[size_t(i) * size_t(cols + pad) + size_t(j)]; }
    std::vector<double> row(int i) const;
    // Columns [c0, c0 + width) as a view into the same memory.
    VXGgmlTensorView2DDesc columns(int c0, int width) const;
    bool guards_intact() const;
    // Every element (not the pad) set to v.
    void fill(float v);
};

using Vec = std::vector<double>;

Vec rms_norm(const Vec& x, const std::vector<float>& g, double eps);
Vec product(const CallerWeight& w, const Vec& x);  // w.n outputs
Vec add(const Vec& a, const Vec& b);
Vec scaled(const Vec& a, double s);
double silu(double v);
double gelu_tanh(double v);
// act(gate) * up over the two halves of a 2h vector.
Vec gated(const Vec& gate_up, bool geglu);

// Largest |got - want| over a view, relative to the largest |want| (plus a floor); NaN
// when any element is NaN.
double relative_error(const PaddedView& got, const std::vector<Vec>& want);

}  // namespace vxg_test
