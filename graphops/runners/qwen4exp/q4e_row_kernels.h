#pragma once
// Matrix products that can compute several token rows exactly as one-row graphs would,
// and the projection of a rank's slice under tensor parallelism.

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vxg::q4e {

struct Q4eRowKernels {
    int32_t rows = 0;
    int32_t base = 0;
    bool on = false;
};
// Per thread: while rows > 1, each of that many rows is computed as a one-row decode.
inline thread_local Q4eRowKernels g_q4e_row_kernels;
void q4e_independent_decode_rows(int32_t rows);

// Null outside a tensor-parallel build; else the build's cross-rank partial sums.
inline thread_local std::vector<ggml_tensor*>* g_q4e_tp_partials = nullptr;
// Whether the feed-forward block combines its experts with the custom reduce node.
inline thread_local bool g_q4e_prefill_combine = false;

ggml_tensor* q4e_mul_mat(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);
ggml_tensor* q4e_mul_mat_id(ggml_context* ctx, ggml_tensor* experts, ggml_tensor* x, ggml_tensor* ids);
// Soft-max over dimension 0, per row when rows are independent.
ggml_tensor* q4e_soft_max_rows(ggml_context* ctx, ggml_tensor* logits);

// The rank's rows [first, first + rows) of a stored matrix that may hold only part of
// the logical rows (stored from first, or from first rounded down to 128).
ggml_tensor* q4e_tp_projection(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* ids,
                               int64_t rows, int64_t first);

}  // namespace vxg::q4e
