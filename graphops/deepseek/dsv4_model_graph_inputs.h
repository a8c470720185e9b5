#pragma once
// Contents of a micro-batch graph's per-device inputs: token ids, positions, the ring
// slots each token writes, the sliding-window mask over the raw ring, the gather inputs
// and the compression plans. Written before every run of a built or cached graph.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

// Writes v into an input that exists and was allocated, no more than it holds.
template <class T>
void dsv4_write_input(ggml_tensor* t, const std::vector<T>& v) {
    if (!t || !t->buffer || v.empty()) return;
    ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(T)));
}

// tokens: nt ids (null leaves the token inputs alone); image_types: nt flags or null.
void dsv4_write_ubatch_inputs(const dsv4_model& m, graph_build_result& r, const int32_t* tokens,
                              const int32_t* image_types, int64_t nt, int64_t p0);

// A single-token gather mask (and the compact window ids when given) for the token at
// pos: the raw mask row then zeros, or in the compact form the window's rows, -inf and
// top_k zeros.
void dsv4_write_gather_inputs(const dsv4_model& m, ggml_tensor* gather_mask, ggml_tensor* window_ids,
                              const std::vector<ggml_fp16_t>& raw, int64_t pos);

// F16 bits of the [R, nt] raw mask: 0 where ring row j holds a position in (pos - window,
// pos] once the micro-batch has written its rows, else -inf.
std::vector<ggml_fp16_t> dsv4_raw_mask(int64_t R, int64_t window, int64_t nt, int64_t p0);

}  // namespace vxg_dsv4
