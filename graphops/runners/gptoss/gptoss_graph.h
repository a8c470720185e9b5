#pragma once
// Graph pieces of a GPT-OSS decoder layer shared by the whole-model prefill and the
// decode: the layer's tensors and their binding, attention with sinks over the key/value
// windows, top-k routing and the clamped-SwiGLU experts on the device or the host.

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runners/shared/host_tensor_binder.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runners/gptoss/gptoss_layer_desc.h"
#include "runtime/core/handles.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg_gptoss {

struct LayerTensors {
    ggml_tensor *attn_norm = nullptr, *wq = nullptr, *bq = nullptr, *wk = nullptr, *bk = nullptr, *wv = nullptr,
                *bv = nullptr, *wo = nullptr, *bo = nullptr, *sinks = nullptr, *k_win = nullptr, *v_win = nullptr,
                *ffn_norm = nullptr, *router = nullptr, *router_bias = nullptr, *gate_exps = nullptr,
                *gate_bias = nullptr, *up_exps = nullptr, *up_bias = nullptr, *down_exps = nullptr,
                *down_bias = nullptr;
    ggml_tensor *k_write = nullptr, *v_write = nullptr;
    ggml_tensor* row_index = nullptr;
    ggml_tensor* mask = nullptr;
    std::vector<uint16_t> mask_host;
};

struct LayerBuild {
    ggml_type kv_type = GGML_TYPE_F32;
    int hidden = 0;
    int64_t k_capacity = 0, v_capacity = 0;
    int64_t local_experts = 0;  // third dimension of the device expert tensors
    bool f16_copies = false;    // set *_f16 copies replace their weights
};

// Whether the layer's experts exist on the device (always, unless the host computes
// them and is not being checked against the device).
bool device_experts(const VXGgmlGptOssLayerDesc& l);

// The layer's weight and window tensors; false when the context ran out.
bool create_layer_tensors(ggml_context* ctx, const VXGgmlGptOssLayerDesc& l, const LayerBuild& b, LayerTensors& t);
// Binds the weights (cacheable) in the order the device-copy cache sees them.
void bind_layer_weights(vxg::HostBindContext& bind, const VXGgmlGptOssLayerDesc& l, const LayerBuild& b,
                        const LayerTensors& t);
// Places the window tensors on the window buffers.
bool place_layer_windows(LayerTensors& t, const KvWindow& k, const KvWindow& v);

// The experts of the calling rank among all of a layer's: local id and weight 1, or 0, 0.
struct ExpertMap {
    ggml_tensor* ids = nullptr;    // I32 [1, experts]
    ggml_tensor* scale = nullptr;  // F32 [1, experts]
    std::vector<int32_t> host_ids;
    std::vector<float> host_scale;
};
void create_expert_map(ggml_context* ctx, int experts, int64_t first, int64_t count, ExpertMap& map);
void upload_expert_map(const ExpertMap& map);

// Query, key and value of t rows of x [hidden, t], query and key rotated at positions:
// q [head_dim, n_heads, t], k and v [head_dim, n_kv_heads, t].
struct Qkv {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
};
Qkv attention_inputs(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const VXGgmlGptOssLayerDesc& l,
                     const LayerTensors& t);
// [head_dim, heads, t] as the cache's row order [head_dim, t, heads], contiguous.
ggml_tensor* as_cache_rows(ggml_context* ctx, ggml_tensor* kv);
// Copies rows [head_dim, t, heads] into the cache from row first on.
ggml_tensor* write_cache_rows(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* rows, int64_t first);
// The output projection of attention over the key/value views, without its bias:
// [hidden, t].
ggml_tensor* attention_projection(ggml_context* ctx, ggml_backend_t backend, const char* label, ggml_tensor* q,
                                  ggml_tensor* k_view, ggml_tensor* v_view, ggml_tensor* mask,
                                  const VXGgmlGptOssLayerDesc& l, const LayerTensors& t);

// The feed-forward input and its routing: input [hidden, t], ids [top_k, t] (the chosen
// experts), weights [1, top_k, t] (soft-max over the chosen router logits); local_ids
// and local_weights as the rank's experts see them.
struct Routing {
    ggml_tensor *input = nullptr, *ids = nullptr, *weights = nullptr;
    ggml_tensor *local_ids = nullptr, *local_weights = nullptr;
};
Routing route_tokens(ggml_context* ctx, ggml_tensor* h, const VXGgmlGptOssLayerDesc& l, const LayerTensors& t,
                     const ExpertMap* map);
// Weighted sum over the chosen experts on the device: [hidden, t].
ggml_tensor* experts_on_device(ggml_context* ctx, ggml_tensor* input, ggml_tensor* ids, ggml_tensor* weights,
                               const VXGgmlGptOssLayerDesc& l, const LayerTensors& t);
// A host-computed expert layer: its boundary tensors are made here (reference: the
// device result to compare with, or null).
vxg::HostMoeSegment host_experts_segment(ggml_context* ctx, const Routing& r, const VXGgmlGptOssLayerDesc& l,
                                         int layer, int hidden, int rows, ggml_tensor* reference);

// rms_norm(x) * weight.
ggml_tensor* norm_scaled(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps);

// Graph size of a model of n_layers such layers (its context: vxg::graph_context_bytes).
uint64_t graph_nodes(const VXGgmlGptOssLayerDesc* layers, int n_layers, int per_layer);

// Places a call's graph: the rank's reusable allocator first, else a buffer of the call's
// own (on the Metal type with successive attention outputs sharing memory). False when
// neither could be had.
bool allocate_call_graph(ggml_context* ctx, ggml_cgraph* graph, ggml_backend_t backend, vxg::BufferHandle& buffer);

}  // namespace vxg_gptoss
