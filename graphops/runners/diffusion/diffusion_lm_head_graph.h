#pragma once
// The output head of the diffusion model: final RMS norm, output projection, optional
// soft-cap, and the first n_vocab logits of every row.

#include "ggml.h"

namespace vxg_diffusion {

struct HeadGraph {
    ggml_tensor* norm;    // F32 [n_embd]
    ggml_tensor* output;  // [n_embd, rows of the weight]
    float eps;
    float softcap;  // applied when above 0
    int n_vocab;    // at most the weight's rows
};

// Logits [n_vocab, rows] of x [n_embd, rows], contiguous and marked as output.
ggml_tensor* build_lm_head(ggml_context* ctx, ggml_tensor* x, const HeadGraph& h);

}  // namespace vxg_diffusion
