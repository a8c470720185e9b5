#pragma once
// The batched-decode debug log: VX_GLM_BD_DEBUG, read once per process, turns on
// "[glm-bd] " lines on stderr that follow a batched step through its checks and stages.

namespace vxg_glm {

// True when VX_GLM_BD_DEBUG was set to a non-zero integer when first asked.
bool bd_debug();

// Whether a VX_GLM_BD_DEBUG value turns the log on (null: unset).
bool bd_debug_value(const char* value);

// "[glm-bd] " and the formatted text on stderr, flushed; nothing when the log is off.
void bd_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vxg_glm
