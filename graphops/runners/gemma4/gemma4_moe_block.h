#pragma once
// The mixture-of-experts feed-forward block of every Gemma 4 mixture-of-experts graph: a
// dense gated branch and a routed-expert branch, summed and normed, on r rows at once.
// The experts run in the device graph, or on the CPU as a host segment between two
// parts of it.

#include <functional>
#include <vector>

#include "ggml.h"
#include "runners/gemma4/gemma4_moe_layer_desc.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg_gemma4 {

struct MoeBlockTensors {
    ggml_tensor *ffn_norm = nullptr, *gate_up = nullptr, *down = nullptr, *post_norm_1 = nullptr;  // dense branch
    ggml_tensor *router = nullptr, *router_in_scale = nullptr, *norm_2 = nullptr;
    ggml_tensor *gate_up_exps = nullptr, *down_exps = nullptr;  // absent when the experts stay on the CPU
    ggml_tensor *exps_scale = nullptr, *post_norm_2 = nullptr, *post_norm = nullptr;
};

// The block's tensors of record d (with_dense: also the dense branch's four).
void create_moe_block(ggml_context* ctx, const MoeDesc& d, int n_embd, bool device_experts, bool with_dense,
                      MoeBlockTensors& t);

// Places every tensor of t that create_moe_block made (with_dense as there) on d's memory.
using MoeBind = std::function<void(ggml_tensor*, const void*, size_t)>;
void bind_moe_block(const MoeBind& bind, const MoeDesc& d, int n_embd, bool with_dense, const MoeBlockTensors& t);

struct MoeBlockCall {
    const MoeDesc* d;
    int n_embd;
    float eps;
    int layer;         // the host segment's layer index
    bool cpu;          // experts on the CPU (a host segment)
    bool reference;    // with cpu: the device experts too, as the segment's reference
    bool clamp;        // routing-weight sums clamped to at least 2^-14
    bool cuts;         // plan mode: each boundary also gets its 1-D cut (single row)
    std::vector<ggml_tensor*>* boundary;  // plan mode, else null
    std::vector<ggml_tensor*>* cut_list;
    std::vector<vxg::HostMoeSegment>* segments;
    ggml_tensor** routing;  // receives the routing weights [1, k, r] when given
};

// h: the state after the attention residual, [n_embd, r]. Returns the layer's new
// state (residual and layer scale applied); appends at most one host segment.
ggml_tensor* moe_ffn_block(ggml_context* ctx, const MoeBlockTensors& t, ggml_tensor* h, const MoeBlockCall& c);

// Whether the layer scale is applied (it differs from 1 by more than 1e-9).
bool moe_layer_scaled(float scale);

}  // namespace vxg_gemma4
