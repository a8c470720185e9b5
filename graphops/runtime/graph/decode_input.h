#pragma once
// Upload of a decode graph's input that may be asynchronous where the backend type allows.

#include <cstddef>

#include "ggml.h"

namespace vxg {

// Writes bytes from data into tensor (from its start); nothing for a null tensor or data,
// 0 bytes, or bytes beyond the tensor.
void decode_input_set_async(ggml_tensor* tensor, const void* data, size_t bytes);

// The same for the byte range [offset, offset + bytes) of tensor, from data.
void decode_input_set_range_async(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes);

}  // namespace vxg
