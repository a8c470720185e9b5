#include "runners/qwen4exp/q4e_arena_hooks.h"

namespace vxg_q4earena {

// No arena holds sequences yet, so there is never a slot to write back or drop.
void on_external_touch(const void*) {}
void on_drop(const void*) {}
void on_drop_all() {}

}  // namespace vxg_q4earena
