#pragma once
// ggml's log callback: records ERROR lines into the error and failure logs.

#include "ggml.h"

namespace vxg {

void filtered_ggml_log(ggml_log_level level, const char* text, void* user_data);
// Installs filtered_ggml_log as ggml's logger.
void install_ggml_log_filter();

}  // namespace vxg
