// Graph builders of the precise attention operators.
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "graphops/fused_desc.h"
#include "graphops/matmul.h"
#include "runtime/precise/precise_attention_ops.h"

namespace vxg {

namespace {

// Turns checked operands into one of two graph shapes. Up to 8 query rows, or any positive
// capacity, gives a partial node over key chunks and a finish node that merges them; more rows
// without a capacity go through matrix products and an in-place soft-max, one block of query rows
// at a time. Kernels read settings from a descriptor and inputs by source slot, so the argument
// order and flags set here must match what they read. A separate helper assigns the finished nodes
// to a backend.
constexpr int64_t kMaxHeadSize = 2048;

bool float_type(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16;
}

void assert_operands(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask,
                     const ggml_tensor* sinks, int32_t capacity, float scale) {
    GGML_ASSERT(q && k && v);
    GGML_ASSERT(q->type == GGML_TYPE_F32 && float_type(k) && float_type(v));
    GGML_ASSERT(std::isfinite(scale));
    GGML_ASSERT(q->ne[0] == k->ne[0] && q->ne[0] <= kMaxHeadSize && v->ne[0] <= kMaxHeadSize);
    // Key indices are stored as int32 in the compaction lists, so the key count must fit that
    // type.
    GGML_ASSERT(k->ne[1] == v->ne[1] && k->ne[1] <= 2147483647);
    // Key and value heads may be shared by equal groups of query heads: 8 query heads over 2 key
    // heads pass, 8 over 3 do not.
    GGML_ASSERT(q->ne[2] % k->ne[2] == 0 && q->ne[2] % v->ne[2] == 0);
    GGML_ASSERT(q->ne[3] % k->ne[3] == 0 && q->ne[3] % v->ne[3] == 0);
    if (mask) {
        GGML_ASSERT(float_type(mask) && mask->ne[0] >= k->ne[1] && mask->ne[1] >= q->ne[1]);
        GGML_ASSERT(q->ne[2] % mask->ne[2] == 0 && q->ne[3] % mask->ne[3] == 0);
    }
    if (sinks) GGML_ASSERT(sinks->type == GGML_TYPE_F32 && ggml_nelements(sinks) == q->ne[2]);
    GGML_ASSERT(capacity >= 0 && capacity <= 2147483646);
}

// Dense attention of more than 8 query rows: precise products and the precise soft-max
// over chunks of query rows, so one chunk's scores stay within a budget.
ggml_tensor* chunked_explicit(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              ggml_tensor* sinks, float scale) {
    const int64_t Nq = q->ne[1], Hq = q->ne[2], B = q->ne[3];
    // Swapping the first two axes puts the keys of v first, the axis over which the product with
    // the scores sums.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor* result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, v->ne[0], Hq, Nq, B);
    const int64_t rows = chunked_explicit_rows(k->ne[1], Hq, B);
    void* desc = new_attention_desc(ctx, VXG_ATTN_SOFTMAX, mask ? 1 : 0, sinks ? 1 : 0, 0, scale);
    ggml_tensor* cur = result;
    for (int64_t s = 0; s < Nq; s += rows) {
        const int64_t n = std::min(rows, Nq - s);
        ggml_tensor* qv = ggml_view_4d(ctx, q, q->ne[0], n, Hq, B, q->nb[1], q->nb[2], q->nb[3], s * q->nb[1]);
        // ggml_view_4d takes nb[0] from the type size, so the operand's own element stride is put
        // back for inputs that are not packed.
        qv->nb[0] = q->nb[0];
        ggml_tensor* mv = nullptr;
        if (mask) {
            mv = ggml_view_4d(ctx, mask, mask->ne[0], n, mask->ne[2], mask->ne[3], mask->nb[1], mask->nb[2],
                              mask->nb[3], s * mask->nb[1]);
            mv->nb[0] = mask->nb[0];
        }
        ggml_tensor* scores = vxg_matmul_f32(ctx, k, qv);
        // The soft-max kernel sees these as src[1] and src[2]. With no mask or sinks, scores fills
        // the slot and the zero flag in desc tells the kernel to ignore it.
        ggml_tensor* args[2] = {mv ? mv : scores, sinks ? sinks : scores};
        scores = ggml_custom_inplace(ctx, scores, args, 2, attention_softmax_cpu, GGML_N_TASKS_MAX, desc);
        ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, vxg_matmul_f32(ctx, vt, scores), 0, 2, 1, 3));
        // Each write takes the previous one as its input, so returning the last node pulls every
        // chunk into the graph. Chunk s lands at row s of the Nq axis.
        cur = ggml_set_inplace(ctx, cur, out, result->nb[1], result->nb[2], result->nb[3], size_t(s) * result->nb[2]);
    }
    return cur;
}

}  // namespace

void* new_attention_desc(ggml_context* ctx, int32_t kind, int32_t i0, int32_t i1, int32_t i2, float f0) {
    auto* d = static_cast<vxg_dsv4_fused_desc*>(ggml_new_buffer(ctx, sizeof(vxg_dsv4_fused_desc)));
    *d = vxg_dsv4_fused_desc{VXG_DSV4_FUSED_MAGIC, kind, i0, i1, i2, 0, f0, 0.0f};
    return d;
}

