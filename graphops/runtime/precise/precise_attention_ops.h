#pragma once
// Precise attention as CPU graph operators: softmax(Q.K^T.scale + mask).V accumulated in
// double precision. Shapes in ggml order: q [D, Nq, Hq, B], k [D, Nk, Hk, Bk],
// v [Dv, Nk, Hv, Bv], mask [>= Nk, >= Nq, Mh, Mb], sinks [Hq], result [Dv, Hq, Nq, B].

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg {

// CPU callbacks, one per operator kind; userdata is the node's vxg_dsv4_fused_desc.
void attention_partial_cpu(ggml_tensor* dst, int ith, int nth, void* userdata);
void attention_finish_cpu(ggml_tensor* dst, int ith, int nth, void* userdata);
void attention_softmax_cpu(ggml_tensor* dst, int ith, int nth, void* userdata);
void attention_compact_cpu(ggml_tensor* dst, int ith, int nth, void* userdata);
void vision_attention_cpu(ggml_tensor* dst, int ith, int nth, void* userdata);

// A descriptor of the given kind allocated in ctx, so it lives as long as the graph.
void* new_attention_desc(ggml_context* ctx, int32_t kind, int32_t i0, int32_t i1, int32_t i2, float f0);

// Dense (capacity 0) or sparse precise attention; see the exported builders.
ggml_tensor* build_precise_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, ggml_tensor* sinks, int32_t capacity, float scale);

// Pins every node reached from result that is not one of the operands to backend.
void pin_new_nodes_to_backend(ggml_backend_sched_t sched, ggml_backend_t backend, ggml_tensor* result,
                              ggml_tensor* const* operands, int n_operands);

// Key-chunk length and count of the partial operator for n keys split by divisor.
struct KeyChunks {
    int64_t length;
    int64_t count;
};
KeyChunks attention_key_chunks(int64_t n, int64_t divisor);

// Query rows per chunk of the chunked explicit form.
int64_t chunked_explicit_rows(int64_t nk, int64_t hq, int64_t b);

}  // namespace vxg
