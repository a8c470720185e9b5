#pragma once
// Uploads of caller bytes into bound tensors. The source goes through the redirect
// table, and pending asynchronous work is awaited first so it cannot still be reading
// what the upload overwrites.

#include <cstddef>

#include "ggml.h"
#include "runtime/memory/tensor_binding.h"

namespace vxg {

// Copies bytes from host (or its redirect) into tensor from offset 0. Refuses (false,
// nothing copied) a null tensor or host, an unplaced tensor, or more bytes than the
// tensor holds. Zero bytes copy nothing and succeed.
bool upload_to_tensor(ggml_tensor* tensor, const void* host, size_t bytes);

// upload_to_tensor into the binding's base.
bool upload_binding(const TensorBinding& binding, const void* host, size_t bytes);

}  // namespace vxg
