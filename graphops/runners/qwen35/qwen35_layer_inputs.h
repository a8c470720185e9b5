#pragma once
// The input projections of a Qwen 3.5 layer for N columns at once, whichever way the
// record stores them (separate matrices or one fused matrix split by rows), so that the
// single-token decode, the verification and the batched decode read them alike.

#include "ggml.h"
#include "runners/qwen35/qwen35_decode_args.h"
#include "runners/qwen35/qwen35_decode_graph.h"

namespace vxg_q35 {

// Indices of the record's sidecar scales (scale2).
enum Q35Scale { kWq = 0, kWk, kWv, kWo, kInQkv, kInZ, kInBeta, kInAlpha, kSsmOut, kGateUp, kGate, kUp, kDown };

// w x in times the layer's sidecar scale at index scale (none when scale < 0 or unset).
ggml_tensor* q35_scaled_product(ggml_context* ctx, Q35LayerTensors& t, ggml_tensor* w, const void* host,
                                ggml_tensor* in, int scale);

// Rows [first, first + n) of every column of a [*, N] tensor, contiguous.
ggml_tensor* q35_rows(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n);

// Attention: query-gate [2 x q_width, N], keys and values [kv_width, N].
struct Q35AttentionInputs {
    ggml_tensor *qg = nullptr, *k = nullptr, *v = nullptr;
};
Q35AttentionInputs q35_attention_inputs(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                        ggml_tensor* h);

// Delta net: qkv [conv_channels, N], z [delta_out, N], beta and alpha [n_v_heads, N].
struct Q35DeltaInputs {
    ggml_tensor *qkv = nullptr, *z = nullptr, *beta = nullptr, *alpha = nullptr;
};
Q35DeltaInputs q35_delta_inputs(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                ggml_tensor* h);

}  // namespace vxg_q35
