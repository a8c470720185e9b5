// Which operations the Metal stand-in refuses. The default is the set the Metal backend
// of the pinned ggml has no kernel for, so the library takes the same fallbacks here as
// on a Mac. Tests may change the table; it is process-wide. Operators whose Metal kernels
// take only some shapes are refused by shape as well.
#include "platform/metal_backend.h"
#include "platform/metal_standin_internal.h"

#include <array>
#include <atomic>
#include <initializer_list>

namespace vxg::platform {

namespace {

constexpr ggml_op kDefaultRefused[] = {
    GGML_OP_ADD1,
    GGML_OP_ADD_REL_POS,
    GGML_OP_CROSS_ENTROPY_LOSS,
    GGML_OP_CROSS_ENTROPY_LOSS_BACK,
    GGML_OP_CUSTOM,  // also what ggml_custom_4d builds
    GGML_OP_DIAG_MASK_INF,
    GGML_OP_DIAG_MASK_ZERO,
    GGML_OP_FLASH_ATTN_BACK,
    GGML_OP_GATED_LINEAR_ATTN,
    GGML_OP_GET_REL_POS,
    GGML_OP_GET_ROWS_BACK,
    GGML_OP_IM2COL_3D,
    GGML_OP_IM2COL_BACK,
    GGML_OP_MAP_CUSTOM1,
    GGML_OP_MAP_CUSTOM2,
    GGML_OP_MAP_CUSTOM3,
    GGML_OP_OUT_PROD,
    GGML_OP_POOL_2D_BACK,
    GGML_OP_REPEAT_BACK,
    GGML_OP_RMS_NORM_BACK,
    GGML_OP_SOFT_MAX_BACK,
    GGML_OP_WIN_PART,
    GGML_OP_WIN_UNPART,
};

void fill_defaults(std::array<std::atomic<bool>, GGML_OP_COUNT>& t) {
    for (auto& e : t) {
        e.store(false, std::memory_order_relaxed);
    }
    for (ggml_op op : kDefaultRefused) {
        t[op].store(true, std::memory_order_relaxed);
    }
}

struct RefusalTable {
    std::array<std::atomic<bool>, GGML_OP_COUNT> refused;
    RefusalTable() { fill_defaults(refused); }
};

std::array<std::atomic<bool>, GGML_OP_COUNT>& table() {
    static RefusalTable t;
    return t.refused;
}

bool is_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32; }

bool rows_f32(std::initializer_list<const ggml_tensor*> ts) {
    for (const ggml_tensor* t : ts)
        if (!is_f32(t) || !ggml_is_contiguous_rows(t)) return false;
    return true;
}

// The Metal kernels of the indexer take head width 128 and these key types (bfloat
// included: the devices the stand-in mirrors have it).
bool indexer_supported(const ggml_tensor* op) {
    const ggml_tensor* q = op->src[0];
    const ggml_tensor* k = op->src[1];
    const ggml_tensor* mask = op->src[3];
    switch (k->type) {
        case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_BF16: case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0: break;
        default: return false;
    }
    return q->ne[0] == 128 && is_f32(op) && rows_f32({q, op->src[2]}) && mask->type == GGML_TYPE_F16 &&
           ggml_is_contiguous_rows(k) && ggml_is_contiguous_rows(mask);
}

// The combination kernel knows four streams only; the post kernel likewise.
bool hc_comb_supported(const ggml_tensor* op) {
    return is_f32(op) && rows_f32({op->src[0], op->src[1], op->src[2]}) && op->src[0]->ne[0] == 24 &&
           op->src[1]->ne[0] >= 3 && op->src[2]->ne[0] == 24;
}

bool hc_post_supported(const ggml_tensor* op) {
    const ggml_tensor* comb = op->src[3];
    return is_f32(op) && rows_f32({op->src[0], op->src[1], op->src[2]}) && op->src[1]->ne[1] == 4 &&
           op->src[2]->ne[0] == 4 && (comb == nullptr || (rows_f32({comb}) && comb->ne[0] == 4 && comb->ne[1] == 4));
}

}  // namespace

void metal_standin_set_op_refused(ggml_op op, bool refused) {
    if (op >= 0 && op < GGML_OP_COUNT) {
        table()[op].store(refused, std::memory_order_relaxed);
    }
}

void metal_standin_reset_refusals() {
    fill_defaults(table());
}

namespace standin {

bool op_refused(ggml_op op) {
    if (op < 0 || op >= GGML_OP_COUNT) {
        return true;
    }
    return table()[op].load(std::memory_order_relaxed);
}

bool shape_supported(const ggml_tensor* op) {
    switch (op->op) {
        case GGML_OP_LIGHTNING_INDEXER: return indexer_supported(op);
        case GGML_OP_DSV4_HC_COMB: return hc_comb_supported(op);
        case GGML_OP_DSV4_HC_PRE: return is_f32(op) && rows_f32({op->src[0], op->src[1]});
        case GGML_OP_DSV4_HC_POST: return hc_post_supported(op);
        default: return true;
    }
}

}  // namespace standin
}  // namespace vxg::platform
