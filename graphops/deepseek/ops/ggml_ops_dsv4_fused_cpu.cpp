// Dispatch of the DeepSeek V4 fused custom nodes by the kind in their record.
#include "deepseek/ops/ggml_ops_dsv4_fused_cpu.h"

using namespace vxg_dsv4;

// Runs on each thread of a node. Kinds 12 to 14 are dispatched first and split the work by ith and
// nth; the remaining kinds are not divided.
extern "C" void vxg_dsv4_fused_cpu(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto* d = static_cast<const vxg_dsv4_fused_desc*>(userdata);
    // The record arrives as an untyped pointer, so its tag is checked before any field selects a
    // routine.
    GGML_ASSERT(d && d->magic == VXG_DSV4_FUSED_MAGIC);
    switch (d->kind) {
        case 12: quant_round_trip(dst, d, ith, nth); return;
        case 13: block_max(dst, d, ith, nth); return;
        case 14: block_mask(dst, d, ith, nth); return;
        default: break;
    }
    // Must stay below the first switch: placed earlier, it would drop the other threads' shares of
    // kinds 12 to 14.
    if (ith != 0) return;
    switch (d->kind) {
        case 1: vxg_dsv4_cpu_compress(dst, d->i0, d->i1, d->i2, d->i3, d->f0, d->f1); break;
        case 2: vxg_dsv4_cpu_attn_prep(dst, d->i0, d->f0); break;
        case 3: vxg_dsv4_cpu_attn_finish(dst, d->i0, d->i1, d->i2); break;
        case 4: vxg_dsv4_cpu_moe_topk(dst); break;
        case 5: vxg_dsv4_cpu_moe_weights(dst, d->i0, d->f0); break;
        case 6: vxg_dsv4_cpu_expert_reduce(dst); break;
        case 7: vxg_dsv4_cpu_swiglu_clamp(dst, d->f0); break;
        case 8: vxg_dsv4_cpu_hc_gates(dst, d->f0); break;
        case 9: vxg_dsv4_cpu_topk_mask(dst, d->i0); break;
        case 11: vxg_dsv4_cpu_kgather(dst, d->i0); break;
        // Reached by thread 0 alone, since the others have returned.
        default: GGML_ABORT("vxg_dsv4_fused_cpu: unknown kind %d", d->kind);
    }
}
