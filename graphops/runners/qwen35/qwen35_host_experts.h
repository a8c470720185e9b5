#pragma once
// The routed experts of a host-expert layer as a CPU part between the graph's parts,
// shared by the single-token decode and the N-row verification.

#include "ggml.h"
#include "runners/qwen35/qwen35_decode_args.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg_q35 {

// h2: [n_embd, rows] (or [n_embd] for one row); sel: I32 [k, rows]; w: the routing
// weights, k per row. The segment's output [n_embd, rows] is what the CPU fills; the
// inputs are marked outputs so they survive until the host reads them. reference (may be
// null) is the device's sum the host's is checked against. In plan mode rank 0 holds the
// whole sum and the other ranks zero.
vxg::HostMoeSegment q35_host_expert_segment(ggml_context* ctx, const Q35DecodeArgs& a, int layer, ggml_tensor* h2,
                                            ggml_tensor* sel, ggml_tensor* w, int64_t rows, ggml_tensor* reference,
                                            bool plan_mode);

}  // namespace vxg_q35
