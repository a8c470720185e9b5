#pragma once
// Test support: the image-encoder blocks computed naively in double. Matrices are
// row-major [rows][cols], rows being tokens; a weight (ne0, ne1) is stored as ggml does,
// w[o * ne0 + i] for input i and output o.

#include <cstdint>
#include <vector>

#include "testing/fused_block_fixtures.h"

namespace vxg_test {

using Mat = std::vector<double>;

Mat to_double(const std::vector<float>& v);

Mat layer_norm(const Mat& x, int64_t rows, int64_t cols, const std::vector<float>& w, const std::vector<float>& b,
               double eps);
// RMS norm over groups of n values; w (n values) may be empty. gelu_tanh, silu and
// add come with the fused-block fixtures.
Mat rms_norm(const Mat& x, int64_t n, const std::vector<float>& w, double eps);
// x [rows][in] times w (in, out) plus b (out values, may be empty).
Mat linear(const Mat& x, int64_t rows, int64_t in, int64_t out, const std::vector<float>& w,
           const std::vector<float>& b);
double gelu_erf(double x);
Mat clamp(const Mat& x, double lo, double hi);

// t [rows][heads][head_dim]: channels [0, 2F) rotated by the (rows, F) tables, rest kept.
Mat rotate_half(const Mat& t, int64_t rows, int64_t heads, int64_t head_dim, const std::vector<float>& cos,
                const std::vector<float>& sin, int64_t F);
// Unmasked attention of [rows][heads][head_dim] q, k, v; result in the same layout.
Mat full_attention(const Mat& q, const Mat& k, const Mat& v, int64_t rows, int64_t heads, int64_t head_dim,
                   double scale);

struct RefMlp {
    std::vector<float> ln_w, ln_b, fc1_w, fc1_b, fc2_w, fc2_b;
    int64_t ffn;
};
Mat ref_vision_mlp(const Mat& x, int64_t rows, int64_t cols, const RefMlp& w, double eps, bool exact_gelu);

struct RefAttn {
    std::vector<float> ln_w, ln_b, qkv_w, qkv_b, out_w, out_b;
};
struct RefRope {
    std::vector<float> cos, sin;
    int64_t heads, head_dim, rope_half;
};
Mat ref_vision_attn(const Mat& x, int64_t rows, int64_t cols, const RefAttn& w, const RefRope& rope, double eps,
                    double scale);

struct RefGlm {
    std::vector<float> norm1_w, qkv_w, qkv_b, q_norm_w, k_norm_w, proj_w, proj_b, norm2_w, gate_w, gate_b, up_w, up_b,
        down_w, down_b;
    int64_t ffn;
};
Mat ref_glm_block(const Mat& x, int64_t rows, int64_t cols, const RefGlm& w, const RefRope& rope, double eps,
                  double scale, double clamp_limit);

// NEOX rotation of channels [offset, offset + n) of each head by position pos[row].
Mat rope_neox(const Mat& t, int64_t rows, int64_t heads, int64_t head_dim, const std::vector<int32_t>& pos,
              int64_t offset, int64_t n, double theta);

}  // namespace vxg_test
