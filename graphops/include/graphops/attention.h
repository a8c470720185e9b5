#ifndef GRAPHOPS_ATTENTION_H
#define GRAPHOPS_ATTENTION_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

struct ggml_context;
struct ggml_tensor;
struct ggml_backend;
struct ggml_backend_sched;

/* Precise attention graph builders: softmax(Q.K^T.scale + mask).V accumulated in double
   on the CPU. Shapes in ggml order: q F32 [D, Nq, Hq, B]; k [D, Nk, Hk, Bk] and
   v [Dv, Nk, Hv, Bv] of type F32, F16 or BF16 (grouped heads: Hq a multiple of Hk, Hv);
   mask [>= Nk, >= Nq, Mh, Mb] added to the scaled scores, -inf hides a key; sinks F32
   [Hq]. The result is F32 [Dv, Hq, Nq, B]. A violated shape rule ends the process. */
VXG_API struct ggml_tensor* vxg_attention_f32(struct ggml_context* ctx, struct ggml_tensor* q, struct ggml_tensor* k,
                                              struct ggml_tensor* v, struct ggml_tensor* mask,
                                              struct ggml_tensor* sinks, float scale);
/* Visits per query row only the keys its mask leaves visible, at most capacity of them
   (more falls back to every key); the mask is required. */
VXG_API struct ggml_tensor* vxg_attention_f32_sparse(struct ggml_context* ctx, struct ggml_tensor* q,
                                                     struct ggml_tensor* k, struct ggml_tensor* v,
                                                     struct ggml_tensor* mask, struct ggml_tensor* sinks,
                                                     int32_t capacity, float scale);
/* As the sparse builder (capacity 0: dense), with every node it adds pinned to backend. */
VXG_API struct ggml_tensor* vxg_attention_f32_on_backend(struct ggml_context* ctx, struct ggml_backend_sched* sched,
                                                         struct ggml_backend* backend, struct ggml_tensor* q,
                                                         struct ggml_tensor* k, struct ggml_tensor* v,
                                                         struct ggml_tensor* mask, struct ggml_tensor* sinks,
                                                         float scale, int32_t capacity);
/* Vision attention, head size 72, no mask: q, k, v F32 with equal heads and batches. */
VXG_API struct ggml_tensor* vxg_vision_attention_f32(struct ggml_context* ctx, struct ggml_tensor* q,
                                                     struct ggml_tensor* k, struct ggml_tensor* v, float scale);

/* How many flash-attention nodes were replaced by explicit attention because the backend
   could not run them. Never fails. */
VXG_API int64_t VXGgml_FlashAttnFallbackCount(void);

/* Causal multi-head attention of seq_q new query rows at positions pos_offset ..
   against seq_kv keys; window > 0 also hides keys at or before position - window.
   Query head h uses key/value head h / (n_heads / n_kv_heads); pos_offset + seq_q must
   not exceed seq_kv. Layout 0: q [n_heads][seq_q][head_dim], k and v
   [n_kv_heads][seq_kv][head_dim]; layout 1: q [seq_q][n_heads * head_dim], k and v
   [seq_kv][n_kv_heads * head_dim]. out is [seq_q][n_heads * head_dim] in both. With
   asynchronous compute on the Metal backend, out is complete after VXGgml_HostReadBarrier. */
VXG_API int VXGgml_FusedPrefillAttentionF32(const float* q, const float* k, const float* v, float* out,
                                            int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t seq_q,
                                            float scale, int32_t seq_kv, int32_t pos_offset, int32_t window,
                                            int32_t layout);
/* Layout 0 with ggml's default precision for Q.K^T, matching the per-operation path. */
VXG_API int VXGgml_DiffusionPrefillAttentionF32(const float* q, const float* k, const float* v, float* out,
                                                int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t seq_q,
                                                float scale, int32_t seq_kv, int32_t pos_offset, int32_t window);
/* Layout 0 with half-precision k and v of host_kv_rows rows per head, the first seq_kv read. */
VXG_API int VXGgml_FusedPrefillAttentionF16KV(const float* q, const uint16_t* k, const uint16_t* v, float* out,
                                              int32_t n_heads, int32_t n_kv_heads, int32_t head_dim, int32_t seq_q,
                                              float scale, int32_t seq_kv, int32_t host_kv_rows, int32_t pos_offset,
                                              int32_t window);

/* Causal multi-head attention of a batch of sequences over a paged key/value cache.
   query and output are [total query rows][num_heads][head_dim]; the rows of sequence i
   are query_start_loc[i] .. query_start_loc[i + 1] - 1 (num_seqs + 1 entries). The
   caches are [num_blocks][block_size][num_kv_heads][head_dim]; sequence i has
   seq_lens[i] keys in blocks block_tables[block_table_offsets[i] + j], each entry in
   [0, num_blocks). Its first query row stands at positions[query_start_loc[i]] (or,
   positions null, seq_lens[i] - its query rows) and sees keys up to its position;
   window >= 1 also hides keys at or before position - window. Query head h uses
   key/value head h / (num_heads / num_kv_heads). Sequences without query rows are
   skipped. sinks (num_heads logits) may be null. The cached forms keep small graphs per
   thread; their output is complete on return. */
VXG_API int VXGgml_PagedAttentionForward(const float* query, const float* key_cache, const float* value_cache,
                                         float* output, const int32_t* query_start_loc, const int32_t* seq_lens,
                                         const int32_t* positions, const int32_t* block_tables, float scale,
                                         const int32_t* block_table_offsets, int32_t num_seqs, int32_t num_blocks,
                                         int32_t num_heads, int32_t num_kv_heads, int32_t head_dim,
                                         int32_t block_size, int32_t window);
VXG_API int VXGgml_PagedAttentionForwardWithSinks(const float* query, const float* key_cache,
                                                  const float* value_cache, float* output,
                                                  const int32_t* query_start_loc, const int32_t* seq_lens,
                                                  const int32_t* positions, const int32_t* block_tables, float scale,
                                                  const int32_t* block_table_offsets, int32_t num_seqs,
                                                  int32_t num_blocks, int32_t num_heads, int32_t num_kv_heads,
                                                  int32_t head_dim, int32_t block_size, int32_t window,
                                                  const float* sinks);
/* One graph per multi-row sequence with query and output wrapped in place where the
   device allows it, single-row sequences on the CPU. Output rows of multi-row sequences
   may still be in flight until VXGgml_HostReadBarrier. */
VXG_API int VXGgml_PagedAttentionForwardDevice(const float* query, const float* key_cache, const float* value_cache,
                                               float* output, const int32_t* query_start_loc,
                                               const int32_t* seq_lens, const int32_t* positions,
                                               const int32_t* block_tables, float scale,
                                               const int32_t* block_table_offsets, int32_t num_seqs,
                                               int32_t num_blocks, int32_t num_heads, int32_t num_kv_heads,
                                               int32_t head_dim, int32_t block_size, int32_t window);
VXG_API int VXGgml_PagedAttentionForwardDeviceWithSinks(const float* query, const float* key_cache,
                                                        const float* value_cache, float* output,
                                                        const int32_t* query_start_loc, const int32_t* seq_lens,
                                                        const int32_t* positions, const int32_t* block_tables,
                                                        float scale, const int32_t* block_table_offsets,
                                                        int32_t num_seqs, int32_t num_blocks, int32_t num_heads,
                                                        int32_t num_kv_heads, int32_t head_dim, int32_t block_size,
                                                        int32_t window, const float* sinks);

VXG_EXTERN_C_END

#endif
