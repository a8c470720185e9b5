#pragma once
// The forward graph of a Tarn-Sable text decoder over a block of rows: per layer input
// norm, Q/K/V and gate projections, per-head norms, rotary embedding on ring layers, the
// rows written into the caches, flash attention over a window of each cache, the gated
// output projection and a SwiGLU feed-forward block, each with a post norm and residual.

#include <vector>

#include "ggml.h"
#include "runners/shared/host_tensor_binder.h"
#include "runners/tarn_sable/tarn_sable_args.h"

namespace vxg_tarn_sable {

struct TqsLayer {
    ggml_tensor *attn_norm, *wq, *wk, *wv, *attn_gate, *q_norm, *k_norm, *wo, *post_attn, *ffn_norm, *gate_up,
        *down, *post_ffn, *k_cache, *v_cache;
};

struct TqsGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *input = nullptr, *table = nullptr, *positions = nullptr, *write_rows = nullptr;
    ggml_tensor *ring_write_rows = nullptr, *head = nullptr, *out_norm = nullptr, *output = nullptr;
    ggml_tensor *global_mask = nullptr, *ring_mask = nullptr;
    std::vector<uint16_t> global_mask_host, ring_mask_host;
    std::vector<TqsLayer> layers;
    std::vector<ggml_tensor*> layer_masks, captures, trace, boundary;
    // Key then value write of each layer, expanded ahead of everything else.
    std::vector<ggml_tensor*> writes;
};

// 1, or 0 with the last error set.
// The graph size of the call: each layer, each trace copy and each capture (its context:
// vxg::graph_context_bytes).
size_t tqs_graph_nodes(const TqsForwardArgs& a, bool traced);

int build_tqs_graph(ggml_context* ctx, const TqsForwardArgs& a, const TqsWindows& w, bool plan_mode, bool traced,
                    TqsGraph& g);

// Weights through the cached binder; the written caches stay with their host pointers.
void bind_tqs_graph(vxg::HostBindContext& bc, const TqsForwardArgs& a, const TqsGraph& g);

// The host masks of a call: the global one causal over G rows, the ring one a linear
// window from B or, in ring mode, the whole ring.
void fill_tqs_global_mask(std::vector<uint16_t>& mask, const TqsForwardArgs& a, const TqsWindows& w);
void fill_tqs_call_ring_mask(std::vector<uint16_t>& mask, const TqsForwardArgs& a, const TqsWindows& w);

// The row inputs, positions and write rows of a call, synchronously or (set_async) the
// way a replay writes them.
void set_tqs_row_inputs(const TqsForwardArgs& a, ggml_tensor* input, ggml_tensor* positions,
                        ggml_tensor* write_rows, ggml_tensor* ring_write_rows, bool set_async);

}  // namespace vxg_tarn_sable
