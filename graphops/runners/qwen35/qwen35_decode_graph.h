#pragma once
// The whole-model graph of the Qwen 3.5 single-token decode: per layer a gated attention
// or gated-delta-net block and a dense or mixture-of-experts feed-forward block, each
// with its residual, then the optional folded head; and its binder.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"
#include "runners/qwen35/qwen35_decode_args.h"
#include "runners/shared/host_tensor_binder.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg_q35 {

struct Q35BuildMode {
    int backend_type = 2;
    bool kept = false;   // a graph kept and replayed (inputs refilled)
    bool plan_mode = false;
    int window = 1;
    int rank_first_expert = 0;  // plan mode: the rank's first expert
    int n_local_experts = 0;    // experts held per rank (n_expert without plan mode)
    // Batched step of n_seqs sequences: token-major caches [kv_width, kv_rows], states of
    // every sequence, routed experts always in the graph. 0: one sequence.
    int n_seqs = 0;
};

struct Q35LayerTensors {
    ggml_tensor *attn_norm = nullptr, *post_attn_norm = nullptr;
    // Attention.
    ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *q_norm = nullptr, *k_norm = nullptr, *wo = nullptr;
    ggml_tensor *k_cache = nullptr, *v_cache = nullptr;
    std::vector<ggml_tensor*> k_writes, v_writes;
    int64_t cache_bytes = 0;
    ggml_tensor* mask = nullptr;  // CPU wide-head layers only
    std::vector<uint16_t> mask_host;
    // Delta net.
    ggml_tensor *in_qkv = nullptr, *in_z = nullptr, *in_beta = nullptr, *in_alpha = nullptr;
    ggml_tensor *conv1d = nullptr, *dt_bias = nullptr, *ssm_a = nullptr, *ssm_norm = nullptr, *ssm_out = nullptr;
    ggml_tensor *conv_state = nullptr, *ssm_state = nullptr;
    ggml_tensor *conv_write = nullptr, *state_write = nullptr;
    // The operator's result [output | new state]; aliased: it lives in the caller's
    // ssm_state_out buffer with the recurrent state right after the output, so no copy.
    ggml_tensor* gdn_out = nullptr;
    bool aliased = false;
    // Feed-forward.
    ggml_tensor *gate_up = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor *router = nullptr, *gate_exps = nullptr, *up_exps = nullptr, *down_exps = nullptr;
    ggml_tensor *gate_sh = nullptr, *up_sh = nullptr, *down_sh = nullptr, *gate_inp_sh = nullptr;
    std::array<ggml_tensor*, 16> scale{};
};

struct Q35DecodeGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *tok = nullptr, *table = nullptr, *pos = nullptr, *row = nullptr, *mask = nullptr;
    ggml_tensor *remap = nullptr, *keep = nullptr;
    std::vector<int32_t> remap_host;
    std::vector<float> keep_host;
    int first_expert = 0;  // the first expert the bound expert tensors hold
    ggml_tensor *head = nullptr, *out_norm = nullptr, *out = nullptr;
    std::vector<Q35LayerTensors> layers;
    // Plan mode: the products summed across ranks and their cut points.
    std::vector<ggml_tensor*> boundary, cuts;
    // Metal: key/value copy nodes whose destination moves with the position.
    std::vector<ggml_tensor*> movable;
    // Layers whose routed experts run on the CPU, and the graph's node ends around them.
    std::vector<vxg::HostMoeSegment> segments;
    std::vector<int> ends;
};

// Appends the graph to ctx; 0 with the last error set on failure.
int build_q35_decode_graph(ggml_context* ctx, const Q35DecodeArgs& a, const Q35BuildMode& mode, Q35DecodeGraph& g);

// Creates every layer's weight, cache and state tensors in ctx (the N-row verification
// builds its own layers over them).
void create_q35_layer_tensors(ggml_context* ctx, const Q35DecodeArgs& a, const Q35BuildMode& mode, Q35DecodeGraph& g);

// Nodes of the single-token decode's graph.
size_t q35_decode_graph_nodes(const Q35DecodeArgs& a);

// Metadata bytes of a context for a graph of nodes over n_layers layers (every node a
// tensor, besides each layer's weights, caches and states), at least floor: many layers
// or heads outgrow a fixed context, and ggml aborts when it runs out.
// 0 when no context can hold the graph.
size_t q35_context_bytes(size_t nodes, int n_layers, size_t floor);

// Every plain weight of a layer (norms, projections, feed-forward, shared expert) with
// its host address and byte size (0: the tensor's whole size; never more than it holds);
// routed experts, caches, states and sidecar scales are the caller's.
void q35_visit_layer_weights(const VXGgmlQwen35LayerDesc& d, const Q35LayerTensors& t,
                             const std::function<void(ggml_tensor*, const void*, uint64_t)>& f);

// Binds weights, caches and states (states queued for upload when force_state_upload).
void bind_q35_decode_graph(vxg::HostBindContext& bc, const Q35DecodeArgs& a, Q35DecodeGraph& g,
                           bool force_state_upload);

// Whether the record lays its step output and recurrent state out as one buffer.
bool q35_state_alias_supplied(const VXGgmlQwen35LayerDesc& d, const Q35DecodeArgs& a);

// Places every aliased layer's result and recurrent state in the device copy of its
// ssm_state_out buffer; 0 with the last error set when one cannot be placed.
int bind_q35_state_aliases(vxg::HostBindContext& bc, const Q35DecodeArgs& a, Q35DecodeGraph& g,
                           bool force_state_upload);

}  // namespace vxg_q35
