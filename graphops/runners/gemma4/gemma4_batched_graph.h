#pragma once
// The graph of a batched Gemma 4 decode: the rows of every sequence go through the
// shared projections together, each sequence attends its own caches, and the family's
// feed-forward block follows. Kept variant: written rows and masks are graph inputs;
// rebuilt variant: the written rows are baked into views.

#include <cstddef>
#include <functional>
#include <vector>

#include "ggml.h"
#include "runners/gemma4/gemma4_batched_args.h"
#include "runners/gemma4/gemma4_batched_pool.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg_gemma4 {

struct G4BatchedLayer {
    ggml_tensor *attn_norm = nullptr, *q_norm = nullptr, *k_norm = nullptr, *post_attn = nullptr;
    ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr, *freqs = nullptr;
    // Per sequence; the caches, writes and rows of owning layers only.
    std::vector<ggml_tensor*> k_cache, v_cache, k_write, v_write, row, mask, k_win, v_win, out;
};

struct G4BatchedGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *inp = nullptr, *pos = nullptr, *tok = nullptr, *ple_in = nullptr, *logits = nullptr;
    ggml_tensor *head = nullptr, *out_norm = nullptr;
    ggml_tensor *ple_table = nullptr, *ple_model_proj = nullptr, *ple_proj_norm = nullptr;
    std::vector<G4BatchedLayer> layers;
};

// What a model family adds to the shared attention graph.
struct G4BatchedFamily {
    size_t nodes;
    // Creates the feed-forward tensors of every layer.
    std::function<void(ggml_context*)> create;
    // Layer l's state after its attention residual a [n_embd, S] to its output state;
    // ple: the per-layer inputs [L x ple_dim, S] or null.
    std::function<ggml_tensor*(ggml_context*, int, ggml_tensor*, ggml_tensor*)> ffn;
    // Places the feed-forward tensors on caller memory.
    std::function<void(vxg::HostBindContext&)> bind;
};

// The sentences of one entry point.
struct G4BatchedMessages {
    const char* tag;  // the flash-attention call site
    const char *view_failure, *no_donor;
    const char *replay, *persist_ctx, *pooled_ctx, *persist_alloc, *alloc, *compute;
};

// Builds the whole graph in ctx (no-alloc). 1, or 0 with the last error set.
int build_g4_batched_graph(ggml_context* ctx, const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan,
                           bool kept, const G4BatchedMessages& msg, const G4BatchedFamily& family, G4BatchedGraph& g);

// Places the attention weights, norms, rotary factors, caches and head on caller memory.
void bind_g4_batched_graph(vxg::HostBindContext& bc, const G4BatchedArgs& a, G4BatchedGraph& g);

// The call's inputs: rows, positions, per-layer inputs, then (per owning layer and
// sequence, [L x S]) the written row when rows is given and the mask.
struct G4BatchedInputs {
    ggml_tensor *inp, *pos, *tok, *ple_in;
    const std::vector<ggml_tensor*>* rows;
    const std::vector<ggml_tensor*>* masks;
};
void feed_g4_batched_inputs(const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan,
                            const G4BatchedInputs& in, G4BatchedValues& values);

// One per-sequence field of every layer, [L x S] layer-major.
std::vector<ggml_tensor*> g4_batched_per_seq(const G4BatchedGraph& g,
                                             std::vector<ggml_tensor*> G4BatchedLayer::*field);

// Builds, binds, runs and downloads one call: on the kept path (kept) from the pool's
// slot for key_list, replayed when it matches. 1, or 0 with the last error set.
int run_g4_batched(const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan, bool kept,
                   const std::vector<const void*>& key_list, G4BatchedDecodeCachePool& pool,
                   const G4BatchedMessages& msg, const G4BatchedFamily& family);

}  // namespace vxg_gemma4
