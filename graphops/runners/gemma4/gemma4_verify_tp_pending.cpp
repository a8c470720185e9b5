#include "runners/gemma4/gemma4_verify_tp_pending.h"

#include "graphops/gemma4.h"

namespace vxg_gemma4 {

G4VerifyTpPending g_g4_verify_tp_pending[vxg::kMaxRanks];
G4MoEVerifyTpPending g_g4moe_verify_tp_pending[vxg::kMaxRanks];

void G4VerifyTpPending::reset() {
    plan.reset();
    while (!buffers.empty()) buffers.pop_back();
    buffer.reset();
    ctx.reset();
    pins.release();
}

G4VerifyTpPending::~G4VerifyTpPending() {
    plan = vxg::TpRankPlan{};
    while (!buffers.empty()) buffers.pop_back();
}

void release_verify_tp_pending(G4VerifyTpPending* records) {
    for (int r = 0; r < vxg::kMaxRanks; ++r) {
        if (!records[r].holds()) continue;
        vxg::ActiveRankScope scope(r);
        records[r].reset();
    }
}

}  // namespace vxg_gemma4

extern "C" void VXGgml_Gemma4ReleaseVerifyTpGraphs(void) {
    vxg_gemma4::release_verify_tp_pending(vxg_gemma4::g_g4_verify_tp_pending);
}

extern "C" void VXGgml_Gemma4MoEReleaseVerifyTpGraphs(void) {
    vxg_gemma4::release_verify_tp_pending(vxg_gemma4::g_g4moe_verify_tp_pending);
}
