/*
 * Builds attention nodes in the caller's ggml context; nothing is computed here. The guarded entry
 * first makes a flash-attention node and returns it if the backend accepts it, otherwise it counts
 * and reports the refusal and hands the same inputs to the explicit builder. That one brings the
 * inputs to contiguous F32, picks how many query rows a piece may have, builds each piece with
 * attention_rows and joins them along the query-row dimension. The fallback counter and the set of
 * reported labels are shared by the whole process, so both are guarded against concurrent graph
 * building.
 */
#include "runtime/attention/flash_attn_guarded.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>

#include "graphops/attention.h"

namespace {

// Bytes of F32 scores per piece. With 4096 key rows, 32 heads and batch 1, a query row takes
// 524288 bytes, so a piece gets 512 rows.
constexpr int64_t kDefaultExplicitBudget = 268435456;
// Tensors one query piece adds at most (its row views and copies, the products, the
// soft-cap, the soft-max, the permuted copy, the concat).
constexpr int64_t kPieceTensors = 16;
// Pieces whose nodes leave most of a graph of ggml's default size to the rest of it.
constexpr int64_t kMaxPieces = GGML_DEFAULT_GRAPH_SIZE / 2 / kPieceTensors;

std::atomic<int64_t> g_flash_attn_fallbacks{0};

struct WarnedLabels {
    std::mutex mutex;
    // Holds copies, so a caller's label need not outlive the call.
    std::unordered_set<std::string> labels;
    WarnedLabels() { labels.max_load_factor(1.0f); }
};

// True the first time a label is seen in this process.
bool warn_once(const char* label) {
    static WarnedLabels warned;
    std::lock_guard<std::mutex> lock(warned.mutex);
    return warned.labels.insert(label).second;
}

ggml_tensor* as_f32_contiguous(ggml_context* ctx, ggml_tensor* t) {
    // A cast already writes a packed tensor, so only F32 input needs the contiguity test.
    if (t->type != GGML_TYPE_F32) return ggml_cast(ctx, t, GGML_TYPE_F32);
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// Rows [s, s + n) of a [*, rows, *, *] tensor, as a contiguous copy.
ggml_tensor* row_piece(ggml_context* ctx, ggml_tensor* t, int64_t width, int64_t s, int64_t n) {
    // The view keeps t's strides and starts s rows in; the copy then packs it.
    return ggml_cont(ctx, ggml_view_4d(ctx, t, width, n, t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                       size_t(s) * t->nb[1]));
}

// Scores come out as [Nk, n, Hq, B]; ggml_mul_mat repeats k and vt over the query heads when there
// are fewer key/value heads.
ggml_tensor* attention_rows(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* vt, ggml_tensor* mask,
                            float scale, float max_bias, float logit_softcap, ggml_tensor* sinks) {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    // Caps scores smoothly to (-logit_softcap, logit_softcap). With scale 0.125 and cap 30, a raw
    // 240 becomes 30 * tanh(1), about 22.8. The scale is used up here, so it becomes 1 to keep the
    // soft-max from applying it twice.
    if (logit_softcap != 0.0f) {
        scores = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, scores, scale / logit_softcap)), logit_softcap);
        scale = 1.0f;
    }
    ggml_tensor* p = ggml_soft_max_ext(ctx, scores, mask, scale, max_bias);
    if (sinks) ggml_soft_max_add_sinks(p, sinks);
    // The product is [Dv, n, Hq, B]; swapping the middle dimensions gives the flash node's layout
    // and puts query rows in dimension 2, where pieces are joined.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3));
}

// How many pieces the graph can hold: the budget only aims at memory, while the context
// and the graph are hard limits (ggml aborts past them). Room is kept in the context for
// the caller's graph and a few nodes of its own; cap bounds the graph's share.
int64_t max_pieces(ggml_context* ctx, int64_t cap) {
    const int64_t reserve = int64_t(ggml_graph_overhead()) + 64 * int64_t(ggml_tensor_overhead());
    // Signed arithmetic lets a nearly full context give a negative room, which the final max turns
    // into one piece.
    const int64_t room = int64_t(ggml_get_mem_size(ctx)) - int64_t(ggml_used_mem(ctx)) - reserve;
    const int64_t by_memory = room / (kPieceTensors * int64_t(ggml_tensor_overhead()));
    return std::max<int64_t>(1, std::min(cap, by_memory));
}

}  // namespace

