#pragma once
// Whole-context allocation in one backend buffer in which the flash-attention outputs of
// successive layers share memory when the graph shows that one output is dead before
// the next one is produced.

#include <cstdint>
#include <functional>

#include "ggml-backend.h"

namespace vxg {

// Maps a byte count to a buffer of at least that size (or null). The provider keeps
// ownership of what it returns.
using BufferProvider = std::function<ggml_backend_buffer_t(uint64_t bytes)>;

// Places every tensor of ctx that has no memory yet (graph built from ctx). With an
// empty provider the returned buffer belongs to the caller. On failure returns null and
// leaves every tensor of ctx as it was.
ggml_backend_buffer_t alloc_ctx_tensors_with_attention_reuse(ggml_context* ctx, ggml_cgraph* graph,
                                                             ggml_backend_t backend, const BufferProvider& provider);

}  // namespace vxg
