#include "runners/qwen35/qwen35_arena_hooks.h"

namespace vxg_q35arena {

// No arena holds sequence buffers yet.
void on_external_touch(const void* /*host*/) {}

}  // namespace vxg_q35arena
