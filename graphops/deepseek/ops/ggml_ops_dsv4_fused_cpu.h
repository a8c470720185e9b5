#pragma once
// The routines behind vxg_dsv4_fused_cpu, one per kind. Each takes the node's result
// tensor (its sources are the kind's operands) and the record fields the kind reads.
// Kinds 12-14 take the calling thread's share of the work items.

#include <cstdint>

#include "ggml.h"
#include "graphops/dsv4_fused.h"
#include "graphops/fused_desc.h"

namespace vxg_dsv4 {

// Kinds 1-11, run by thread 0 alone.
void vxg_dsv4_cpu_compress(ggml_tensor* dst, int32_t entries, int32_t window, int32_t segments, int32_t rotated,
                           float eps, float copies);
void vxg_dsv4_cpu_attn_prep(ggml_tensor* dst, int32_t rotated, float eps);
void vxg_dsv4_cpu_attn_finish(ggml_tensor* dst, int32_t rotated, int32_t groups, int32_t head_dim);
void vxg_dsv4_cpu_moe_topk(ggml_tensor* dst);
void vxg_dsv4_cpu_moe_weights(ggml_tensor* dst, int32_t normalise, float scale);
void vxg_dsv4_cpu_expert_reduce(ggml_tensor* dst);
void vxg_dsv4_cpu_swiglu_clamp(ggml_tensor* dst, float limit);
void vxg_dsv4_cpu_hc_gates(ggml_tensor* dst, float eps);
void vxg_dsv4_cpu_topk_mask(ggml_tensor* dst, int32_t prefix);
void vxg_dsv4_cpu_kgather(ggml_tensor* dst, int32_t prefix);

// Kinds 12-14, shared among the node's threads.
void quant_round_trip(ggml_tensor* dst, const vxg_dsv4_fused_desc* d, int ith, int nth);
void block_max(ggml_tensor* dst, const vxg_dsv4_fused_desc* d, int ith, int nth);
void block_mask(ggml_tensor* dst, const vxg_dsv4_fused_desc* d, int ith, int nth);

// The rotation of the last P features of a row of width w by P / 2 (cos, sin) pairs,
// each result one fused multiply-add over a product.
void rotate_forward(float* row, int64_t width, int64_t rotated, const float* pairs);
void rotate_inverse(float* row, int64_t width, int64_t rotated, const float* pairs);

}  // namespace vxg_dsv4
