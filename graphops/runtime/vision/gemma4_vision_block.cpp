// One Gemma 4 vision block: 2-D rotary positions, clamped projections, sandwich norms.
#include <chrono>
#include <cstdio>

#include "graphops/vision.h"
#include "runtime/core/backend.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/vision/vision_blocks.h"
#include "runtime/vision/vision_call.h"
#include "runtime/vision/vision_rope_2d.h"
#include "runtime/vision/vision_weights.h"

namespace vxg {

namespace {

constexpr uint64_t kContextBytes = 16ull << 20;
constexpr size_t kGraphNodes = 8192;
// A range reaching this far on both sides counts as no clamp.
constexpr float kUnboundedClamp = 3.0e38f;
constexpr const char* kTensorMessage = "fused_gemma4_vision_block: tensor alloc failed.";

using Clock = std::chrono::steady_clock;

// The setting is read once per process, so changing the variable after the first call has no
// effect.
bool profiling() {
    static const bool on = env_switch_default_off("VX_VISION_PROF");
    return on;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A weight matrix in ggml order: ne0 is the input width and ne1 the output width. bytes is the
// size stated by the caller, which check_projection compares with the two dimensions.
struct Projection {
    const float* w;
    int ne0;
    int ne1;
    uint64_t bytes;
};

// Borrowed pointers and sizes for one call. The entry point fills this by position, so the member
// order must match its initializer list. clamps holds 28 floats, four for each of seven
// projections, and pos_x and pos_y hold one entry per row.
struct Gemma4VisionArgs {
    const TensorView2DDesc* hidden;
    float eps;
    const float* ln1_w;
    Projection q, k, v;
    const float* q_norm_w;
    const float* k_norm_w;
    const float* post_attn_norm_w;
    Projection o;
    const int* pos_x;
    const int* pos_y;
    float rope_theta;
    const float* pre_ffn_norm_w;
    Projection gate, up, down;
    const float* post_ffn_norm_w;
    const float* clamps;
    int heads;
    int head_dim;
};

void check_projection(VisionShapeCheck& check, const Projection& p, int64_t ne0, int64_t ne1, const char* w,
                      const char* n0, const char* n1, const char* bytes) {
    check.present(p.w, w).equal(p.ne0, ne0, n0).equal(p.ne1, ne1, n1).holds(p.bytes, p.ne0, p.ne1, bytes);
}

// Ties the shapes together: q, k and v map cols to heads * head_dim, and o maps back. The
// feed-forward width is free, so gate_ne1 only has to be positive, and up and down must then agree
// with it.
void check_args(VisionShapeCheck& check, const Gemma4VisionArgs& a) {
    // The product is taken in 64 bits, so large int arguments cannot overflow it before the
    // comparison.
    const int64_t cols = a.hidden->cols, width = int64_t(a.heads) * a.head_dim;
    check.positive(a.heads, "heads").positive(a.head_dim, "head_dim");
    check.present(a.ln1_w, "ln1_w")
        .present(a.q_norm_w, "q_norm_w")
        .present(a.k_norm_w, "k_norm_w")
        .present(a.post_attn_norm_w, "post_attn_norm_w")
        .present(a.pre_ffn_norm_w, "pre_ffn_norm_w")
        .present(a.post_ffn_norm_w, "post_ffn_norm_w")
        .present(a.pos_x, "pos_x")
        .present(a.pos_y, "pos_y")
        .present(a.clamps, "clamps");
    check_projection(check, a.q, cols, width, "q_w", "q_ne0", "q_ne1", "q_bytes");
    check_projection(check, a.k, cols, width, "k_w", "k_ne0", "k_ne1", "k_bytes");
    check_projection(check, a.v, cols, width, "v_w", "v_ne0", "v_ne1", "v_bytes");
    check_projection(check, a.o, width, cols, "o_w", "o_ne0", "o_ne1", "o_bytes");
    check.positive(a.gate.ne1, "gate_ne1");
    check_projection(check, a.gate, cols, a.gate.ne1, "gate_w", "gate_ne0", "gate_ne1", "gate_bytes");
    check_projection(check, a.up, cols, a.gate.ne1, "up_w", "up_ne0", "up_ne1", "up_bytes");
    check_projection(check, a.down, a.gate.ne1, cols, "down_w", "down_ne0", "down_ne1", "down_bytes");
}

// A (min, max) range of the clamp record; the widest range means none.
ggml_tensor* clamp_range(ggml_context* ctx, ggml_tensor* t, const float* range) {
    // Both ends must be unbounded to skip the node. A range with one finite end, such as (-3.0e38,
    // 0.05), still gets a clamp.
    if (range[0] <= -kUnboundedClamp && range[1] >= kUnboundedClamp) return t;
    return ggml_clamp(ctx, t, range[0], range[1]);
}

// Projection slot: 0 q, 1 k, 2 v, 3 o, 4 gate, 5 up, 6 down.
ggml_tensor* clamped_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* in, const float* clamps, int slot) {
    // Each slot holds input min, input max, output min, output max. Slot 4 starts at clamps[16],
    // so 16 and 17 bound the input of the gate projection and 18 and 19 its output.
    const float* c = clamps + 4 * slot;
    return clamp_range(ctx, ggml_mul_mat(ctx, w, clamp_range(ctx, in, c)), c + 2);
}

// Validates the arguments, binds the tensors, builds the graph, allocates it, uploads the data and
// computes, in that order. The result replaces the contents of hidden. A refused argument or an
// unsupported operation returns before anything is allocated for the graph or uploaded.
int fused_gemma4_vision_block_f32_impl(const Gemma4VisionArgs& a) {
    // Each axis rotates half of the head, and rotation works on pairs of values. A head of 6 would
    // give each axis 3 values, which cannot be paired.
    if (a.head_dim % 4 != 0)
        return fail("fused_gemma4_vision_block: head_dim must be a multiple of 4 for the 2D rope.");
    const bool prof = profiling();
    const Clock::time_point start = Clock::now();

    GenericCall call;
    if (!call.begin()) return 0;
    // Has to pass before check_args, which reads the column count through this pointer.
    if (!validate_desc_ptr(a.hidden, "hidden")) return 0;
    VisionShapeCheck check("fused_gemma4_vision_block: ");
    check_args(check, a);
    if (!check.ok()) return fail(check.message());
    const int64_t rows = a.hidden->rows, cols = a.hidden->cols, hd = a.head_dim, heads = a.heads;

    CachePinScope pins;
    call.make_context(kContextBytes, "fused_gemma4_vision_block: context init failed.");
    ggml_context* ctx = call.ctx();
    const BoundOperand hidden = bind_vision_hidden(call, *a.hidden, kTensorMessage);
    VisionWeights weights(call, kTensorMessage);
    auto weight = [&](const Projection& p) { return weights.zero_copy(p.w, p.ne0, p.ne1); };
    auto vec = [&](const float* w, int64_t n) { return weights.zero_copy(w, n, 1); };
    ggml_tensor* q_w = weight(a.q);
    ggml_tensor* k_w = weight(a.k);
    ggml_tensor* v_w = weight(a.v);
    ggml_tensor* o_w = weight(a.o);
    ggml_tensor* gate_w = weight(a.gate);
    ggml_tensor* up_w = weight(a.up);
    ggml_tensor* down_w = weight(a.down);
    ggml_tensor* ln1 = vec(a.ln1_w, cols);
    ggml_tensor* q_norm = vec(a.q_norm_w, hd);
    ggml_tensor* k_norm = vec(a.k_norm_w, hd);
    ggml_tensor* post_attn = vec(a.post_attn_norm_w, cols);
    ggml_tensor* pre_ffn = vec(a.pre_ffn_norm_w, cols);
    ggml_tensor* post_ffn = vec(a.post_ffn_norm_w, cols);
    ggml_tensor* pos_x = weights.input(GGML_TYPE_I32, a.pos_x, rows);
    ggml_tensor* pos_y = weights.input(GGML_TYPE_I32, a.pos_y, rows);

    // Makes a contiguous copy of the input, whose rows may be padded. It also serves as the
    // residual of the attention half.
    ggml_tensor* x = ggml_cont(ctx, hidden.view());
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, a.eps), ln1);
    // Folds heads and rows together so that the norm runs over each head separately: with 2 heads
    // of 8 and 6 rows, a 16 x 6 tensor becomes 8 x 12. A null norm_w leaves out the learned scale.
    auto normed = [&](ggml_tensor* t, ggml_tensor* norm_w) {
        t = ggml_rms_norm(ctx, ggml_reshape_2d(ctx, t, hd, heads * rows), a.eps);
        return norm_w ? ggml_mul(ctx, t, norm_w) : t;
    };
    ggml_tensor* q = normed(clamped_product(ctx, q_w, h, a.clamps, 0), q_norm);
    ggml_tensor* k = normed(clamped_product(ctx, k_w, h, a.clamps, 1), k_norm);
    // Values are normalized like queries and keys but have no learned scale, and they are not
    // rotated.
    ggml_tensor* v = normed(clamped_product(ctx, v_w, h, a.clamps, 2), nullptr);
    q = vision_rope_2d(ctx, ggml_reshape_3d(ctx, q, hd, heads, rows), pos_x, pos_y, a.rope_theta);
    k = vision_rope_2d(ctx, ggml_reshape_3d(ctx, k, hd, heads, rows), pos_x, pos_y, a.rope_theta);
    // Asked while the graph is still being built, so an unsupported rope ends in a clear error
    // instead of a failed compute.
    if (!backend_supports_op(q) || !backend_supports_op(k))
        return fail("fused_gemma4_vision_block: rope(NEOX, offset) unsupported for this backend.");
    v = ggml_reshape_3d(ctx, v, hd, heads, rows);
    // The permutes turn q and k from head_dim, heads, rows into head_dim, rows, heads, while v
    // goes in unpermuted. The scale of 1.0 means the scores are not divided by the root of
    // head_dim; the norms above already set the size of q and k.
    ggml_tensor* o = build_vision_attention(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3), v,
                                            rows, heads, hd, 1.0f, true);
    if (!backend_supports_op(o))
        return fail("fused_gemma4_vision_block: flash_attn unsupported for this head_dim/backend.");
    // The reshape needs contiguous memory, so the attention result is copied first.
    o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), cols, rows);
    ggml_tensor* attn = clamped_product(ctx, o_w, o, a.clamps, 3);
    // The second norm acts on the attention output before the residual is added, so x itself
    // passes through unscaled. The feed-forward half below does the same with r.
    ggml_tensor* r = ggml_add(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, attn, a.eps), post_attn), x);

    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, r, a.eps), pre_ffn);
    ggml_tensor* gate = clamped_product(ctx, gate_w, f, a.clamps, 4);
    ggml_tensor* up = clamped_product(ctx, up_w, f, a.clamps, 5);
    // The output clamp of the gate projection has been applied by now, so it limits the value
    // going into the GELU, not the one coming out.
    ggml_tensor* d = clamped_product(ctx, down_w, ggml_mul(ctx, ggml_gelu(ctx, gate), up), a.clamps, 6);
    ggml_tensor* out = ggml_add(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, d, a.eps), post_ffn), r);
    ggml_cgraph* graph = vision_output_graph(call, out, hidden, kGraphNodes,
                                             "fused_gemma4_vision_block: output cpy failed.",
                                             "fused_gemma4_vision_block: graph failed.");

    bool own_buffer = false;
    // If the reusable allocator does not take the graph, the call allocates a buffer of its own.
    // The flag records this for the barrier at the end.
    if (!alloc_graph_reuse_gallocr(graph)) {
        call.alloc_buffer("fused_gemma4_vision_block: buffer alloc failed.");
        own_buffer = true;
    }
    const Clock::time_point allocated = Clock::now();
    host_read_barrier();
    // Data can go in only now, because the graph's tensors get their memory from the allocation
    // above.
    call.upload(hidden);
    weights.upload();
    const size_t uploaded = weights.upload_bytes();
    const Clock::time_point uploaded_at = Clock::now();
    // Waits for pending uploads so that they are not charged to compute. The wait falls after
    // uploaded_at and before compute_start, so it shows up in the total but in neither of the two
    // parts.
    if (prof) synchronize_checked(call.backend());
    const Clock::time_point compute_start = Clock::now();
    const int result = compute_vision_graph(call, graph, hidden, *a.hidden, "fused_gemma4_vision_block: compute failed.");
    if (prof) {
        synchronize_checked(call.backend());
        const Clock::time_point end = Clock::now();
        const double upload_ms = ms_between(allocated, uploaded_at);
        // MB here is 1048576 bytes while GB/s uses 1e9: 100,000,000 bytes in 10 ms print as 95.37
        // MB and 10.0 GB/s.
        std::fprintf(stderr,
                     "[vision-prof] N=%d D=%d ff=%d nodes=%d build+alloc=%.2fms upload=%.2fms (%.2f MB, %.1f GB/s) "
                     "compute=%.2fms total=%.2fms\n",
                     int(rows), int(cols), a.gate.ne1, ggml_graph_n_nodes(graph), ms_between(start, allocated),
                     upload_ms, double(uploaded) / 1048576.0, double(uploaded) / 1e9 / (upload_ms / 1000.0),
                     ms_between(compute_start, end), ms_between(start, end));
    }
    // A download from the call's own buffer may still be in flight.
    if (own_buffer) host_read_barrier();
    return result;
}

}  // namespace

}  // namespace vxg

