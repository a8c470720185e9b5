/*
 * Builds the cache side of an attention graph, for caches laid out as [head_dim, rows, heads].
 * Writing new rows and reading past ones go through the same row view, so both agree on where a
 * row lies. The functions only create nodes: a returned copy takes effect once the caller adds it
 * to the graph and runs it.
 */
#include "runners/shared/layer_kv_graph.h"

#include "runtime/attention/prefill_attention.h"
#include "runtime/memory/span_math.h"
#include "runtime/memory/weight_types.h"

namespace vxg {

bool layer_kv_type_supported(int kv_type) { return kv_type == GGML_TYPE_F32 || kv_type == GGML_TYPE_F16; }

// For F16, head_dim 64, 128 rows and 4 heads, a row is 128 bytes and the result 65536.
int64_t layer_kv_bytes(int kv_type, int64_t head_dim, int64_t rows, int64_t heads) {
    const int64_t row = checked_row_size(kv_type, head_dim);
    if (row <= 0 || rows < 0 || heads < 0) return -1;
    SpanSum s;
    s.add(row).multiply(rows).multiply(heads);
    return s.overflowed() ? -1 : s.value();
}

ggml_tensor* cache_rows_view(ggml_context* ctx, ggml_tensor* cache, int64_t row0, int64_t n) {
    // Keeping the cache's own strides makes the one offset apply in every head, since nb[2] still
    // steps over whole heads.
    return ggml_view_3d(ctx, cache, cache->ne[0], n, cache->ne[2], cache->nb[1], cache->nb[2],
                        size_t(row0) * cache->nb[1]);
}

ggml_tensor* write_cache_rows(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* src, int64_t row0) {
    // ggml_cpy converts between types, so F32 rows can go into an F16 cache.
    return ggml_cpy(ctx, src, cache_rows_view(ctx, cache, row0, src->ne[1]));
}

ggml_tensor* past_then_fresh(ggml_context* ctx, ggml_tensor* cache, int64_t past, ggml_tensor* fresh) {
    if (past < 1) return fresh;
    ggml_tensor* rows = cache_rows_view(ctx, cache, 0, past);
    // ggml_concat needs both sides of one type, so F16 rows are cast to F32.
    rows = rows->type == GGML_TYPE_F32 ? ggml_cont(ctx, rows) : ggml_cast(ctx, rows, GGML_TYPE_F32);
    return ggml_concat(ctx, rows, fresh, 1);
}

ggml_tensor* head_columns(ggml_context* ctx, ggml_tensor* p, int64_t first_head, int64_t n_heads, int64_t head_dim) {
    ggml_tensor* v = ggml_view_3d(ctx, p, head_dim, n_heads, p->ne[1], size_t(head_dim) * ggml_element_size(p),
                                  p->nb[1], size_t(first_head * head_dim) * ggml_element_size(p));
    return ggml_cont(ctx, v);
}

void fill_layer_mask(std::vector<uint16_t>& mask, int64_t rows, int64_t cols, int64_t first_pos, int64_t window) {
    PrefillAttnArgs a{};
    a.seq_q = int32_t(rows);
    a.pos_offset = int32_t(first_pos);
    a.window = int32_t(window);
    fill_prefill_mask(mask, a, cols);
}

void fill_positions(std::vector<int32_t>& positions, int64_t first, int64_t n) {
    positions.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) positions[size_t(i)] = int32_t(first + i);
}

// A permuted view moves no data, so the result is not laid out contiguously in general.
ggml_tensor* tokens_by_head(ggml_context* ctx, ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); }

}  // namespace vxg
