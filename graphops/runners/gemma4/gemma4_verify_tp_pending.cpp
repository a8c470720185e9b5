/*
 * Defines the per-rank arrays that hold pending verification graphs and exports, with C linkage,
 * one release call for each array, so either can be emptied independently.
 */
#include "runners/gemma4/gemma4_verify_tp_pending.h"

#include "graphops/gemma4.h"

namespace vxg_gemma4 {

G4VerifyTpPending g_g4_verify_tp_pending[vxg::kMaxRanks];
G4MoEVerifyTpPending g_g4moe_verify_tp_pending[vxg::kMaxRanks];

}  // namespace vxg_gemma4

extern "C" void VXGgml_Gemma4ReleaseVerifyTpGraphs(void) {
    vxg_gemma4::release_verify_tp_pending(vxg_gemma4::g_g4_verify_tp_pending);
}

extern "C" void VXGgml_Gemma4MoEReleaseVerifyTpGraphs(void) {
    vxg_gemma4::release_verify_tp_pending(vxg_gemma4::g_g4moe_verify_tp_pending);
}