// Returns 1 on success and 0 on failure, with the reason in the last error. The unnamed int before
// heads is ignored. The clamp and position arrays carry no length, so the caller must supply 28
// floats and one position per row in each array.
extern "C" int VXGgml_FusedGemma4VisionBlockF32(
    const VXGgmlTensorView2DDesc* hidden, float eps, const float* ln1_w, const float* q_w, int q_ne0, int q_ne1,
    size_t q_bytes, const float* k_w, int k_ne0, int k_ne1, size_t k_bytes, const float* v_w, int v_ne0, int v_ne1,
    size_t v_bytes, const float* q_norm_w, const float* k_norm_w, const float* post_attn_norm_w, const float* o_w,
    int o_ne0, int o_ne1, size_t o_bytes, const int* pos_x, const int* pos_y, float rope_theta,
    const float* pre_ffn_norm_w, const float* gate_w, int gate_ne0, int gate_ne1, size_t gate_bytes,
    const float* up_w, int up_ne0, int up_ne1, size_t up_bytes, const float* down_w, int down_ne0, int down_ne1,
    size_t down_bytes, const float* post_ffn_norm_w, const float* clamps, int /*unused*/, int heads, int head_dim) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused gemma4 vision block."}, 0, [&] {
        const Gemma4VisionArgs a{hidden,
                                 eps,
                                 ln1_w,
                                 {q_w, q_ne0, q_ne1, q_bytes},
                                 {k_w, k_ne0, k_ne1, k_bytes},
                                 {v_w, v_ne0, v_ne1, v_bytes},
                                 q_norm_w,
                                 k_norm_w,
                                 post_attn_norm_w,
                                 {o_w, o_ne0, o_ne1, o_bytes},
                                 pos_x,
                                 pos_y,
                                 rope_theta,
                                 pre_ffn_norm_w,
                                 {gate_w, gate_ne0, gate_ne1, gate_bytes},
                                 {up_w, up_ne0, up_ne1, up_bytes},
                                 {down_w, down_ne0, down_ne1, down_bytes},
                                 post_ffn_norm_w,
                                 clamps,
                                 heads,
                                 head_dim};
        return fused_gemma4_vision_block_f32_impl(a);
    });
}
