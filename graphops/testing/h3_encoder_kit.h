#pragma once
// Test support for the MiniMax H3 encoders and VAEs: weights in host memory of a chosen
// type, and the layers they make computed naively in double from the weights as stored.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops/minimax_h3.h"

namespace vxg_test::h3 {

// One token's values per row.
using Rows = std::vector<std::vector<double>>;

class Weights {
public:
    explicit Weights(uint32_t seed, ggml_type type = GGML_TYPE_F32) : seed_(seed), type_(type) {}
    Weights(const Weights&) = delete;
    Weights& operator=(const Weights&) = delete;

    // Uniform in [-1, 1] / sqrt(in); of the chosen type where rows are whole blocks, else F16.
    VXGH3Lin linear(int64_t in, int64_t out, bool bias);
    float* vector(int64_t n, float lo, float hi);
    // cos and sin tables of rot values per position, for n positions.
    void rope(int64_t rot, int64_t n, const float** cos, const float** sin);

private:
    uint32_t seed_;
    ggml_type type_;
    std::deque<std::vector<uint8_t>> bytes_;
    std::deque<std::vector<float>> floats_;
};

Rows rows_of(const float* p, int64_t width, int64_t n);
std::vector<double> flat(const Rows& r);

Rows linear(const VXGH3Lin& l, const Rows& x);
// RMS norm of values [off, off + n) of v, times w when set.
void rms(std::vector<double>& v, size_t off, size_t n, const float* w, double eps);
Rows rms_rows(Rows x, const float* w, double eps);
// Mean and variance norm of every row, times scale and plus shift when set.
Rows layer_norm(Rows x, const float* scale, const float* shift, double eps);
// Rotate-half rotary embedding of values [off, off + rot) of v at position pos.
void rope(std::vector<double>& v, size_t off, int64_t rot, const float* cos, const float* sin, int64_t pos);
// q [N][H Dh], k and v [N][Hkv Dh]: soft-max attention, query head j on kv head j / (H / Hkv).
Rows attention(const Rows& q, const Rows& k, const Rows& v, int64_t heads, int64_t kv_heads, int64_t head_dim,
               bool causal);
// 1-D convolution (correlation) of x, one row per channel, with the record's kernel as
// stored (F32 or F16), stride, padding, dilation and bias.
Rows conv1d(const VXGH3Conv1d& c, const Rows& x);
// x + sin(alpha x)^2 / beta per channel row.
Rows snake(const VXGH3Snake1d& s, Rows x);
Rows transpose(const Rows& x);
double silu(double x);
double gelu_tanh(double x);
// ggml's CPU GELU: the tanh form read from a table at the F16 rounding of x, in F16.
double gelu_tanh_table(double x);
double gelu_erf(double x);
void add(Rows& x, const Rows& y);

// A test case name made of letters, digits and underscores.
std::string case_name(const char* text);

// Largest |got - want| over the largest |want|.
double rel_error(const float* got, const std::vector<double>& want);

}  // namespace vxg_test::h3
