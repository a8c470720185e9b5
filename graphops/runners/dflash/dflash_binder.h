#pragma once
// Binding of the DFlash entry points: weights through the rank's device copy from 4096
// bytes, else a cached zero-copy wrap, else an upload queued until allocation; the draft
// caches through the written-cache rule, so that inject and draft see one copy.

#include <cstddef>

#include "ggml.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg_dflash {

struct DfBinder {
    vxg::HostBindContext bc;

    // Nothing for a null tensor or host.
    void bind(ggml_tensor* tensor, const void* host, size_t bytes, int usage);
    void bind_cache(ggml_tensor* tensor, void* host, size_t bytes);
    // CPU graphs: every queued upload gets its memory from the graph allocator, and the
    // caches read back after the run keep theirs.
    void mark_uploads_as_inputs() const;
};

}  // namespace vxg_dflash
