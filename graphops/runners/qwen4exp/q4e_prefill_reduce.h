#pragma once
// One custom node that combines the routed expert outputs of every token with their
// routing weights in F32, expert 0 first, so the result does not depend on threading.

#include "ggml.h"

namespace vxg::q4e {

// experts F32 [W, K, T, 1], weights F32 [1, K, T, 1] -> F32 [W, T]. Null when the node does
// not apply (then the caller builds the plain graph).
ggml_tensor* vxg_q4e_prefill_expert_reduce(ggml_context* ctx, ggml_tensor* experts, ggml_tensor* weights);

// The CPU kernel in ggml's custom-operator form.
void q4e_reduce_cpu(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace vxg::q4e
