#pragma once
// Checks of a GPT-OSS layer array that must pass before any ggml call sees it: ggml
// asserts on mismatched shapes, and byte counts decide how much host memory is read.

#include <cstdint>
#include <string>

#include "graphops/gptoss.h"

namespace vxg_gptoss {

// Output widths of a layer's projections: the query's n_heads x head_dim, the key's and
// the value's n_kv_heads x head_dim each, and the fused weight's sum of the three.
struct ProjectionWidths {
    int64_t q = 0, kv = 0, fused = 0;
};
// False when a width passes int64 (heads and head_dim near the int32 top).
bool projection_widths(int n_heads, int n_kv_heads, int head_dim, ProjectionWidths& out);

struct LayerCheckArgs {
    int hidden = 0;
    int64_t local_experts = 0;  // expert tensors' third dimension; 0: each layer's n_experts
    bool f16_copies = false;    // a set *_f16 copy replaces its weight
};

// Empty when every layer is usable, else the message (prefixed with the operation).
std::string layer_refusal(const VXGgmlGptOssLayerDesc* layers, int n_layers, const LayerCheckArgs& args,
                          const char* prefix);

// Empty when the LM head is a [hidden, vocab] weight of its byte count, else the message.
std::string lm_head_refusal(int hidden, int vocab, int type, int64_t ne0, int64_t ne1, int64_t bytes,
                            const char* prefix);

}  // namespace vxg_gptoss
