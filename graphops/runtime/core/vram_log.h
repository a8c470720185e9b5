#pragma once
// Optional VRAM diagnostics on standard error (VX_GGML_LOG_VRAM).

#include <cstdint>

#include "ggml.h"

namespace vxg {

bool vram_log_enabled();
bool vram_log_verbose();
void vram_log(const char* label, int64_t bytes);
void vram_log_ctx_breakdown(const char* label, ggml_context* ctx, int limit);

}  // namespace vxg
