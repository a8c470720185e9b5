#pragma once
// The first graph computations of a process each append one line to
// "/tmp/vxg_backend_id.log", naming the backend they ran on.

#include "ggml-backend.h"

namespace vxg {

constexpr int kBackendIdLogLines = 4;

// Appends the line for this computation when fewer than four were logged in this process.
void log_backend_id(ggml_backend_t backend, const char* tag, const ggml_cgraph* graph);

// Appends text to the file at path. The file is created owner-only and a symbolic link
// at path is refused, so the fixed name in /tmp cannot be pointed at another file.
bool append_backend_id_line(const char* path, const char* text);

// Tests: writes go to path and the line count starts again.
void backend_id_log_reset_for_tests(const char* path);

}  // namespace vxg
