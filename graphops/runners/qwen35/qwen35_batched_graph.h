#pragma once
// The graph of the Qwen 3.5 batched decode: one token for each of n_seqs sequences, the
// attention layers writing a shared token-major key/value cache at caller-chosen rows and
// each sequence attending over its own list of rows, the delta-net layers stepping one
// state per sequence.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "runners/qwen35/qwen35_decode_args.h"
#include "runners/qwen35/qwen35_decode_graph.h"

namespace vxg_q35 {

struct Q35BatchedArgs {
    Q35DecodeArgs d;  // hidden: n_seqs input rows; position unused
    int n_tokens = 0, n_seqs = 0;
    const int32_t* positions = nullptr;
    const int64_t* kv_dest_rows = nullptr;
    const int32_t* window_rows = nullptr;  // n_seqs x n_window
    const int32_t* window_lens = nullptr;
    int n_window = 0;
};

struct Q35BatchedGraph {
    Q35DecodeGraph w;  // the layers' weights, caches and states
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *pos = nullptr, *dest = nullptr, *out = nullptr;
    std::vector<ggml_tensor*> rows, masks;  // one per sequence
};

// Nodes the graph may need.
size_t q35_batched_graph_size(const Q35BatchedArgs& a);

// Appends the graph to ctx (layer tensors created in batched mode).
void build_q35_batched_graph(ggml_context* ctx, const Q35BatchedArgs& a, Q35BatchedGraph& g);

// An attention layer's inputs over n columns: rotated, normed queries [head_dim,
// n_heads, n] and keys [head_dim, n_kv_heads, n], the gate [head_dim, n_heads, n] and
// values [kv_width, n].
struct Q35BatchedQkv {
    ggml_tensor *q = nullptr, *gate = nullptr, *k = nullptr, *v = nullptr;
};
Q35BatchedQkv q35_batched_qkv(ggml_context* ctx, const Q35DecodeArgs& a, int l, Q35LayerTensors& t, ggml_tensor* h,
                              int64_t n, ggml_tensor* pos);

// A delta-net layer over n columns, column s stepping slot s of the layer's states
// [d_conv - 1, conv_channels, >= n] and [head_v_dim, head_v_dim, n_v_heads, >= n]; the
// state copies are appended to state_writes.
ggml_tensor* q35_batched_delta_net(ggml_context* ctx, const Q35DecodeArgs& a, int l, Q35LayerTensors& t,
                                   ggml_tensor* h, int64_t n, std::vector<ggml_tensor*>& state_writes);

// Sequence s's mask: the first min(max(len, 0), n_window) rows visible.
void fill_q35_batched_mask(std::vector<uint16_t>& mask, int n_window, int len);

}  // namespace vxg_q35
