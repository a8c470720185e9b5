// Whole image-encoder towers in one graph: the Qwen 3.5 and Qwen 2.1 layer-norm towers
// and the GLM RMS-norm tower.
#include <functional>
#include <memory>
#include <string>

#include "ggml-alloc.h"
#include "graphops/vision.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/core/entry.h"
#include "runtime/vision/glm_vision_block.h"
#include "runtime/vision/vision_block_weights.h"

namespace vxg {

namespace {

// Inclusive limit on block_count. It also bounds the graph: 128 blocks at 220 nodes each plus 512
// make 28672 nodes.
constexpr int kMaxBlocks = 128;
constexpr uint64_t kEncoderContextBytes = 32ull << 20;

// Lets a unique_ptr own the allocator, so each way out of run_encoder frees it.
struct GallocrFree {
    void operator()(ggml_gallocr* g) const { ggml_gallocr_free(g); }
};

// One tower's wording and graph size.
struct EncoderFrame {
    // Put in front of this tower's own messages and, through VisionShapeCheck, of its shape
    // errors.
    std::string prefix;
    // Node budget for one block; run_encoder multiplies it by the block count.
    size_t nodes_per_block;
    std::string message(const char* what) const { return prefix + what; }
};

using CheckBlocks = std::function<void(VisionShapeCheck&)>;
using AddBlock = std::function<ggml_tensor*(GenericCall&, VisionWeights&, ggml_tensor*, const VisionRopeTensors&, int)>;

// Runs one tower from checks to download. The two callbacks supply what differs between towers:
// check_blocks adds the checks on weights and sizes, and add_block appends the nodes of block b
// and returns its output tensor. The result replaces the contents of hidden. Returns 0 on a
// refused call, otherwise what compute_vision_graph returns.
int run_encoder(const EncoderFrame& f, const TensorView2DDesc* hidden, int n_blocks, const VisionRope& rope,
                const CheckBlocks& check_blocks, const AddBlock& add_block) {
    // Comes before any per-block array is indexed, so the callbacks can rely on a block 0 and on a
    // bounded loop.
    if (n_blocks < 1 || n_blocks > kMaxBlocks) return fail(f.message("bad block_count"));
    GenericCall call;
    if (!call.begin()) return 0;
    // Must precede the shape checks, which read rows and cols through the pointer.
    if (!validate_desc_ptr(hidden, "hidden")) return 0;
    VisionShapeCheck check(f.prefix.c_str());
    check_vision_rope(check, rope, hidden->rows, hidden->cols);
    check_blocks(check);
    // Nothing has been bound or uploaded yet, so a refused call leaves the hidden matrix as it
    // was.
    if (!check.ok()) return fail(check.message());

    // Lives until the function returns, so the scope spans the uploads and the compute as well as
    // the building of the blocks.
    CachePinScope pins;
    call.make_context(kEncoderContextBytes, f.message("ctx init failed.").c_str());
    const BoundOperand h = bind_vision_hidden(call, *hidden, f.message("hidden bind failed.").c_str());
    // A named string, not a temporary like the other messages: weights is handed the pointer here
    // and is used over many later calls, so the text has to outlive it.
    const std::string tensor_message = f.message("block tensor alloc failed.");
    VisionWeights weights(call, tensor_message.c_str());
    const VisionRopeTensors tables = add_vision_rope_tables(weights, rope, f.message("cos/sin alloc failed.").c_str());
    ggml_tensor* x = h.view();
    // Only builds nodes; nothing is computed yet. The output of block b becomes the input of block
    // b + 1, and the first block reads the hidden view itself.
    for (int b = 0; b < n_blocks; ++b) x = add_block(call, weights, x, tables, b);
    // The 512 extra nodes leave room for what does not grow with the block count, such as the
    // final copy. One Qwen block gets 200 + 512 = 712 nodes, 128 blocks get 26112.
    ggml_cgraph* graph =
        vision_output_graph(call, x, h, f.nodes_per_block * size_t(n_blocks) + 512,
                            f.message("output cpy failed.").c_str(), f.message("graph creation failed.").c_str());

    // Owns the memory of the graph's intermediate tensors, so it has to stay alive until
    // compute_vision_graph has run the graph and delivered the result.
    std::unique_ptr<ggml_gallocr, GallocrFree> gallocr(
        ggml_gallocr_new(ggml_backend_get_default_buffer_type(call.backend())));
    // Tensors without a buffer get their memory here. The uploads below need a destination, so
    // they cannot move above this line.
    if (!gallocr || !ggml_gallocr_alloc_graph(gallocr.get(), graph)) return fail(f.message("gallocr allocation failed."));
    call.upload(h);
    weights.upload();
    return compute_vision_graph(call, graph, h, *hidden, f.message("graph compute failed.").c_str());
}

// Each member points to an array with one weight pointer per block, indexed by b. The struct only
// borrows them. It is filled by position, so the order of members must match the initializer in
// VXG_QWEN_ENCODER_FORWARD.
struct QwenBlockArrays {
    const float* const* ln1_w;
    const float* const* ln1_b;
    const float* const* qkv_w;
    const float* const* qkv_b;
    const float* const* proj_w;
    const float* const* proj_b;
    const float* const* ln2_w;
    const float* const* ln2_b;
    const float* const* fc1_w;
    const float* const* fc1_b;
    const float* const* fc2_w;
    const float* const* fc2_b;
};

// Builds each Qwen block as attention followed by MLP and leaves the rest to run_encoder. The
// lambdas capture by reference, which holds because run_encoder calls them before it returns and
// does not store them.
int fused_qwen35_vision_encoder_f32_impl(const TensorView2DDesc* hidden, int n_blocks, float eps, float scale,
                                         const VisionRope& rope, const QwenBlockArrays& a, const VisionAttnDims& attn,
                                         const VisionMlpDims& mlp, bool exact_gelu) {
    const EncoderFrame frame{"vision_encoder: ", 200};
    // Reads a[b] from six arrays without a check, so it may be called only once present_all has
    // passed for them; the same goes for mlp_of.
    auto attn_of = [&](int b) {
        return VisionAttnWeights{a.ln1_w[b], a.ln1_b[b], a.qkv_w[b], a.qkv_b[b], a.proj_w[b], a.proj_b[b]};
    };
    auto mlp_of = [&](int b) {
        return VisionMlpWeights{a.ln2_w[b], a.ln2_b[b], a.fc1_w[b], a.fc1_b[b], a.fc2_w[b], a.fc2_b[b]};
    };
    auto check_blocks = [&](VisionShapeCheck& check) {
        check.present_all(a.ln1_w, n_blocks, "ln1_w")
            .present_all(a.ln1_b, n_blocks, "ln1_b")
            .present_all(a.qkv_w, n_blocks, "qkv_w")
            .present_all(a.qkv_b, n_blocks, "qkv_b")
            .present_all(a.proj_w, n_blocks, "proj_w")
            .present_all(a.proj_b, n_blocks, "proj_b")
            .present_all(a.ln2_w, n_blocks, "ln2_w")
            .present_all(a.ln2_b, n_blocks, "ln2_b")
            .present_all(a.fc1_w, n_blocks, "fc1_w")
            .present_all(a.fc1_b, n_blocks, "fc1_b")
            .present_all(a.fc2_w, n_blocks, "fc2_w")
            .present_all(a.fc2_b, n_blocks, "fc2_b");
        // The calls below index the arrays at block 0, which would read through a null pointer if
        // one of the arrays is missing.
        if (!check.ok()) return;
        // One set of sizes serves the whole tower, so checking block 0 covers the others; their
        // pointers were checked one by one above.
        check_vision_attn(check, attn_of(0), attn, hidden->cols);
        check_vision_mlp(check, mlp_of(0), mlp, hidden->cols);
    };
    auto add_block = [&](GenericCall& call, VisionWeights& weights, ggml_tensor* x, const VisionRopeTensors& tables,
                         int b) {
        x = add_vision_attn_block(call.ctx(), weights, x, attn_of(b), attn, rope, tables, eps, scale,
                                  NewCopyFill::kAtOnce);
        // Takes the attention output as its input. This is the one place where exact_gelu has an
        // effect, and so where the two Qwen towers part.
        return add_vision_mlp_block(call.ctx(), weights, x, mlp_of(b), mlp, eps, exact_gelu, NewCopyFill::kAtOnce);
    };
    return run_encoder(frame, hidden, n_blocks, rope, check_blocks, add_block);
}

// As QwenBlockArrays, one pointer per block in each array, filled by position in
// VXGgml_GlmVisionEncoderF32. The norms have no bias arrays here.
struct GlmBlockArrays {
    const float* const* norm1_w;
    const float* const* qkv_w;
    const float* const* qkv_b;
    const float* const* q_norm_w;
    const float* const* k_norm_w;
    const float* const* proj_w;
    const float* const* proj_b;
    const float* const* norm2_w;
    const float* const* gate_w;
    const float* const* gate_b;
    const float* const* up_w;
    const float* const* up_b;
    const float* const* down_w;
    const float* const* down_b;
};

// The GLM counterpart: one call adds a whole block, attention and gated MLP together, and
// clamp_limit is handed to each block unchanged.
int fused_glm_vision_encoder_f32_impl(const TensorView2DDesc* hidden, int n_blocks, float eps, float scale,
                                      float clamp_limit, const VisionRope& rope, const GlmBlockArrays& a,
                                      const GlmVisionDims& d) {
    // The budget is 220 nodes a block, so two blocks reserve 2 * 220 + 512 = 952.
    const EncoderFrame frame{"glm_vision_encoder: ", 220};
    auto check_blocks = [&](VisionShapeCheck& check) {
        check.present_all(a.norm1_w, n_blocks, "norm1_w")
            .present_all(a.qkv_w, n_blocks, "qkv_w")
            .present_all(a.qkv_b, n_blocks, "qkv_b")
            .present_all(a.q_norm_w, n_blocks, "q_norm_w")
            .present_all(a.k_norm_w, n_blocks, "k_norm_w")
            .present_all(a.proj_w, n_blocks, "proj_w")
            .present_all(a.proj_b, n_blocks, "proj_b")
            .present_all(a.norm2_w, n_blocks, "norm2_w")
            .present_all(a.gate_w, n_blocks, "gate_w")
            .present_all(a.gate_b, n_blocks, "gate_b")
            .present_all(a.up_w, n_blocks, "up_w")
            .present_all(a.up_b, n_blocks, "up_b")
            .present_all(a.down_w, n_blocks, "down_w")
            .present_all(a.down_b, n_blocks, "down_b");
        // Needs no early return before it, unlike the Qwen checks: it is given sizes only and
        // reads no weight pointer. If a pointer was already missing, that message stays.
        check_glm_vision_dims(check, d, hidden->cols);
    };
    auto add_block = [&](GenericCall& call, VisionWeights& weights, ggml_tensor* x, const VisionRopeTensors& tables,
                         int b) {
        // Filled by position, so a swapped pair would still compile, as all members here are float
        // pointers.
        const GlmVisionWeights w{a.norm1_w[b], a.qkv_w[b], a.qkv_b[b],   a.q_norm_w[b], a.k_norm_w[b],
                                 a.proj_w[b],  a.proj_b[b], a.norm2_w[b], a.gate_w[b],   a.gate_b[b],
                                 a.up_w[b],    a.up_b[b],   a.down_w[b],  a.down_b[b]};
        return add_glm_vision_block(call.ctx(), weights, x, w, d, rope, tables.cos, tables.sin, eps, scale,
                                    clamp_limit);
    };
    return run_encoder(frame, hidden, n_blocks, rope, check_blocks, add_block);
}

// Shared by both Qwen entries. The 0 passed to guarded_entry is the same failure value that
// run_encoder returns for refused arguments, so callers test for a single value.
int qwen_encoder_entry(bool exact_gelu, const VXGgmlTensorView2DDesc* hidden, int n_blocks, float eps, float scale,
                       const VisionRope& rope, const QwenBlockArrays& a, const VisionAttnDims& attn,
                       const VisionMlpDims& mlp) {
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused vision encoder."}, 0, [&] {
        return fused_qwen35_vision_encoder_f32_impl(hidden, n_blocks, eps, scale, rope, a, attn, mlp, exact_gelu);
    });
}

}  // namespace

}  // namespace vxg