// The length is a multiple of 16 and at least 128. For n 5000 and divisor 16, 313 keys round up to
// 320, giving 16 chunks; 100 keys fit one chunk of 128, and 0 keys give count 0.
KeyChunks attention_key_chunks(int64_t n, int64_t divisor) {
    const int64_t per = divisor > 0 ? (n + divisor - 1) / divisor : n;
    const int64_t length = std::max<int64_t>(128, (per + 15) / 16 * 16);
    return {length, (n + length - 1) / length};
}

// One row of scores costs nk * hq * b floats of 4 bytes, and the budget divided by that gives the
// rows. With nk 10000, hq 32 and b 1 a row takes 1280000 bytes, so 78 rows fit and are cut to 64;
// below 64 the number is kept as it is, but at least 1.
int64_t chunked_explicit_rows(int64_t nk, int64_t hq, int64_t b) {
    const int64_t per_row = nk * hq * b * 4;
    const int64_t budget = nk < 8192 ? 536870912 : 100663296;
    const int64_t r0 = per_row > 0 ? budget / per_row : 0;
    int64_t rows = std::clamp<int64_t>(r0, 1, 512);
    if (r0 >= 64) rows -= rows % 64;
    return rows;
}

ggml_tensor* build_precise_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                     ggml_tensor* mask, ggml_tensor* sinks, int32_t capacity, float scale) {
    assert_operands(q, k, v, mask, sinks, capacity, scale);
    const int64_t Nk = k->ne[1], Nq = q->ne[1];
    ggml_tensor* compact = nullptr;
    KeyChunks chunks{};
    if (capacity > 0) {
        GGML_ASSERT(mask != nullptr);
        ggml_tensor* args[1] = {mask};
        compact = ggml_custom_4d(ctx, GGML_TYPE_I32, int64_t(capacity) + 1, Nq, mask->ne[2], mask->ne[3], args, 1,
                                 attention_compact_cpu, GGML_N_TASKS_MAX,
                                 new_attention_desc(ctx, VXG_ATTN_MASK_COMPACT, int32_t(Nk), 0, 0, 0.0f));
        // Divisor 1 keeps all listed keys in one chunk, so capacity 700 with enough keys gives
        // length 704 and count 1.
        chunks = attention_key_chunks(std::min<int64_t>(Nk, capacity), 1);
    } else if (Nq > 8) {
        return chunked_explicit(ctx, q, k, v, mask, sinks, scale);
    } else {
        chunks = attention_key_chunks(Nk, 16);
    }
    const int64_t Dv = v->ne[0], Hq = q->ne[2], B = q->ne[3];
    // The compaction list must sit in slot 4, so q holds slot 3 when there is no mask. Without a
    // list four arguments are passed and src[4] stays null, which is how the kernel recognises the
    // dense case.
    ggml_tensor* pargs[5] = {q, k, v, mask ? mask : q, compact};
    ggml_tensor* partial = ggml_custom_4d(
        ctx, GGML_TYPE_F32, Dv + 2, chunks.count, Hq, Nq * B, pargs, compact ? 5 : 4, attention_partial_cpu,
        GGML_N_TASKS_MAX, new_attention_desc(ctx, VXG_ATTN_PARTIAL, mask ? 1 : 0, 0, int32_t(chunks.length), scale));
    ggml_tensor* fargs[2] = {partial, sinks ? sinks : q};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, Dv, Hq, Nq, B, fargs, 2, attention_finish_cpu, GGML_N_TASKS_MAX,
                          new_attention_desc(ctx, VXG_ATTN_FINISH, 0, sinks ? 1 : 0, 0, 0.0f));
}

// The first loop gathers everything reachable from result and the second assigns it. They stay
// apart because the test on view_src needs the complete set.
void pin_new_nodes_to_backend(ggml_backend_sched_t sched, ggml_backend_t backend, ggml_tensor* result,
                              ggml_tensor* const* operands, int n_operands) {
    GGML_ASSERT(sched && backend);
    std::unordered_set<const ggml_tensor*> stop(operands, operands + n_operands);
    std::unordered_set<const ggml_tensor*> seen;
    std::vector<ggml_tensor*> order;
    std::vector<ggml_tensor*> stack{result};
    while (!stack.empty()) {
        ggml_tensor* t = stack.back();
        stack.pop_back();
        if (!t || stop.count(t) || !seen.insert(t).second) continue;
        order.push_back(t);
        for (ggml_tensor* s : t->src) stack.push_back(s);
    }
    for (ggml_tensor* t : order) {
        // A view of an operand has its storage outside the gathered set and is left unassigned,
        // since its data lives wherever the operand does. Such a node may only be a plain view,
        // not an operator that writes into the operand.
        if (!t->view_src || seen.count(t->view_src)) {
            GGML_ASSERT(t->op == GGML_OP_NONE || ggml_backend_supports_op(backend, t));
            ggml_backend_sched_set_tensor_backend(sched, t, backend);
        } else {
            GGML_ASSERT(t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
                        t->op == GGML_OP_TRANSPOSE);
        }
    }
}

}  // namespace vxg
