#pragma once
// The single-token decode graph of a dense Gemma 4 model. Kept variant: the written row,
// the masks and the token's inputs are graph inputs, and each layer attends a window of
// its mask length (one graph serves 256 positions). Rebuilt variant: the written row and
// the attended window are baked into views, masks only where wide heads need padding.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "runners/gemma4/gemma4_decode_args.h"
#include "runners/gemma4/gemma4_window_plan.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg_gemma4 {

struct G4LayerTensors {
    ggml_tensor *attn_norm = nullptr, *q_norm = nullptr, *k_norm = nullptr, *post_attn = nullptr;
    ggml_tensor *ffn_norm = nullptr, *post_ffn = nullptr;
    ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *gate_up = nullptr, *down = nullptr;
    ggml_tensor *ple_gate = nullptr, *ple_proj = nullptr, *ple_post = nullptr;
    // Owning layers: their caches and the token's writes into them.
    ggml_tensor *k_cache = nullptr, *v_cache = nullptr;
    int64_t cache_bytes = 0;
    ggml_tensor *k_write = nullptr, *v_write = nullptr;
    ggml_tensor* widx = nullptr;  // kept variant: the written row
    // The attended window, reused by the layers that share these caches.
    ggml_tensor *k_win = nullptr, *v_win = nullptr, *mask = nullptr;
    std::vector<uint16_t> mask_host;  // rebuilt variant's mask
};

// The weight, norm and (owning layers) cache tensors of layer l, unbound.
void create_g4_layer(ggml_context* ctx, const Gemma4DecodeArgs& a, const LayerGeometry& g, int l, G4LayerTensors& t);

struct G4DecodeGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *pos = nullptr, *freqs = nullptr, *tok = nullptr, *ple_in = nullptr, *out = nullptr;
    ggml_tensor *ple_table = nullptr, *ple_model_proj = nullptr, *ple_proj_norm = nullptr;
    ggml_tensor *head = nullptr, *out_norm = nullptr;
    std::vector<G4LayerTensors> layers;
    // Plan mode: the per-layer products summed across ranks, and their 1-D cuts.
    std::vector<ggml_tensor*> boundary, cuts;
};

struct G4BuildMode {
    bool kept;       // the variant replayed from a slot
    bool plan_mode;  // records the tensor-parallel boundaries
    bool writes = true;  // owning layers write the token's rows (else they only read)
};

// x, pos and the rotary factors when given.
void create_g4_token_inputs(ggml_context* ctx, const Gemma4DecodeArgs& a, G4DecodeGraph& g);

struct G4AttentionLabels {
    const char* tag;           // the flash-attention call site
    const char* view_failure;  // the message of a failed cache window
};

// Layer l's attention half on h: the returned state has the post-attention residual
// added (null, last error set, on failure). The layer's tensors exist in g.layers.
ggml_tensor* build_g4_attention(ggml_context* ctx, const Gemma4DecodeArgs& a, const std::vector<LayerGeometry>& geo,
                                const WindowPlan& plan, G4BuildMode mode, int l, ggml_tensor* h, G4DecodeGraph& g,
                                const G4AttentionLabels& labels);

// A buffer of the graph's own for every tensor of ctx (on the Metal type with the
// attention scratch reused); null when none could be allocated.
ggml_backend_buffer_t alloc_g4_own_buffer(ggml_context* ctx, ggml_cgraph* graph);

// The head (when in the graph) on the final state and g.out; returns the copy into g.out.
ggml_tensor* build_g4_output(ggml_context* ctx, const Gemma4DecodeArgs& a, ggml_tensor* h, G4DecodeGraph& g);

// The graph size of a model of n_layers layers (its context: vxg::graph_context_bytes).
size_t g4_decode_graph_nodes(int n_layers);

// Builds the whole graph in ctx (no-alloc). 1, or 0 with the last error set.
int build_g4_decode_graph(ggml_context* ctx, const Gemma4DecodeArgs& a, const std::vector<LayerGeometry>& geo,
                          const WindowPlan& plan, G4BuildMode mode, G4DecodeGraph& g);

// Places the graph's weights, norms, caches and masks on caller memory.
void bind_g4_decode_graph(vxg::HostBindContext& bc, const Gemma4DecodeArgs& a, G4DecodeGraph& g);

// The per-token values of a kept graph; they must outlive the writes that read them.
struct G4TokenValues {
    int32_t pos = 0, tok = 0;
    std::vector<int64_t> rows;
    std::vector<std::vector<uint16_t>> masks;
};

// The token's inputs of a kept graph: x, pos, then tok (or the precomputed per-layer
// inputs), written rows and masks of the layers with a row input.
struct G4TokenInputs {
    ggml_tensor *x, *pos, *tok, *ple_in;
    const std::vector<ggml_tensor*>* widx;
    const std::vector<ggml_tensor*>* mask;
};
void feed_g4_token_inputs(const Gemma4DecodeArgs& a, const WindowPlan& plan, const G4TokenInputs& in,
                          G4TokenValues& values);

}  // namespace vxg_gemma4
