#pragma once
// The stream collapse every block starts with and the gated add back into every stream
// it ends with.

#include <cstdint>

#include "ggml.h"
#include "runners/qwen4exp/q4e_binder.h"

namespace vxg::q4e {

// A caller matrix [ne0 -> ne1] (ne2 experts) bound as weights.
ggml_tensor* q4e_weight(ggml_context* ctx, Q4eBinder& b, const void* data, int type, uint64_t bytes, int64_t ne0,
                        int64_t ne1, int64_t ne2 = 1);
// A caller F32 vector of n values bound as weights.
ggml_tensor* q4e_vector(ggml_context* ctx, Q4eBinder& b, const void* data, int64_t n);

struct Q4eMixerWeights {
    const void* norm;
    const void *mix_in, *mix_out, *stream_gate;  // stream gate null: no gate (the head)
    uint64_t mix_in_bytes, mix_out_bytes, stream_gate_bytes;
    int mix_in_type, mix_out_type, stream_gate_type;
};

struct Q4eMixed {
    ggml_tensor* x3 = nullptr;     // hidden viewed [H, n, T]
    ggml_tensor* mixed = nullptr;  // [H, T]
    ggml_tensor* gate = nullptr;   // [1, n, T]
};

Q4eMixed q4e_mix_streams(ggml_context* ctx, Q4eBinder& b, const Q4eMixerWeights& w, ggml_tensor* hidden, int64_t H,
                         int64_t n, int64_t M, int64_t T, float eps);
// hidden + o [H, T] over every stream times its gate, as [n x H, T].
ggml_tensor* q4e_add_streams(ggml_context* ctx, const Q4eMixed& m, ggml_tensor* o);

}  // namespace vxg::q4e
