/*
 * Gives the tests owning pointers that call the matching ggml release function, and small helpers
 * to make, read and compare float data. A test creates headers in a context, backs them with a
 * backend buffer, fills them from random_floats, and checks read_floats with same_bits.
 */
#pragma once
// Helpers shared by the Metal stand-in tests: owned ggml objects and graph runs.

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace vxg_standin_test {

struct CtxFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BackendFree {
    void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
struct BufferFree {
    void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};
struct GallocrFree {
    void operator()(ggml_gallocr* g) const { ggml_gallocr_free(g); }
};
using CtxPtr = std::unique_ptr<ggml_context, CtxFree>;
using BackendPtr = std::unique_ptr<ggml_backend, BackendFree>;
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferFree>;
using GallocrPtr = std::unique_ptr<ggml_gallocr, GallocrFree>;

// A context that only holds tensor headers; memory comes from backend buffers.
inline CtxPtr header_ctx(size_t n_tensors = 256) {
    // The final true is no_alloc: tensors get a header here but no data until a buffer is
    // assigned.
    ggml_init_params p = {ggml_tensor_overhead() * n_tensors + ggml_graph_overhead_custom(1024, false), nullptr, true};
    return CtxPtr(ggml_init(p));
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    // Seeded afresh on each call, so equal arguments give equal values within a build.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

inline std::vector<float> read_floats(const ggml_tensor* t) {
    // Sized by element count but filled by byte count, so t must be a contiguous F32 tensor.
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Stricter than ==: 0.0 and -0.0 differ. The size test comes first to keep memcmp within both
    // vectors.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace vxg_standin_test