extern "C" {

// One parameter list gives both Qwen entries the same signature, so a caller can choose between
// them through one function pointer. VXG_QWEN_ENCODER_FORWARD uses these parameter names directly;
// renaming one means changing both macros.
#define VXG_QWEN_ENCODER_PARAMS                                                                                     \
    const VXGgmlTensorView2DDesc *hidden, int n_blocks, float eps, float scale, int rope_rows, int heads,           \
        int head_dim, int rope_half, const float *rope_cos, const float *rope_sin, const float *const *ln1_w,       \
        const float *const *ln1_b, const float *const *qkv_w, const float *const *qkv_b,                            \
        const float *const *proj_w, const float *const *proj_b, const float *const *ln2_w,                          \
        const float *const *ln2_b, const float *const *fc1_w, const float *const *fc1_b,                            \
        const float *const *fc2_w, const float *const *fc2_b, int ln_dim, int qkv_ne0, int qkv_ne1,                 \
        size_t qkv_bytes, int qkv_b_len, int proj_ne0, int proj_ne1, size_t proj_bytes, int proj_b_len,             \
        int fc1_ne0, int fc1_ne1, size_t fc1_bytes, int fc1_b_len, int fc2_ne0, int fc2_ne1, size_t fc2_bytes,      \
        int fc2_b_len

// Packs the flat C arguments into the internal structs by position. ln_dim goes into both the
// attention and the MLP sizes, so both layer norms of a block have the same width.
#define VXG_QWEN_ENCODER_FORWARD(exact_gelu)                                                                          \
    vxg::qwen_encoder_entry(                                                                                          \
        exact_gelu, hidden, n_blocks, eps, scale, vxg::VisionRope{rope_cos, rope_sin, rope_rows, heads, head_dim,    \
                                                                  rope_half},                                        \
        vxg::QwenBlockArrays{ln1_w, ln1_b, qkv_w, qkv_b, proj_w, proj_b, ln2_w, ln2_b, fc1_w, fc1_b, fc2_w, fc2_b},   \
        vxg::VisionAttnDims{ln_dim, qkv_ne0, qkv_ne1, qkv_bytes, qkv_b_len, proj_ne0, proj_ne1, proj_bytes,         \
                            proj_b_len},                                                                             \
        vxg::VisionMlpDims{ln_dim, fc1_ne0, fc1_ne1, fc1_bytes, fc1_b_len, fc2_ne0, fc2_ne1, fc2_bytes, fc2_b_len})

// false selects the approximate GELU in the MLP.
int VXGgml_Qwen35VisionEncoderF32(VXG_QWEN_ENCODER_PARAMS) { return VXG_QWEN_ENCODER_FORWARD(false); }

// Same path and same error prefix as the entry above, with the exact GELU.
int VXGgml_Qwen21VisionEncoderF32(VXG_QWEN_ENCODER_PARAMS) { return VXG_QWEN_ENCODER_FORWARD(true); }

int VXGgml_GlmVisionEncoderF32(const VXGgmlTensorView2DDesc* hidden, int n_blocks, float eps, float scale,
                               float clamp_limit, int rope_rows, int heads, int head_dim, int rope_half,
                               const float* rope_cos, const float* rope_sin, const float* const* norm1_w,
                               const float* const* qkv_w, const float* const* qkv_b, const float* const* q_norm_w,
                               const float* const* k_norm_w, const float* const* proj_w, const float* const* proj_b,
                               const float* const* norm2_w, const float* const* gate_w, const float* const* gate_b,
                               const float* const* up_w, const float* const* up_b, const float* const* down_w,
                               const float* const* down_b, int norm_dim, int qkv_ne0, int qkv_ne1, size_t qkv_bytes,
                               int proj_ne0, int proj_ne1, size_t proj_bytes, int mlp_dim, int ffn_dim,
                               size_t gate_up_bytes, size_t down_bytes) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "glm_vision_encoder: unknown error"}, 0, [&] {
        // The structs live inside the lambda and are passed on by reference, which is enough
        // because the graph is built, run and read back before the lambda returns.
        const VisionRope rope{rope_cos, rope_sin, rope_rows, heads, head_dim, rope_half};
        const GlmBlockArrays a{norm1_w, qkv_w, qkv_b,  q_norm_w, k_norm_w, proj_w, proj_b,
                               norm2_w, gate_w, gate_b, up_w,     up_b,     down_w, down_b};
        // gate_up_bytes is a single size that stands for both the gate and the up matrices, and no
        // bias lengths are passed, unlike in the Qwen entries.
        const GlmVisionDims d{norm_dim, qkv_ne0, qkv_ne1, qkv_bytes,     proj_ne0,  proj_ne1,
                              proj_bytes, mlp_dim, ffn_dim, gate_up_bytes, down_bytes};
        return fused_glm_vision_encoder_f32_impl(hidden, n_blocks, eps, scale, clamp_limit, rope, a, d);
    });
}

}  // extern "C"
