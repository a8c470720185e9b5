#pragma once
// Pieces of a Qwen 3.5 layer over N columns at once that the single-token decode, the
// verification and the batched decode share: the input projections whichever way the
// record stores them (separate matrices or one fused matrix split by rows), and the
// feed-forward blocks.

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

// Top-k routing of h2 [n_embd, N]: selected experts [k, N] and their weights [1, k, N]
// (times expert_weights_scale unless it is 1).
struct Q35Routing {
    ggml_tensor *selected = nullptr, *weights = nullptr;
};
Q35Routing q35_routing(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t, ggml_tensor* h2);

// The routed experts' weighted sum [n_embd, N] in the graph, in selection order.
ggml_tensor* q35_device_expert_sum(ggml_context* ctx, const Q35DecodeArgs& a, Q35LayerTensors& t, ggml_tensor* h2,
                                   ggml_tensor* sel, ggml_tensor* w);

// routed + the gated shared expert of h2.
ggml_tensor* q35_with_shared_expert(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t,
                                    ggml_tensor* h2, ggml_tensor* routed);

// The dense feed-forward block of h2 [n_embd, N].
ggml_tensor* q35_dense_ffn(ggml_context* ctx, const Q35DecodeArgs& a, int layer, Q35LayerTensors& t, ggml_tensor* h2);

}  // namespace vxg_q35
