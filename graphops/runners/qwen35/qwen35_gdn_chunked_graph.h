#pragma once
// The chunked gated delta rule over T tokens of H heads of width D: parallel within a
// chunk of C tokens (matrix products and one triangular solve), sequential across
// chunks, then the gated RMS norm of the output.

#include "ggml.h"

namespace vxg_q35gdn {

struct GdnChunkedInputs {
    ggml_tensor* q = nullptr;      // [D, H, T] views
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* z = nullptr;
    ggml_tensor* alpha = nullptr;  // [H, T] log decay
    ggml_tensor* beta = nullptr;   // [H, T] write strength
    ggml_tensor* state = nullptr;  // [D key, D value, H]
    ggml_tensor* norm_w = nullptr; // [D]
};

struct GdnChunkedResult {
    ggml_tensor* out = nullptr;    // [D, H, T] gated, normalised output
    ggml_tensor* state = nullptr;  // [D key, D value, H] state after the last token
};

// Graph nodes the build needs for nc chunks (a bound that grows with the chunk count).
size_t gdn_chunked_graph_nodes(int64_t nc);

GdnChunkedResult build_gdn_chunked(ggml_context* ctx, const GdnChunkedInputs& in, int64_t T, int64_t H, int64_t D,
                                   int64_t C, float eps, bool sigmoid_gate);

}  // namespace vxg_q35gdn
