#include "runners/qwen4exp/q4e_arena_hooks.h"

namespace vxg_q4earena {

// No arena holds sequences yet, so there is never a slot to write back.
void on_external_touch(const void*) {}

}  // namespace vxg_q4earena
