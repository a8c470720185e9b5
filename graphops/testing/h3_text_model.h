#pragma once
// Test support: a tiny MiniMax H3 text encoder in host memory, its descriptor, and the
// encoder computed naively in double from the weights as stored.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "graphops/minimax_h3.h"
#include "testing/h3_encoder_kit.h"

namespace vxg_test::h3 {

struct TextShape {
    int E = 32, H = 8, Hkv = 2, Dh = 8, F = 48, N = 5, layers = 2, A = 0;
    bool causal = true, qk_norm = true, final_norm = true;
    ggml_type type = GGML_TYPE_F32;
};

struct TextModel {
    explicit TextModel(const TextShape& s);
    std::vector<double> reference() const;
    // Largest relative error of the output against reference().
    double error() const;

    TextShape s;
    Weights w;
    std::vector<VXGH3TextLayer> layers;
    std::vector<float> out;
    VXGgmlMiniMaxH3TextEncodeDesc d{};
};

}  // namespace vxg_test::h3
