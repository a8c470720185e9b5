#pragma once
// Graph pieces the one-layer attention entries share: head-major key/value caches,
// the span's rows written into them, past rows joined with the span's, and masks.

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vxg {

// F32 or F16: the cache types the layer graphs write and read.
bool layer_kv_type_supported(int kv_type);

// Bytes of heads blocks of rows rows of head_dim values of kv_type; -1 on overflow.
int64_t layer_kv_bytes(int kv_type, int64_t head_dim, int64_t rows, int64_t heads);

// Rows [row0, row0 + n) of every head of cache [head_dim, rows, heads].
ggml_tensor* cache_rows_view(ggml_context* ctx, ggml_tensor* cache, int64_t row0, int64_t n);

// The copy node that writes src [head_dim, n, heads] into rows row0 .. of cache.
ggml_tensor* write_cache_rows(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* src, int64_t row0);

// Rows 0 .. past - 1 of cache as F32 followed by fresh (F32 [head_dim, n, heads]);
// fresh alone when past is 0.
ggml_tensor* past_then_fresh(ggml_context* ctx, ggml_tensor* cache, int64_t past, ggml_tensor* fresh);

// Columns [first_head * head_dim, + n_heads * head_dim) of p [cols, tokens] as a
// contiguous [head_dim, n_heads, tokens].
ggml_tensor* head_columns(ggml_context* ctx, ggml_tensor* p, int64_t first_head, int64_t n_heads, int64_t head_dim);

// rows x cols F16 values: key i is visible to row j (position first_pos + j) when
// i <= position and, with window > 0, i > position - window; -inf elsewhere.
void fill_layer_mask(std::vector<uint16_t>& mask, int64_t rows, int64_t cols, int64_t first_pos, int64_t window);

// n positions first, first + 1, ...
void fill_positions(std::vector<int32_t>& positions, int64_t first, int64_t n);

// [head_dim, heads, tokens] to the attention's [head_dim, tokens, heads].
ggml_tensor* tokens_by_head(ggml_context* ctx, ggml_tensor* t);

}  // namespace vxg
