#pragma once
// Binding the F32 host weights of the vision entries: through the rank's device-copy
// cache (or, for the Gemma 4 block on Metal, zero-copy host buffers); what is not placed
// goes on an upload list and is copied after allocation on every call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "runtime/ops/generic_entry.h"

namespace vxg {

struct VisionUpload {
    ggml_tensor* tensor;
    const void* host;
    size_t bytes;
};

// What happens to a device copy the call has just created.
enum class NewCopyFill {
    kAtOnce,      // filled right away, before the graph is allocated
    kAfterAlloc,  // queued with the uploads
};

class VisionWeights {
public:
    VisionWeights(GenericCall& call, const char* tensor_message) : call_(call), message_(tensor_message) {}

    // An F32 (ne0, ne1) weight through the device-copy cache from 4096 bytes.
    ggml_tensor* cached(const float* data, int64_t ne0, int64_t ne1, NewCopyFill fill);
    // An F32 (ne0, ne1) weight in a cached host-pointer buffer (Metal, from 4096 bytes).
    ggml_tensor* zero_copy(const float* data, int64_t ne0, int64_t ne1);
    // An input copied on every call; message (default: the tensor message) when it cannot be made.
    ggml_tensor* input(ggml_type type, const void* data, int64_t n, const char* message = nullptr);

    // Copies every queued tensor; call after allocation.
    void upload();
    // Bytes the upload list copies.
    size_t upload_bytes() const;

private:
    ggml_tensor* queue(ggml_tensor* t, const void* data);

    GenericCall& call_;
    const char* message_;
    std::vector<VisionUpload> list_;
};

}  // namespace vxg
