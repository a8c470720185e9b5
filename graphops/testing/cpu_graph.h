#pragma once
// Test support: one graph built in a no-alloc context and computed on a CPU backend, with
// inputs given as float values and converted to their tensor type on upload.

#include <cstdint>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"

namespace vxg_test {

class CpuGraph {
public:
    CpuGraph();
    ~CpuGraph();
    CpuGraph(const CpuGraph&) = delete;
    CpuGraph& operator=(const CpuGraph&) = delete;

    ggml_context* ctx() const { return ctx_.get(); }
    ggml_backend_t backend() const { return backend_; }

    // An F32, F16 or BF16 input [ne0, ne1, ne2, ne3] that receives values on run.
    ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       const std::vector<float>& values);

    // Allocates, uploads, computes out with threads and returns it as floats.
    std::vector<float> run(ggml_tensor* out, int threads = 4);
    // Recomputes the graph of the last run with another thread count.
    std::vector<float> rerun(ggml_tensor* out, int threads);

private:
    ggml_backend_t backend_;
    vxg::ContextHandle ctx_;
    vxg::BufferHandle buffer_;
    ggml_cgraph* graph_ = nullptr;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> inputs_;
};

}  // namespace vxg_test
