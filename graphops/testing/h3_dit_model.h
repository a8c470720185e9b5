#pragma once
// Test support: a tiny MiniMax H3 diffusion transformer in host memory, its descriptor,
// and the same step computed naively in double from the weights as stored.

#include <cstdint>
#include <deque>
#include <vector>

#include "ggml.h"
#include "graphops/minimax_h3.h"

namespace vxg_test {

struct H3DitShape {
    int D = 32, H = 2, Dh = 16, F = 64, R = 8, Y = 32, n = 2;
    int Cv = 8, Ca = 4, Ct = 12;
    int T = 3, Ncv = 2, Nca = 2, Na = 4, Nv = 6;
    int layers = 2, text_layers = 1;
    bool text = true;
    bool chunks = true;   // conditioning video and audio through a chunk table
    ggml_type type = GGML_TYPE_F16;  // of every projection whose rows are whole blocks (else F16)
};

class H3DitModel {
public:
    H3DitModel(const H3DitShape& shape, uint32_t seed);
    H3DitModel(const H3DitModel&) = delete;
    H3DitModel& operator=(const H3DitModel&) = delete;

    // Points into this model; tests may change its fields.
    VXGgmlMiniMaxH3DitDesc desc{};
    std::vector<VXGH3DitSegment> segments;
    std::vector<VXGH3DitChunk> chunks;
    std::vector<VXGH3DitBlock> blocks;
    std::vector<VXGH3DitTextBlock> text_blocks;
    std::vector<float> video_out, audio_out;

    // The step in double from desc (weights as their stored type decodes them).
    void reference(std::vector<double>& video, std::vector<double>& audio) const;
    // Largest relative_error of the two outputs against reference().
    double error() const;
    // Bytes of every weight record reached by desc.
    int64_t weight_bytes() const;

private:
    struct Stored {
        std::vector<uint8_t> bytes;
        std::vector<float> bias;
    };
    VXGH3Lin make_linear(int64_t in, int64_t out, bool bias, float scale);
    const float* make_vector(int64_t n, float lo, float hi);

    H3DitShape s_;
    uint32_t seed_;
    std::deque<Stored> stored_;
    std::deque<std::vector<float>> arrays_;
};

// Largest |got - want| over the largest |want|.
double relative_error(const std::vector<float>& got, const std::vector<double>& want);

}  // namespace vxg_test
