#pragma once
// The memory budget of one fused feed-forward graph, and the row slabs that keep a call
// inside it.

#include <cstdint>
#include <functional>

namespace vxg {

// Bytes from a VX_GGML_FFN_GRAPH_BUDGET_MB value (null = unset): 512 MiB when unset,
// empty, without digits or negative; a count of MiB saturates instead of overflowing.
uint64_t parse_ffn_graph_budget(const char* value);
// The process budget, read once; 0 means no limit.
uint64_t ffn_graph_budget_bytes();

// Rows per slab for rows of (cols + half_dim) x 12 bytes each under budget.
int64_t ffn_rows_per_slab(uint64_t budget, int64_t cols, int64_t half_dim, int64_t rows);

// Runs slab(first_row, n_rows, alloc_failed) over [0, rows) in slabs of at most
// rows_per_slab rows; a slab that could not get its buffer is retried with half the rows
// (down to one). Returns 1, or 0 with the failing slab's error standing.
using FfnSlabFn = std::function<int(int64_t first_row, int64_t n_rows, bool& alloc_failed)>;
int run_ffn_row_slabs(int64_t rows, int64_t rows_per_slab, const FfnSlabFn& slab);

}  // namespace vxg
