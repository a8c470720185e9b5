// The unmasked attention core of the vision blocks: flash attention on Metal and the CPU,
// explicit chunked attention on the CUDA and Vulkan backend types.
#include <algorithm>
#include <cstdlib>

#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/runtime_state.h"
#include "runtime/vision/vision_blocks.h"

namespace vxg {

namespace {

constexpr int64_t kDefaultBudgetMb = 256;
// Applies whatever the budget says, so a tiny budget yields chunks of 256 rows instead of a very
// long graph of small ones.
constexpr int64_t kMinChunkRows = 256;

// The static initializer reads the variable on the first call and keeps the value for the life of
// the process, so a later change has no effect. Text that atoll cannot parse counts as 0, which
// leads to the minimum chunk size.
int64_t attention_budget_mb() {
    static const int64_t budget = [] {
        const auto v = env_value("VX_VISION_ATTN_BUDGET_MB");
        return v ? int64_t(std::atoll(v->c_str())) : kDefaultBudgetMb;
    }();
    return budget;
}

}  // namespace

// One query row costs rows * heads scores of 4 bytes. With 4 MiB, 2048 rows and 1 head a row takes
// 8192 bytes, so a chunk holds 512 rows. With 1 MiB and 4096 rows the quotient is 64 and the
// minimum raises it to 256, past the budget.
int64_t vision_attention_chunk_rows(int64_t budget_mb, int64_t rows, int64_t heads) {
    // The lower bound of 1 keeps the division defined when rows or heads is zero.
    const int64_t per_row = std::max<int64_t>(1, rows * heads * 4);
    // Saturate instead of overflowing for absurd budgets.
    const int64_t mb = std::clamp<int64_t>(budget_mb, 0, int64_t(1) << 40);
    // The clamp limits this product to 2^60, which still fits in int64_t.
    const int64_t chunk = std::max(mb * (int64_t(1) << 20) / per_row, kMinChunkRows);
    return std::min(chunk, rows);
}

ggml_tensor* build_chunked_vision_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                            int64_t rows, int64_t heads, int64_t head_dim, float scale,
                                            bool join_by_concat) {
    q = ggml_cont(ctx, q);
    k = ggml_cont(ctx, k);
    // The values are transposed so that their first dimension is the key row, which is the
    // dimension ggml_mul_mat sums over against the probabilities.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // (rows, head_dim, heads)
    const int64_t chunk = vision_attention_chunk_rows(attention_budget_mb(), rows, heads);
    ggml_tensor* joined = join_by_concat ? nullptr : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, head_dim, rows, heads);
    for (int64_t s = 0; s < rows; s += chunk) {
        const int64_t n = std::min(chunk, rows - s);
        // When one chunk covers all rows, q is used directly and the extra view and copy are
        // skipped.
        ggml_tensor* qc = n == rows ? q
                                    : ggml_cont(ctx, ggml_view_3d(ctx, q, head_dim, n, heads, q->nb[1], q->nb[2],
                                                                  size_t(s) * q->nb[1]));
        // The scores are (rows, n, heads), so the softmax normalises over all keys for each query.
        // Splitting the queries therefore leaves the result of each row unchanged.
        ggml_tensor* scores = ggml_mul_mat(ctx, k, qc);
        ggml_prec_set_acc(scores, GGML_PREC_F32);
        ggml_tensor* p = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor* out = ggml_mul_mat(ctx, vt, p);  // (head_dim, n, heads)
        if (join_by_concat) {
            joined = joined ? ggml_concat(ctx, joined, out, 1) : out;
        } else {
            // Each write takes the previous result as its input. That chain keeps the earlier
            // chunks reachable from the final tensor; without it they would drop out of the graph.
            joined = ggml_set_inplace(ctx, joined, out, joined->nb[1], joined->nb[2], joined->nb[3],
                                      size_t(s) * joined->nb[1]);
        }
    }
    // This is a permuted view, so a caller has to make it contiguous before reshaping it.
    return ggml_permute(ctx, joined, 0, 2, 1, 3);
}

ggml_tensor* build_vision_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t rows,
                                    int64_t heads, int64_t head_dim, float scale, bool f16_kv) {
    const int32_t type = g_backend_type.load();
    if (type == kBackendCuda || type == kBackendVulkan)
        return build_chunked_vision_attention(ctx, q, k, v, rows, heads, head_dim, scale, type == kBackendVulkan);
    // Flash attention wants v laid out like q and k. The chunked path does its own transpose and
    // takes v as the caller passed it.
    v = ggml_permute(ctx, v, 0, 2, 1, 3);
    // The half-precision request takes effect on this path alone; the chunked path is not given
    // the flag.
    if (f16_kv) {
        k = ggml_cast(ctx, k, GGML_TYPE_F16);
        v = ggml_cast(ctx, v, GGML_TYPE_F16);
    }
    return vxg_flash_attn_ext_guarded(ctx, active_backend(), "vision attention", q, k, v, nullptr, scale, 0.0f, 0.0f,
                                      nullptr, GGML_PREC_F32);
}

}  // namespace vxg
