#pragma once
// The pending tensor-parallel prefill plan of each rank: graph, buffers and the cached
// weights it binds live here until the next plan-mode prefill of the rank or a reset.

#include "ggml.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_gptoss {

struct GptOssPrefillTpSlot {
    vxg::PooledContextHandle ctx;
    vxg::BufferHandle buffer;
    ggml_cgraph* graph = nullptr;
    vxg::TpRankPlan plan;
    vxg::CachePins pins;

    void reset();
};

// Never destroyed: a pending plan may hold device buffers past the backend's end at exit.
extern GptOssPrefillTpSlot* const g_gptoss_prefill_tp;

void gptoss_prefill_tp_reset_all();

}  // namespace vxg_gptoss
