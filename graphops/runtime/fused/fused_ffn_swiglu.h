#pragma once
// The fused SwiGLU feed-forward block with its residual add, sliced into row slabs
// under a graph budget.

#include <cstdint>

#include "runtime/fused/fused_gated_ffn.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg {

struct FusedFfnArgs {
    const TensorView2DDesc* residual = nullptr;
    const TensorView2DDesc* input = nullptr;
    GatedFfnShape shape;
    float eps = 0.0f;
};

// The exported entry's body with the budget given (0 = one graph).
int fused_ffn_swiglu_budgeted(const FusedFfnArgs& a, int degree, void** plan_out, uint64_t budget);

}  // namespace vxg
