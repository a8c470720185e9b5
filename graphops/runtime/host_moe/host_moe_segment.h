#pragma once
// One CPU-offloaded expert layer inside a device graph, and the host steps around it.

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg {

struct HostMoeExpertWeights {
    const void* data = nullptr;
    uint32_t type = 0;
    int64_t ne0 = 0;
    int64_t ne1 = 0;
    uint64_t bytes = 0;  // over all experts
};

struct HostMoeSegment {
    int32_t layer = 0;
    ggml_tensor* input = nullptr;    // F32 [hidden, rows]
    ggml_tensor* ids = nullptr;      // I32 [top_k, rows]
    ggml_tensor* weights = nullptr;  // F32 [top_k, rows]
    ggml_tensor* output = nullptr;   // F32 [hidden, rows], filled by the host
    ggml_tensor* reference = nullptr;
    HostMoeExpertWeights gate;
    HostMoeExpertWeights up;
    HostMoeExpertWeights down;
    const float* gate_bias = nullptr;
    const float* up_bias = nullptr;
    const float* down_bias = nullptr;
    uint32_t activation = 0;  // 0 SwiGLU, 1 clamped (alpha, limit), 2 GEGLU, 3 squared ReLU
    float activation_alpha = 0.0f;
    float activation_limit = 0.0f;
    int32_t experts = 0;
    int32_t top_k = 0;
    int32_t rows = 0;
    bool decode_rows = false;
    int32_t hidden = 0;
    int32_t expert_width = 0;
    int32_t zero_on_other_ranks = 0;
};

struct HostMoeStagedInputs {
    const float* input = nullptr;
    const int* ids = nullptr;
    const float* weights = nullptr;
};

bool host_moe_verify_enabled();
int host_moe_graph_node_index(ggml_cgraph* graph, ggml_tensor* tensor);
bool host_moe_build_segment_ends(ggml_cgraph* graph, const std::vector<HostMoeSegment>& segments,
                                 std::vector<int>& ends, const char* tag);
bool host_moe_compute_segment(const HostMoeSegment& segment, std::vector<float>& out, const char* tag,
                              HostMoeStagedInputs* staged, bool allow_device, bool* uploaded);
void host_moe_upload_segment(const HostMoeSegment& segment, const float* data);
void host_moe_zero_segment(const HostMoeSegment& segment);
bool host_moe_execute_segments(ggml_cgraph* graph, const std::vector<HostMoeSegment>& segments,
                               const std::vector<int>& ends, const char* tag, ggml_backend_t backend);

}  // namespace vxg
