#pragma once
// The trunk's trace mode: chosen intermediates of one layer written as raw F32 files
// for comparison with a reference implementation.

#include <string>
#include <vector>

#include "ggml.h"

namespace vxg {

struct TraceTensor {
    ggml_tensor* tensor;
    std::string name;
    float scale;  // applied to the values before they are written
};

class TeTrace {
public:
    // VX_QWEN_TE_TRACE_DIR (off when unset or empty) and VX_QWEN_TE_TRACE_LAYER (0).
    TeTrace();

    // Records point as "name" when layer is the traced one: a contiguous copy marked as
    // a graph output, so the allocator keeps it.
    void add(ggml_context* ctx, ggml_cgraph* graph, int layer, ggml_tensor* point, const char* name,
             float scale = 1.0f);

    // After the compute: every recorded tensor into its file; false with the last error
    // set when a file cannot be made or written in full.
    bool write() const;

private:
    std::string dir_;
    int layer_ = 0;
    std::vector<TraceTensor> tensors_;
};

}  // namespace vxg
