// The single pre-norm vision blocks on the caller's hidden matrix.
#include "graphops/vision.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/core/entry.h"
#include "runtime/vision/vision_block_weights.h"

namespace vxg {

namespace {

constexpr uint64_t kMlpContextBytes = 4ull << 20;
constexpr uint64_t kAttnContextBytes = 8ull << 20;
// The attention graph grows with the row count on the chunked path, where a chunk adds up to six
// nodes: view, copy, two products, softmax and join. The MLP graph has a fixed number of nodes and
// uses ggml's default size.
constexpr size_t kAttnGraphNodes = 4096;

// Refuses bad arguments first, then builds the graph, allocates its buffer, uploads the data and
// computes. The result overwrites the caller's hidden matrix, so a refusal has to come before the
// compute to leave that matrix as it was.
int fused_vision_mlp(const TensorView2DDesc* hidden, const VisionMlpWeights& w, const VisionMlpDims& d, float eps) {
    GenericCall call;
    if (!call.begin()) return 0;
    // This has to pass before the shape checks below, because they read hidden->cols.
    if (!validate_desc_ptr(hidden, "hidden")) return 0;
    VisionShapeCheck check("fused_vision_mlp: ");
    check_vision_mlp(check, w, d, hidden->cols);
    // The checks are chained and asked for their verdict once. Past this point the dimensions are
    // used as tensor sizes without another look.
    if (!check.ok()) return fail(check.message());

    // Declared before the first weight is bound and alive until the function returns, so the scope
    // covers the cached tensors through upload and compute.
    CachePinScope pins;
    call.make_context(kMlpContextBytes, "fused_vision_mlp: context init failed.");
    const BoundOperand h = bind_vision_hidden(call, *hidden, "fused_vision_mlp: tensor alloc failed.");
    VisionWeights weights(call, "fused_vision_mlp: tensor alloc failed.");
    // The false selects the tanh approximation of GELU. The kAfterAlloc fill matches the order
    // below, where weights are uploaded once the buffer exists.
    ggml_tensor* y = add_vision_mlp_block(call.ctx(), weights, h.view(), w, d, eps, false, NewCopyFill::kAfterAlloc);
    // The same h serves as the source of x and as the target of the output copy.
    ggml_cgraph* graph = vision_output_graph(call, y, h, GGML_DEFAULT_GRAPH_SIZE, "fused_vision_mlp: output cpy failed.",
                                             "fused_vision_mlp: graph creation failed.");
    // Allocation waits until all tensors of the graph exist, and the uploads wait for the
    // allocation because the tensors have no memory before it.
    call.alloc_buffer("fused_vision_mlp: buffer alloc failed.");
    call.upload(h);
    weights.upload();
    return compute_vision_graph(call, graph, h, *hidden, "fused_vision_mlp: graph compute failed.");
}

// Follows the same order as fused_vision_mlp, with the rotary tables checked and bound in addition
// to the weights.
int fused_vision_attention(const TensorView2DDesc* hidden, const VisionAttnWeights& w, const VisionAttnDims& d,
                           const VisionRope& rope, float eps, float scale) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(hidden, "hidden")) return 0;
    VisionShapeCheck check("fused_vision_attn: ");
    check_vision_attn(check, w, d, hidden->cols);
    // The tables hold one row of angles per token, so they are checked against the row count as
    // well as the width. Four hidden rows with a three-row table are refused.
    check_vision_rope(check, rope, hidden->rows, hidden->cols);
    if (!check.ok()) return fail(check.message());

    CachePinScope pins;
    call.make_context(kAttnContextBytes, "fused_vision_attn: context init failed.");
    const BoundOperand h = bind_vision_hidden(call, *hidden, "fused_vision_attn: tensor alloc failed.");
    VisionWeights weights(call, "fused_vision_attn: tensor alloc failed.");
    // The tables become inputs of this call instead of going through the weight cache, and they
    // are bound before the block that consumes them.
    const VisionRopeTensors tables = add_vision_rope_tables(weights, rope);
    ggml_tensor* y = add_vision_attn_block(call.ctx(), weights, h.view(), w, d, rope, tables, eps, scale,
                                           NewCopyFill::kAfterAlloc);
    ggml_cgraph* graph = vision_output_graph(call, y, h, kAttnGraphNodes, "fused_vision_attn: output cpy failed.",
                                             "fused_vision_attn: graph failed.");
    call.alloc_buffer("fused_vision_attn: buffer alloc failed.");
    call.upload(h);
    weights.upload();
    return compute_vision_graph(call, graph, h, *hidden, "fused_vision_attn: compute failed.");
}

}  // namespace

}  // namespace vxg

extern "C" {

// Returns 1 on success and 0 on failure, with the reason available from VXGgml_GetLastError. The
// hidden matrix is both input and output; its row padding is left alone.
int VXGgml_FusedVisionMLPF32(const VXGgmlTensorView2DDesc* hidden, const float* ln_w, const float* ln_b, int ln_dim,
                             float eps, const float* fc1_w, int fc1_ne0, int fc1_ne1, size_t fc1_bytes,
                             const float* fc1_b, int fc1_b_len, const float* fc2_w, int fc2_ne0, int fc2_ne1,
                             size_t fc2_bytes, const float* fc2_b, int fc2_b_len) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused vision MLP."}, 0, [&] {
        // Both structs are filled by position, and neighbouring members share a type. A swapped
        // argument would still compile, so the order here must follow the declarations exactly.
        const VisionMlpWeights w{ln_w, ln_b, fc1_w, fc1_b, fc2_w, fc2_b};
        const VisionMlpDims d{ln_dim, fc1_ne0, fc1_ne1, fc1_bytes, fc1_b_len, fc2_ne0, fc2_ne1, fc2_bytes, fc2_b_len};
        return fused_vision_mlp(hidden, w, d, eps);
    });
}

// The same contract as the MLP entry. The caller also supplies the score scale, usually 1 /
// sqrt(head_dim), and the cosine and sine tables already evaluated.
int VXGgml_FusedVisionAttentionF32(const VXGgmlTensorView2DDesc* hidden, const float* ln_w, const float* ln_b,
                                   int ln_dim, float eps, float scale, const float* qkv_w, int qkv_ne0, int qkv_ne1,
                                   size_t qkv_bytes, const float* qkv_b, int qkv_b_len, const float* out_w,
                                   int out_ne0, int out_ne1, size_t out_bytes, const float* out_b, int out_b_len,
                                   const float* rope_cos, const float* rope_sin, int rope_rows, int heads,
                                   int head_dim, int rope_half) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused vision attention."}, 0, [&] {
        const VisionAttnWeights w{ln_w, ln_b, qkv_w, qkv_b, out_w, out_b};
        const VisionAttnDims d{ln_dim, qkv_ne0, qkv_ne1, qkv_bytes, qkv_b_len, out_ne0, out_ne1, out_bytes, out_b_len};
        // rope_rows comes from the caller rather than from hidden, which is what lets the check
        // detect a table made for another token count.
        const VisionRope rope{rope_cos, rope_sin, rope_rows, heads, head_dim, rope_half};
        return fused_vision_attention(hidden, w, d, rope, eps, scale);
    });
}

}  // extern "C"
