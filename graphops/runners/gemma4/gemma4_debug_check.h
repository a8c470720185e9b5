#pragma once
// A debugging aid of the Gemma 4 decoders: before a compute, lists every node of the
// graph (and every source of one) that has no backend buffer. Off unless
// VX_GEMMA4_FD_DEBUG begins with "1" (read once).

#include "ggml.h"

namespace vxg_gemma4 {

bool g4_debug_enabled();

// Prints the findings and a summary line on standard error under the phase name; nothing
// when the switch is off or graph is null. Returns the number of findings.
int g4_debug_check_buffers(ggml_cgraph* graph, const char* phase);

}  // namespace vxg_gemma4