ggml_tensor* vxg_attention_explicit(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    ggml_tensor* mask, float scale, float max_bias, float logit_softcap,
                                    ggml_tensor* sinks, int64_t budget, bool graph_sized) {
    q = as_f32_contiguous(ctx, q);
    k = as_f32_contiguous(ctx, k);
    v = as_f32_contiguous(ctx, v);
    // ggml_mul_mat sums over the first dimension, so values need their key rows there. Like k,
    // this tensor is built once and shared by the pieces.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    const int64_t Nk = k->ne[1], Nq = q->ne[1], Hq = q->ne[2], B = q->ne[3];
    // A mask may be padded beyond the key rows; the view drops the extra columns but keeps the row
    // stride.
    if (mask && mask->ne[0] != Nk)
        mask = ggml_view_4d(ctx, mask, Nk, mask->ne[1], mask->ne[2], mask->ne[3], mask->nb[1], mask->nb[2],
                            mask->nb[3], 0);
    // Measured after the casts and copies above, so their context use is already counted.
    const int64_t pieces = max_pieces(ctx, graph_sized ? INT64_MAX : kMaxPieces);
    if (budget <= 0) budget = kDefaultExplicitBudget;
    // The larger of what the budget allows and the rounded-up share that keeps within the piece
    // limit. With Nk 24, Hq 4, B 1 and budget 1152, a row takes 384 bytes, so 10 query rows split
    // as 3, 3, 3, 1. With 300 rows, a one-row budget and a limit of 64 pieces, rows is 5.
    const int64_t rows = std::max({int64_t(1), budget / std::max<int64_t>(1, Nk * Hq * B * 4),
                                   Nq / pieces + (Nq % pieces != 0)});
    // Also takes Nq = 0, so the loop below runs at least once and result is set.
    if (rows >= Nq) {
        // Trimming can leave a strided view, while ggml_soft_max_ext needs a contiguous mask. The
        // split path gets this from row_piece.
        if (mask && !ggml_is_contiguous(mask)) mask = ggml_cont(ctx, mask);
        return attention_rows(ctx, q, k, vt, mask, scale, max_bias, logit_softcap, sinks);
    }
    ggml_tensor* result = nullptr;
    for (int64_t s = 0; s < Nq; s += rows) {
        const int64_t n = std::min(rows, Nq - s);
        ggml_tensor* piece = attention_rows(ctx, row_piece(ctx, q, q->ne[0], s, n), k, vt,
                                            mask ? row_piece(ctx, mask, Nk, s, n) : nullptr, scale, max_bias,
                                            logit_softcap, sinks);
        result = result ? ggml_concat(ctx, result, piece, 2) : piece;
    }
    return result;
}

ggml_tensor* vxg_flash_attn_ext_guarded(ggml_context* ctx, ggml_backend_t backend, const char* label, ggml_tensor* q,
                                        ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                                        float max_bias, float logit_softcap, ggml_tensor* sinks, ggml_prec precision) {
    // The support query looks at a finished node, so precision and sinks are set before asking. A
    // refused node stays in the context, but the returned tensor does not depend on it.
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, max_bias, logit_softcap);
    if (precision != GGML_PREC_DEFAULT) ggml_prec_set_acc(fa, precision);
    if (sinks) ggml_flash_attn_ext_add_sinks(fa, sinks);
    if (!backend || ggml_backend_supports_op(backend, fa)) return fa;

    // Counted before the label check, so repeats from a reported site still count.
    g_flash_attn_fallbacks.fetch_add(1, std::memory_order_seq_cst);
    const char* site = label ? label : "(unnamed)";
    if (warn_once(site)) {
        std::fprintf(stderr,
                     "[Vexilon] warning: %s has no flash-attention kernel for %s (K head %lld, V head %lld, KV rows "
                     "%lld, query rows %lld, heads %lld/%lld, K/V %s/%s, mask %s); running this attention as "
                     "explicit F32 mul_mat + soft_max instead (same math, slower, more memory). Reported once per "
                     "call site.\n",
                     ggml_backend_name(backend), site, (long long)k->ne[0], (long long)v->ne[0], (long long)k->ne[1],
                     (long long)q->ne[1], (long long)q->ne[2], (long long)k->ne[2], ggml_type_name(k->type),
                     ggml_type_name(v->type), mask ? "yes" : "none");
        std::fflush(stderr);
    }
    // Precision is not passed on: the explicit form already works in F32. Budget 0 selects the
    // default.
    return vxg_attention_explicit(ctx, q, k, v, mask, scale, max_bias, logit_softcap, sinks, 0);
}

int64_t vxg_flash_attn_fallback_count() { return g_flash_attn_fallbacks.load(); }

extern "C" int64_t VXGgml_FlashAttnFallbackCount(void) { return vxg_flash_attn_fallback_count(); }
