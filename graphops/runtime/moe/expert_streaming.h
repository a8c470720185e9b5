#pragma once
// Copying host-resident expert matrices to the device: only the experts a call uses,
// merged into runs of consecutive experts, after their pages were faulted in.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/memory/prefetch_mapped_ranges.h"

namespace vxg {

struct ExpertRuns {
    std::vector<std::pair<int32_t, int32_t>> runs;  // {first, last}, increasing, disjoint
    int32_t used = 0;                                // distinct experts in use
};

// Ids outside [0, n_expert) are ignored.
void build_expert_runs(const int32_t* ids, size_t count, int n_expert, ExpertRuns& runs);

// The byte ranges of one expert matrix that streaming copies; whether the used-expert
// filter applied (exposed for tests).
bool expert_stream_ranges(size_t stride, size_t bytes, int n_expert, const ExpertRuns& runs, bool filter,
                          std::vector<MappedRange>& ranges);

// Issues the asynchronous copies of host into tensor (which has device memory); the
// bytes issued. Never writes past the tensor.
size_t stream_expert_weight(ggml_backend_t backend, ggml_tensor* tensor, const void* host, size_t bytes, int n_expert,
                            const ExpertRuns& runs);

}  // namespace vxg
