/*
 * Builds ggml nodes for products and soft-max so that several token rows can each get the result
 * of a one-row graph. A thread-local row count steers this: each wrapper uses the plain ggml
 * operation unless the count is above 1 and matches the tensor's row dimension. Otherwise rows
 * become a batch of one-row matrices, or one node per row joined again in order. The
 * tensor-parallel projection first selects the rank's weight rows, then goes through the same
 * wrappers.
 */
#include "runners/qwen4exp/q4e_row_kernels.h"

#include <stdexcept>

namespace vxg::q4e {

// The setting lasts on this thread until the next call, so callers pass 0 to end it.
void q4e_independent_decode_rows(int32_t rows) { g_q4e_row_kernels = {rows, 0, rows > 0}; }

namespace {

int64_t independent_rows() { return g_q4e_row_kernels.rows > 1 ? g_q4e_row_kernels.rows : 0; }

// Whether ggml computes one batched product row by row with the same kernel as a
// one-row product of that weight.
bool batched_rows_exact(const ggml_tensor* w) {
    if (ggml_is_quantized(w->type)) return true;
    const bool flt = w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_BF16;
    // An F32 weight of width 8 can be batched; one of width 7 takes the row loop.
    return flt && w->ne[0] % 2 == 0;
}

}  // namespace

ggml_tensor* q4e_mul_mat(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
    const int64_t R = independent_rows();
    if (!R || x->ne[1] != R || x->ne[2] != 1 || x->ne[3] != 1) return ggml_mul_mat(ctx, weight, x);
    if (batched_rows_exact(weight)) {
        // Turns [k, R] into [k, 1, R], so each row is its own matrix; the reshape needs contiguous
        // data, hence the copy.
        ggml_tensor* x3 = ggml_reshape_3d(ctx, ggml_cont(ctx, x), x->ne[0], 1, R);
        ggml_tensor* y = ggml_mul_mat(ctx, weight, x3);
        return ggml_reshape_2d(ctx, y, weight->ne[1], R);
    }
    ggml_tensor* out = nullptr;
    for (int64_t r = 0; r < R; ++r) {
        ggml_tensor* row = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], r * x->nb[1]));
        ggml_tensor* y = ggml_mul_mat(ctx, weight, row);
        out = out ? ggml_concat(ctx, out, y, 1) : y;
    }
    return out;
}

ggml_tensor* q4e_mul_mat_id(ggml_context* ctx, ggml_tensor* experts, ggml_tensor* x, ggml_tensor* ids) {
    const int64_t R = independent_rows();
    if (!R || x->ne[2] != R || ids->ne[1] != R) return ggml_mul_mat_id(ctx, experts, x, ids);
    ggml_tensor* out = nullptr;
    for (int64_t r = 0; r < R; ++r) {
        ggml_tensor* xr = ggml_view_3d(ctx, x, x->ne[0], x->ne[1], 1, x->nb[1], x->nb[2], r * x->nb[2]);
        ggml_tensor* ir = ggml_view_2d(ctx, ids, ids->ne[0], 1, ids->nb[1], r * ids->nb[1]);
        ggml_tensor* y = ggml_mul_mat_id(ctx, experts, xr, ir);
        // Rows lie in dimension 2 here, since dimension 1 holds the chosen experts.
        out = out ? ggml_concat(ctx, out, y, 2) : y;
    }
    return out;
}

ggml_tensor* q4e_soft_max_rows(ggml_context* ctx, ggml_tensor* logits) {
    const int64_t R = independent_rows();
    if (!R || logits->ne[1] != R) return ggml_soft_max(ctx, logits);
    ggml_tensor* out = nullptr;
    for (int64_t r = 0; r < R; ++r) {
        ggml_tensor* row = ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1], r * logits->nb[1]);
        ggml_tensor* y = ggml_soft_max(ctx, ggml_cont(ctx, row));
        out = out ? ggml_concat(ctx, out, y, 1) : y;
    }
    return out;
}

ggml_tensor* q4e_tp_projection(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* ids,
                               int64_t rows, int64_t first) {
    if (!g_q4e_tp_partials) return ids ? q4e_mul_mat_id(ctx, weight, x, ids) : q4e_mul_mat(ctx, weight, x);
    const int64_t c = weight->ne[1];
    // Finds the logical row stored first. For first 130, rows 64 and 200 stored rows it is 128, so
    // 2 rows are skipped and at least 66 must be stored.
    const int64_t d = c == rows ? first : first / 128 * 128;
    if (first - d < 0 || c < first + rows - d)
        throw std::invalid_argument("qwen4exp TP: stored FFN rows do not cover logical slice");
    ggml_tensor* w = weight;
    // The view keeps the full expert stride nb[2], so the same rows are taken from every expert.
    if (c != rows || first != d)
        w = ggml_view_3d(ctx, weight, weight->ne[0], rows, weight->ne[2], weight->nb[1], weight->nb[2],
                         (first - d) * weight->nb[1]);
    return ids ? q4e_mul_mat_id(ctx, w, x, ids) : q4e_mul_mat(ctx, w, x);
}

}  // namespace vxg::q4e
