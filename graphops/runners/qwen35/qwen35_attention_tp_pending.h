#pragma once
// The per-rank graphs that Qwen 3.5 attention layers leave pending in plan mode.

#include "runtime/fused/fused_tp_pending.h"

namespace vxg {

using Q35AttnTpPending = FfnTpPending;

extern FfnTpPendingTable g_q35_attn_tp;

}  // namespace vxg
