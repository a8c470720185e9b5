#pragma once
// One ubatch of the active slot through the graph cache: acquire the graph, write its
// host inputs, compute it, advance the slot and read the outputs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"

#include "glm/glm_forward_staging.h"
#include "glm/glm_model.h"

namespace vxg_glm {

struct graph_build_result;

// Writes n_outputs x n_vocab logits (when want_logits and logits are set) and n x n_embd
// hidden-state floats (hidden not null). embd_rows / embd_idx: n_embd_rows rows replacing
// the embeddings of those ubatch-relative tokens. False with a line on stderr; the slot's
// n_past moves only on success.
bool forward_ubatch(glm_model& model, const int* tokens, int64_t n, bool want_logits, float* logits, float* hidden,
                    bool all_logits, const float* embd_rows, const int64_t* embd_idx, int64_t n_embd_rows);

// Writes bytes into t when it is backed; false with a "[glm]" line when the sizes
// disagree, which would make ggml abort or leave part of the input stale.
bool set_graph_input(ggml_tensor* t, const void* data, size_t bytes);

template <class T>
bool set_graph_input(ggml_tensor* t, const std::vector<T>& v) {
    return set_graph_input(t, v.data(), v.size() * sizeof(T));
}

// One place's staged cache-row index, attention mask (F16 or F32), indexer mask and
// pooled-indexer inputs into the tensors given (each skipped when absent).
bool set_attention_inputs(const forward_staging& s, bool f16_mask, ggml_tensor* kv_idx, ggml_tensor* kq_mask,
                          ggml_tensor* lid_mask, ggml_tensor* pool_cells, ggml_tensor* pool_bias,
                          ggml_tensor* trail_cells, ggml_tensor* trail_vals);

// False with a "[glm]" line naming the first token id outside [0, n_vocab).
bool tokens_in_vocab(const glm_model& model, const int* tokens, int64_t n);

// The step's host inputs for n tokens at n_past over n_kv cache rows: ids, positions and
// cache rows, output ids, the causal mask (F16 or F32) and the F16 indexer mask.
void stage_step_inputs(forward_staging& s, const int* tokens, int64_t n, int64_t n_past, int64_t n_kv,
                       int64_t n_outputs, bool f16_mask);

// Writes the staged step inputs into every place's inputs of g that exist and are backed;
// false with a line when a size disagrees.
bool write_step_inputs(const glm_model& model, graph_build_result& g, const forward_staging& s);

// Runs a rank-local graph and its rank graphs segment by segment, summing the boundary
// tensors across ranks between segments.
bool compute_segmented(glm_model& model, graph_build_result& rank0);

}  // namespace vxg_glm
