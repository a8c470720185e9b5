/*
 * Owns the table of attention graphs left pending for tensor-parallel ranks, and gives C callers
 * one entry that releases them.
 */
#include "runners/qwen35/qwen35_attention_tp_pending.h"

#include "graphops/layer_attention.h"
#include "runtime/core/entry.h"

namespace vxg {

FfnTpPendingTable g_q35_attn_tp;

}  // namespace vxg

extern "C" void VXGgml_Qwen35ReleaseAttentionTpGraphs(void) {
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, "Qwen3.5 attention release."},
                            [] { vxg::release_pending(vxg::g_q35_attn_tp); });
}
