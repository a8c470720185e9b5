#pragma once
// Test support: a tiny MiniMax H3 vision encoder in host memory, its descriptor, and the
// encoder computed naively in double from the weights as stored.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "graphops/minimax_h3.h"
#include "testing/h3_encoder_kit.h"

namespace vxg_test::h3 {

struct VisShape {
    int N = 8, P = 12, H = 2, Dh = 8, F = 24, m = 2, O = 10, Fm = 20, layers = 2;
    std::vector<int32_t> taps = {0, 0};
    ggml_type type = GGML_TYPE_F32;
};

struct VisModel {
    explicit VisModel(const VisShape& s);
    Rows embedded() const;
    Rows block(const VXGH3VisBlock& b, Rows x) const;
    Rows merge(const VXGH3VisMerger& mg, Rows x) const;
    std::vector<double> reference() const;
    // Largest relative error of the output against reference().
    double error() const;

    Weights w;
    std::vector<int32_t> taps;
    std::vector<VXGH3VisBlock> blocks;
    std::vector<VXGH3VisMerger> mergers;
    std::vector<float> out;
    VXGgmlMiniMaxH3VisionEncodeDesc d{};
};

}  // namespace vxg_test::h3
