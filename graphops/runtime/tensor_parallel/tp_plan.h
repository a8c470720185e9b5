#pragma once
// One rank's share of a tensor-parallel step, and the executor that runs all ranks' shares.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg {

struct TpRankPlan {
    struct ExtraDownload {
        ggml_tensor* tensor = nullptr;
        void* host = nullptr;
        size_t bytes = 0;
    };

    ggml_backend_t backend = nullptr;  // null: the rank's backend
    bool exact = false;
    ggml_cgraph* graph = nullptr;
    std::vector<int32_t> ends;
    std::vector<ggml_tensor*> boundary;
    std::vector<HostMoeSegment> host_moe_segments;
    std::vector<int32_t> moe_index;
    ggml_tensor* output_tensor = nullptr;
    void* output_host = nullptr;
    size_t output_bytes = 0;
    std::vector<ExtraDownload> extra_downloads;

    // Back to an empty plan (backend and exact flag as given).
    void reset(ggml_backend_t b = nullptr, bool exact_sum = false);
};

using TpReduceCallback = bool (*)(void* user, float* data, int count);

bool tp_plan_segments(TpRankPlan& plan, const std::vector<ggml_tensor*>& boundary_tensors);
bool tp_execute_plans(TpRankPlan** plans, int n, TpReduceCallback reduce, void* user);
bool tp_reduce_segment(ggml_tensor** tensors, int n, bool exact, bool host_only);

}  // namespace vxg
