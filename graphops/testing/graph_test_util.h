#pragma once
// Test support for graph-level tests: no-alloc contexts, seeded inputs, and moving
// values into and out of tensors of any backend buffer.

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"

namespace vxg_test {

// A no-alloc context with room for the metadata of many tensors.
vxg::ContextHandle make_graph_context(size_t bytes = 16u << 20);

std::vector<float> seeded_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// F32 or F16 tensors, contiguous.
void upload_values(ggml_tensor* t, const std::vector<float>& values);
std::vector<float> download_values(ggml_tensor* t);
std::vector<uint8_t> download_bytes(ggml_tensor* t);

// A three-node graph out = (2x + x)^2 over an F32 input of n values, tensors unallocated.
struct TestGraph {
    vxg::ContextHandle ctx;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* out = nullptr;
};
TestGraph elementwise_graph(int64_t n);

// Fills every graph input (leaf without data) created in ctx with seeded values; the
// same seed gives the same bytes for the same graph.
void fill_inputs(ggml_context* ctx, uint32_t seed);

// NaN in every value, so that a call which computes must be seen writing them.
void poison(std::vector<float>& v);

// The largest |got - want| / max(1, |want|); a NaN anywhere or a size mismatch gives a
// value no tolerance accepts.
double max_rel_diff(const std::vector<float>& got, const std::vector<double>& want);

}  // namespace vxg_test
