#pragma once
// Test support: a tiny Qwen-Image 2.1 transformer held in caller memory, the descriptors
// that point at it (whole or sharded over ranks), and its forward pass in double read
// straight from a descriptor, the yardstick of every Qwen-Image test.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphops/qwen_image21.h"

namespace vxg_test {

struct Qi21Spec {
    int hidden = 8, heads = 2, head_dim = 4, channels = 4, text_width = 6, ffn = 12, time_width = 8, layers = 2;
    int text_rows = 3, image_rows = 6;
    // text [0, 3), reference image [3, 5), target [5, 9) read from image row 2.
    std::vector<VXGQi21Segment> segments = {{0, 3, 0, 0}, {3, 5, 0, 1}, {5, 9, 2, 1}};
    int weight_type = 0;  // ggml type of every projection
    bool fused_gate_up = false;
    float eps = 1e-6f;
};

// Every dimension a multiple of 32, so Q8_0 weights and caches fit.
Qi21Spec qi21_wide_spec();

// One projection: float master values and their bytes in the chosen type.
struct Qi21Matrix {
    int64_t in = 0, out = 0;
    int type = 0;
    std::vector<float> values;  // out rows of in
    std::vector<uint8_t> bytes;
    void encode();
    VXGQi21Weight record() const;
};

struct Qi21LayerData {
    Qi21Matrix q, k, v, o, gate, up, down;
    std::vector<float> q_norm, k_norm;
};

// Adapters for every projection of the model; downs of one layer's q/k/v lie back to back
// unless moved apart.
struct Qi21Adapters {
    int rank = 2;
    int type = 0;
    std::vector<std::vector<uint8_t>> blocks;  // owns down/up memory
    std::vector<std::vector<float>> multipliers;
    std::vector<VXGQi21Lora> layer;
    VXGQi21LoraSet set{};
    std::vector<uint8_t> head;
};

class Qi21Model {
public:
    explicit Qi21Model(const Qi21Spec& spec, uint32_t seed = 1);

    const Qi21Spec& spec() const { return spec_; }
    int total() const { return spec_.segments.back().end; }
    int prefix() const { return spec_.segments.back().start; }

    // The whole model's descriptor, writing into output().
    VXGQi21Desc desc();
    std::vector<float>& output() { return output_; }
    // NaN in every output value, so that a call which computes must be seen writing them.
    void poison_output();

    // Descriptors of n ranks, heads and MLP rows split; rank r writes into outputs()[r].
    std::vector<VXGQi21Desc> shard(int n);

    // Fresh per-step inputs, written in place: image rows and the timestep features.
    void next_step(uint32_t seed);

    // Adapters on every projection. multiplier_only: rank 0 with a multiplier. moved: the
    // q/k/v downs of each layer in separate blocks. head: an output head of that type
    // (-1 none) in place of proj_out, whose adapter then stays unused.
    void use_adapters(int rank, int type, bool multipliers, bool moved, int head_type = -1);
    void drop_adapters() { adapters_.reset(); }

    std::vector<float> image, text, timestep, cos, sin;
    std::vector<float> text_norm;
    Qi21Matrix img_in, txt_in, txt_out, t1, t2, mod, norm_out, proj;
    std::vector<Qi21LayerData> layers;

private:
    Qi21Spec spec_;
    std::vector<float> output_;
    std::vector<VXGQi21Layer> layer_records_;
    std::unique_ptr<Qi21Adapters> adapters_;
    // Shards: per rank the weights and records that differ from the whole model.
    std::vector<std::vector<Qi21LayerData>> shard_layers_;
    std::vector<std::vector<VXGQi21Layer>> shard_records_;
    std::vector<std::vector<float>> shard_outputs_;
};

// The forward pass in double of what d describes: [channels] x (total - prefix) values.
std::vector<double> qi21_reference(const VXGQi21Desc& d);


}  // namespace vxg_test
