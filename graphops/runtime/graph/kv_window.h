#pragma once
// A window of a ring-buffer key/value cache as a graph tensor.

#include <cstdint>

#include "ggml.h"

namespace vxg {

// The cache holds n_kv_heads blocks of capacity rows of head_dim elements of type. The
// result is [head_dim, n_rows, n_kv_heads] of rows start, start + 1, ... modulo capacity:
// a view of the cache, or, when the window wraps, the two parts joined as F32. Null when
// the arguments do not describe the cache (including more rows than it holds).
ggml_tensor* view_kv_cache_window(ggml_context* ctx, ggml_tensor* cache, int32_t head_dim, int32_t capacity,
                                  int32_t n_kv_heads, int32_t start, int32_t n_rows, ggml_type type,
                                  int32_t allow_copy, int32_t unused);

// Whether a non-wrapping window on the given backend type is copied into a contiguous
// tensor for the flash-attention kernels (CUDA type only).
bool kv_window_wants_copy(int backend_type, int32_t head_dim, int32_t capacity, int32_t s, int32_t n_rows,
                          ggml_type type, int32_t allow_copy);

}  // namespace vxg
