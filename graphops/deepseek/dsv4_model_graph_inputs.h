#pragma once
// Contents of a micro-batch graph's per-device inputs: token ids, positions, the ring
// slots each token writes, the sliding-window mask over the raw ring, the gather inputs
// and the compression plans. Written before every run of a built or cached graph.

#include <cstdint>

#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"

namespace vxg_dsv4 {

// tokens: nt ids (null leaves the token inputs alone); image_types: nt flags or null.
void dsv4_write_ubatch_inputs(const dsv4_model& m, graph_build_result& r, const int32_t* tokens,
                              const int32_t* image_types, int64_t nt, int64_t p0);

// F16 bits of the [R, nt] raw mask: 0 where ring row j holds a position in (pos - window,
// pos] once the micro-batch has written its rows, else -inf.
std::vector<ggml_fp16_t> dsv4_raw_mask(int64_t R, int64_t window, int64_t nt, int64_t p0);

}  // namespace vxg_dsv4
