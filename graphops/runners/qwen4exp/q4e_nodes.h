#pragma once
// Node builders of the family's blocks. They add nodes to a caller's no-alloc context
// and bind caller memory through the binder; the caller allocates, flushes, computes.
// Callers check every weight tuple against the geometry first.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_binder.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg::q4e {

// The no-alloc context a build of this many tensors needs, and its graph: every node is
// a tensor of the context, so as many nodes as tensors (at least min_nodes) hold it.
struct Q4eGraphSize {
    size_t nodes;
    uint64_t bytes;
    // Past this much metadata a build is refused rather than the allocation tried.
    bool fits() const { return bytes <= (uint64_t(1) << 30); }
};
inline Q4eGraphSize q4e_graph_size(size_t min_nodes, int64_t tensors) {
    const size_t nodes = tensors > int64_t(min_nodes) ? size_t(tensors) : min_nodes;
    return {nodes, ggml_graph_overhead_custom(nodes, false) + uint64_t(tensors) * ggml_tensor_overhead()};
}

struct Q4eGdnWriteback {
    ggml_tensor* conv_state = nullptr;
    ggml_tensor* delta_state = nullptr;
};

// hidden [n x H, T] -> new hidden [n x H, T]. A layer whose experts run on the host needs
// graph and segments: its routed experts become a segment (tagged segment_tag) the caller
// runs between the graph's parts.
ggml_tensor* q4e_nodes_ffn(ggml_context* ctx, Q4eBinder& binder, const VXGgmlQwen4ExpFfnArgs& a, ggml_tensor* hidden,
                           int64_t H, int64_t n, int64_t M, int64_t T, int64_t E, int64_t K, int64_t F, int64_t S,
                           float eps, ggml_cgraph* graph = nullptr, std::vector<HostMoeSegment>* segments = nullptr,
                           int32_t segment_tag = 0);

// conv_state [C - 1, channels, 1], delta_state [Dv, Dv, Hv, 1]. With outputs, the
// intermediates mixed, qkv, activated convolution, delta output and projection are kept
// and listed in that order.
ggml_tensor* q4e_nodes_gdn(ggml_context* ctx, Q4eBinder& binder, const VXGgmlQwen4ExpGdnArgs& a, ggml_tensor* hidden,
                           ggml_tensor* conv_state, ggml_tensor* delta_state, int64_t H, int64_t n, int64_t M,
                           int64_t T, int64_t Dk, int64_t Dv, int64_t Hk, int64_t Hv, int64_t C, float eps,
                           Q4eGdnWriteback& writeback, std::vector<ggml_tensor*>* outputs = nullptr);

struct Q4eAttnGeometry {
    int64_t H, n, M, T, D, Hq, Hkv, R;
    int64_t visible;  // cache rows attended (the padded visible length)
    int rotary_width;
    float rope_base, rope_scale, attention_scale, eps;
    bool flash;
    // Four multi-axis rotary sections (positions then hold 4T entries); null: NeoX rotary.
    const int32_t* sections = nullptr;
};

// The plan arrays of one indexed attention layer as graph inputs: row blocks I32 [L],
// gather I32 [B x N], block positions I32 [4 x N], query positions I32 [4 x T], bias F32 [N, T].
struct Q4eQsaInputs {
    int32_t block_size = 0;
    ggml_tensor *row_blocks = nullptr, *gather = nullptr, *block_pos = nullptr, *query_pos = nullptr,
                *bias = nullptr;
};

struct Q4eQsaGraph {
    const VXGgmlQwen4ExpQsaArgs* args = nullptr;
    Q4eQsaInputs inputs;
    ggml_tensor* index_cache = nullptr;  // [I, R] of the index cache type
    ggml_cgraph* graph = nullptr;        // receives the index write when the mask stays as it is
    std::vector<ggml_tensor*>* probes = nullptr;  // block means, rotated keys, rotated queries, scores
};

// Writes the index keys of the new rows and, when the visible length allows a choice,
// returns the mask restricted to each query's chosen rows (F32 [L, T]); else the mask.
ggml_tensor* q4e_qsa_mask(ggml_context* ctx, Q4eBinder& binder, const Q4eQsaGraph& qsa, ggml_tensor* mixed,
                          ggml_tensor* mask, ggml_tensor* cache_rows, const Q4eAttnGeometry& g);

// mask F16 [visible, T], positions I32 [T], cache_rows I64 [T]. Without given cache
// tensors ([D, R, Hkv] of the cache type) the key and value caches are bound over the
// record's host caches; either way they are returned in caches (key, then value). With
// probes, the scores, probabilities and attention of an attention without flash are kept
// and listed.
ggml_tensor* q4e_nodes_attn(ggml_context* ctx, Q4eBinder& binder, const VXGgmlQwen4ExpAttnArgs& a,
                            ggml_tensor* hidden, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* cache_rows,
                            const Q4eAttnGeometry& g, std::vector<ggml_tensor*>* caches,
                            const Q4eQsaGraph* qsa = nullptr, ggml_tensor* key_cache = nullptr,
                            ggml_tensor* value_cache = nullptr, std::vector<ggml_tensor*>* probes = nullptr);

// Whether the attention block uses flash attention for this cache type and head width.
bool q4e_flash_attn_ok(int cache_type, int64_t D);

// rows[i] = start + i; positions: T entries p + i, or with 4T entries the multi-axis
// sections (0-2 the given triples or p + i, 3 zero), p = position_base, or start when negative.
void q4e_set_attn_indices(int32_t* positions, int64_t n_positions, int64_t* rows, int64_t T, int64_t start,
                          const int32_t* triples, int64_t position_base = -1);

}  // namespace vxg::q4e

namespace vxg::q4e {

// hidden [n x H, w] with w = rows_per_seq x sequences, rows [H, w] the gathered per-layer
// embedding rows, state [n x H, gap x (taps - 1), sequences] (null only when taps is 1).
// The new state is copied into state: the copy goes into copies when given, else into graph.
ggml_tensor* q4e_nodes_ple(ggml_context* ctx, ggml_cgraph* graph, Q4eBinder& binder, const VXGgmlQwen4ExpPleArgs& a,
                           ggml_tensor* hidden, ggml_tensor* rows, ggml_tensor* state, int64_t H, int64_t n,
                           int64_t rows_per_seq, int64_t sequences, float eps, std::vector<ggml_tensor*>* copies);

// The last stream collapse and the vocabulary projection: logits [vocabulary, T].
ggml_tensor* q4e_nodes_head(ggml_context* ctx, Q4eBinder& binder, const VXGgmlQwen4ExpHeadArgs& a,
                            ggml_tensor* hidden, int64_t H, int64_t n, int64_t M, int64_t T, float eps);

}  // namespace vxg::q4e
