// Test overrides of the stand-in's supports_op, per operator and process-wide. By
// default no operator is overridden and the Metal rule decides node by node; a test can
// refuse every node of an operator, to reach a fallback, or take every node of one that
// Metal has no kernel for, to check its numbers under this backend type as well.
#include "platform/metal_backend.h"
#include "platform/metal_standin_internal.h"

#include <array>
#include <atomic>

namespace vxg::platform {

namespace {

using standin::OpOverride;
using Table = std::array<std::atomic<OpOverride>, GGML_OP_COUNT>;

void clear(Table& t) {
    for (auto& e : t) {
        e.store(OpOverride::none, std::memory_order_relaxed);
    }
}

struct Overrides {
    Table entries;
    Overrides() { clear(entries); }
};

Table& table() {
    static Overrides t;
    return t.entries;
}

}  // namespace

void metal_standin_set_op_refused(ggml_op op, bool refused) {
    if (op >= 0 && op < GGML_OP_COUNT) {
        table()[op].store(refused ? OpOverride::refuse : OpOverride::accept, std::memory_order_relaxed);
    }
}

void metal_standin_reset_refusals() {
    clear(table());
}

namespace standin {

OpOverride op_override(ggml_op op) {
    if (op < 0 || op >= GGML_OP_COUNT) {
        return OpOverride::refuse;
    }
    return table()[op].load(std::memory_order_relaxed);
}

}  // namespace standin
}  // namespace vxg::platform
