/*
 * Keeps one pending prefill plan per rank and tears it down on request.
 */
#include "runners/gptoss/gptoss_prefill_tp.h"

namespace vxg_gptoss {

GptOssPrefillTpSlot* const g_gptoss_prefill_tp = new GptOssPrefillTpSlot[vxg::kMaxRanks];

// Pins go last, once nothing of the plan refers to the pinned weights.
void GptOssPrefillTpSlot::reset() {
    plan.reset();
    graph = nullptr;
    buffer.reset();
    ctx.reset();
    pins.release();
}

void gptoss_prefill_tp_reset_all() {
    for (int r = 0; r < vxg::kMaxRanks; ++r) g_gptoss_prefill_tp[r].reset();
}

}  // namespace vxg_gptoss
