// Attention of the MiniMax H3 graphs: flash attention with F16 keys and values where the
// backend runs it, else the explicit matrix-product form.
#include "graphops/minimax_h3.h"

#include <algorithm>
#include <cstdlib>

#include "ggml-backend.h"
#include "ggml.h"
#include "media/minimax_h3/h3_attend.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/handles.h"
#include "runtime/memory/span_math.h"

namespace {

// Scores of one explicit query piece stay within this many bytes.
constexpr int64_t kExplicitBudget = 268435456;
// Tensors of one explicit query piece: its query rows, two products, the soft-max, the
// permuted result and the concatenation.
constexpr int64_t kNodesPerPiece = 8;

// Read on every call, so the front-end can switch it between calls.
bool flash_disabled_by_env() {
    const char* v = std::getenv("VX_H3_NO_FLASH");
    return v && v[0] == '1';
}

// The flash node h3_attend would build, on tensors of the same shapes and types.
bool flash_runs(ggml_backend_t backend, int64_t head_dim, int64_t heads, int64_t tokens) {
    if (!backend) return true;
    vxg::ContextHandle ctx(ggml_init({8 * ggml_tensor_overhead(), nullptr, true}));
    if (!ctx) return false;
    ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, head_dim, tokens, heads);
    ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, head_dim, tokens, heads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, head_dim, tokens, heads);
    ggml_tensor* node = ggml_flash_attn_ext(ctx.get(), q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    return node && ggml_backend_supports_op(backend, node);
}

ggml_tensor* heads_outer(ggml_context* ctx, ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

}  // namespace

extern "C" float h3_flash_v_scale(int n_keys) {
    if (n_keys <= 256) return 1.0f;
    float e = 1.0f;
    do {
        e *= 2.0f;
    } while (e * 256.0f < float(n_keys));
    return e;
}

extern "C" ggml_tensor* h3_attend(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                  ggml_tensor* v, int head_dim, int heads, int tokens, float scale, bool use_flash) {
    ggml_tensor* qh = heads_outer(ctx, q);  // [head_dim, tokens, heads]
    ggml_tensor* kh = heads_outer(ctx, k);
    ggml_tensor* vh = heads_outer(ctx, v);
    const int64_t width = int64_t(head_dim) * heads;
    if (use_flash && !flash_disabled_by_env()) {
        // Over many keys the F16 accumulation of the weighted values can overflow; V is
        // scaled down by a power of two (exact) and the result scaled back.
        const float e = h3_flash_v_scale(tokens);
        ggml_tensor* v16 = ggml_cast(ctx, e != 1.0f ? ggml_scale(ctx, vh, 1.0f / e) : vh, GGML_TYPE_F16);
        ggml_tensor* node =
            ggml_flash_attn_ext(ctx, qh, ggml_cast(ctx, kh, GGML_TYPE_F16), v16, nullptr, scale, 0.0f, 0.0f);
        if (node && (!backend || ggml_backend_supports_op(backend, node))) {
            ggml_prec_set_acc(node, GGML_PREC_F32);
            ggml_tensor* out = ggml_reshape_2d(ctx, ggml_cont(ctx, node), width, tokens);
            return e != 1.0f ? ggml_scale(ctx, out, e) : out;
        }
    }
    ggml_tensor* o = vxg_attention_explicit(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f, nullptr, kExplicitBudget,
                                            /*graph_sized=*/true);
    return ggml_reshape_2d(ctx, o, width, tokens);
}

namespace vxg_h3 {

int64_t attend_extra_nodes(ggml_backend_t backend, int64_t head_dim, int64_t heads, int64_t tokens, bool use_flash) {
    if (use_flash && !flash_disabled_by_env() && flash_runs(backend, head_dim, heads, tokens)) return 0;
    int64_t row = 0;
    if (!vxg::checked_product({tokens, heads, 4}, row)) return -1;
    // As the explicit path cuts the queries: as many rows as keep a piece within budget.
    const int64_t rows = std::max<int64_t>(1, kExplicitBudget / std::max<int64_t>(1, row));
    const int64_t pieces = tokens / rows + (tokens % rows != 0 ? 1 : 0);
    return pieces > 1 ? kNodesPerPiece * pieces : 0;
}

}  // namespace vxg_h3
