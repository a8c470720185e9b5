// Which operations the Metal stand-in refuses. The default is the set the Metal backend
// of the pinned ggml has no kernel for, so the library takes the same fallbacks here as
// on a Mac. Tests may change the table; it is process-wide.
#include "platform/metal_backend.h"
#include "platform/metal_standin_internal.h"

#include <array>
#include <atomic>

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

}  // namespace standin
}  // namespace vxg::platform
