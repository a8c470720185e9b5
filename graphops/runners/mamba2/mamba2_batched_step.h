#pragma once
// The Mamba2 mixer advanced on the host for several sequences, token by token, without
// the backend: each sequence's states live in caller memory and are updated in place.

#include <cstdint>

#include "graphops/mamba2.h"
#include "runners/mamba2/mamba2_args.h"

namespace vxg_mamba2 {

struct BatchedStepArgs {
    int num_seqs = 0;
    const VXGgmlNemotronMamba2Seq* seqs = nullptr;
    const float* projected = nullptr;
    int proj_stride = 0;
    Mamba2Dims dims;
    float eps = 0.0f;
    const float* conv_weight = nullptr;  // [d_conv][conv_ch]
    const float* conv_bias = nullptr;
    const float* dt_bias = nullptr;
    const float* A = nullptr;
    const float* D = nullptr;
    const float* norm_weight = nullptr;
    float* out = nullptr;
};

// How the heads of one token run: body(context, h) for every head h.
using HeadRunner = void (*)(int n_head, void* context, void (*body)(void*, size_t));

// One head after another on the calling thread.
void run_heads_serially(int n_head, void* context, void (*body)(void*, size_t));
// From four heads on the platform's parallel loop, else serially.
void run_heads_in_parallel(int n_head, void* context, void (*body)(void*, size_t));

// Null when the step may run, else the message. Checks everything before any state moves.
const char* batched_step_problem(const BatchedStepArgs& a);

// Advances every sequence (arguments already checked).
void run_batched_step(const BatchedStepArgs& a, HeadRunner heads);

}  // namespace vxg_mamba2
