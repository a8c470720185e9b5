#pragma once
// Test support: one fused DeepSeek V4 node over host tensors in an allocating context,
// computed by ggml's CPU graph runner with the callback of the fused operator.

#include <cstdint>
#include <deque>
#include <vector>

#include "ggml.h"
#include "graphops/fused_desc.h"
#include "runtime/core/handles.h"

namespace vxg_test {

vxg_dsv4_fused_desc fused_desc(int32_t kind, int32_t i0 = 0, int32_t i1 = 0, int32_t i2 = 0, int32_t i3 = 0,
                               float f0 = 0.0f, float f1 = 0.0f);

class FusedNode {
public:
    FusedNode();

    ggml_context* ctx() const { return ctx_.get(); }

    ggml_tensor* f32(const std::vector<float>& v, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
    ggml_tensor* f16(const std::vector<float>& v, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
    ggml_tensor* i32(const std::vector<int32_t>& v, int64_t ne0, int64_t ne1 = 1);
    ggml_tensor* i64(const std::vector<int64_t>& v, int64_t ne0);

    // The custom node over srcs with this record; n_tasks -1 takes every thread.
    ggml_tensor* node(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                      const std::vector<ggml_tensor*>& srcs, const vxg_dsv4_fused_desc& desc, int n_tasks = 1);

    // Computes the last node (and what it depends on) with threads.
    void run(int threads = 1);

private:
    vxg::ContextHandle ctx_;
    std::deque<vxg_dsv4_fused_desc> descs_;
    ggml_tensor* last_ = nullptr;
};

// F32 or F16 values, I32 values.
std::vector<float> floats_of(const ggml_tensor* t);
std::vector<int32_t> ints_of(const ggml_tensor* t);

}  // namespace vxg_test
