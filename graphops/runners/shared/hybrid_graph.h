#pragma once
// Graph pieces the hybrid recurrent runners share: guarded flash attention on the
// calling rank's backend, the per-head L2 norm of the delta-net queries and keys, and
// top-k expert routing. Each only appends nodes to the caller's context.

#include <cstdint>

#include "ggml.h"

namespace vxg {

// The runtime's guarded flash attention for the active rank's backend: the fused node
// where the backend runs it, else explicit attention (warned once per tag).
ggml_tensor* flash_attn_ext_guarded(ggml_context* ctx, const char* tag, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, ggml_tensor* mask, float scale, float max_bias, float softcap,
                                    ggml_tensor* sinks, ggml_prec precision);

// x / sqrt(sum of squares + eps) along dimension 0, built from the RMS norm.
ggml_tensor* build_gdn_l2_norm(ggml_context* ctx, ggml_tensor* x, float eps);

struct TopkMoeRouting {
    ggml_tensor* selected = nullptr;    // I32 [k, n_tokens]
    ggml_tensor* weights_3d = nullptr;  // [1, k, n_tokens]
    ggml_tensor* weights = nullptr;     // [k, n_tokens]
    ggml_tensor* probs_3d = nullptr;    // [1, n_expert, n_tokens]
};

// Soft-max of logits [n_expert, n_tokens], the k most probable experts and their
// probabilities, divided by their sum (clamped at 2^-14) when normalize is set.
TopkMoeRouting build_topk_moe_routing(ggml_context* ctx, ggml_tensor* logits, int64_t n_expert, int64_t k,
                                      int64_t n_tokens, bool normalize);

}  // namespace vxg
