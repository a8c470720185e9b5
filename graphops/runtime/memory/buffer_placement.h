#pragma once
// Checked placement of a tensor in a backend buffer: refuses what ggml would abort on
// (an occupied tensor, an address outside the buffer, a tensor that does not fit).

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg {

// Whether tensor placed at addr lies within buffer.
bool placement_fits(ggml_backend_buffer_t buffer, const void* addr, const ggml_tensor* tensor);

// ggml_backend_tensor_alloc after those checks; false when refused or ggml fails.
bool place_tensor(ggml_backend_buffer_t buffer, ggml_tensor* tensor, void* addr);

}  // namespace vxg
