// Rotary position embedding on caller memory: fixed base, fully parameterised with
// optional frequency factors, and multi-section positions.
#include <functional>
#include <vector>

#include "graphops/norm_rope.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// Messages for the stages of run_rope, so a failure names the entry it came from. cont also covers
// the reshape of the input and the copy of the old result, node also covers the reshape back and
// the accumulating add.
struct RopeWords {
    const char* cont;
    const char* node;
    const char* copy;
};

// Everything a rotary entry does after its own checks. build gets the contiguous input
// (each row one token of one head when rows_as_tokens) and the position tensor; the
// positions are produced after the node is built, since the node decides their sign.
struct RopeRun {
    // Holds pointers only, so the descriptors and the factor vector must outlive the run_rope
    // call. position_count is the length of the position tensor: one per row for rope and rope_ex,
    // four per token for rope_mrope. A null factors means no frequency factors.
    const TensorView4DDesc* result;
    const TensorView4DDesc* src;
    int64_t position_count;
    bool accumulate;
    bool rows_as_tokens;  // reshape to [ne0, 1, rows, 1]
    const std::vector<float>* factors;
};

using RopeBuild = std::function<ggml_tensor*(ggml_context*, ggml_tensor* x, ggml_tensor* pos, ggml_tensor* factors)>;
using PositionFill = std::function<std::vector<int32_t>(ggml_tensor* node)>;

// Builds one graph that makes the input contiguous, rotates it, restores the result shape,
// optionally adds the old result and copies into the result view. It then allocates, uploads,
// computes and downloads. The caller must have begun the call and finished its own checks, since
// shapes are not compared again here.
int run_rope(const RopeRun& run, const RopeWords& w, const RopeBuild& build, const PositionFill& positions,
             GenericCall& call) {
    call.make_context(4u << 20, "Failed to create ggml context.");
    BoundOperand r, s;
    call.bind_group(false, member(*run.result, r), member(*run.src, s));
    ggml_context* ctx = call.ctx();
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, run.position_count);
    // ff stays null when there are no factors, so the test below treats a null ff as a failure
    // only if factors were asked for.
    ggml_tensor* ff = run.factors ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t(run.factors->size())) : nullptr;
    if (!all_bound({&r, &s}) || !pos || (run.factors && !ff)) entry_failure("Failed to allocate ggml tensors.");
    ggml_tensor* x = cont_or_fail(ctx, s.view(), w.cont);
    // The old result is an operand of the sum, and the sum feeds the final copy, so it is read
    // before that copy overwrites it.
    ggml_tensor* prev = run.accumulate ? cont_or_fail(ctx, r.view(), w.cont) : nullptr;
    // ggml takes one position for each index of the third dimension. Flattening a source of [64,
    // 8, 10, 1] to [64, 1, 80, 1] gives each of the 80 rows a position of its own, where the
    // original shape would have room for 10.
    if (run.rows_as_tokens) {
        x = node_or_fail(ggml_reshape_4d(ctx, x, run.src->ne0, 1, row_count(*run.src), 1), w.cont);
    }
    ggml_tensor* y = node_or_fail(build(ctx, x, pos, ff), w.node);
    // Undoes the flattening, for example from [64, 1, 80, 1] to [64, 8, 10, 1], so that the add
    // and the copy see matching shapes.
    y = node_or_fail(ggml_reshape_4d(ctx, y, run.result->ne0, run.result->ne1, run.result->ne2, run.result->ne3), w.node);
    if (prev) y = node_or_fail(ggml_add(ctx, y, prev), w.node);
    ggml_cgraph* graph = call.output_graph(y, r.view(), w.copy, "Failed to create ggml graph.");
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    // Uploads and position writes come after alloc_buffer, because the tensors have no storage
    // before it.
    call.upload(s);
    call.set_i32(pos, positions(y));
    if (ff) set_f32(ff, *run.factors);
    // With accumulate the graph reads the old result, so its contents have to be in place before
    // the compute. Without it no node reads them, and the call is given just the extent of the
    // result's logical data.
    if (run.accumulate) call.upload(r);
    else call.upload_written_span(r, logical_bytes(*run.result));
    call.compute(graph, "ggml backend graph execution failed.");
    // Copies the result back into the caller's memory over its full raw_bytes.
    finalize_compute_with_download(r.binding.base, run.result->data, size_t(run.result->raw_bytes));
    return succeed();
}

// Null descriptors have to be turned away here, before the shape and layout checks dereference
// them. A bad result is reported first, and src is then not looked at.
bool validate_pair(const TensorView4DDesc* result, const TensorView4DDesc* src) {
    return validate_desc_ptr(result, "result") && validate_desc_ptr(src, "src");
}

// Generates the positions itself: they count up from start_pos along the rows and start again
// after seq_len rows. The embedding is rotated over its whole width with a fixed base of 500000.
int rope(const TensorView4DDesc* result, const TensorView4DDesc* src, int32_t seq_len, int32_t start_pos,
         bool accumulate, bool backward) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_pair(result, src)) return 0;
    // seq_len is the divisor when positions are generated, so zero has to be refused.
    if (seq_len < 1) return fail("seqLen must be positive for ggml rope.");
    if (!same_shape(*result, *src)) return fail("Source tensor shape does not match result shape for ggml rope.");
    // The rotation works on pairs of values, which an odd width cannot be split into.
    if (src->ne0 % 2 != 0) return fail("ggml rope requires an even embedding dimension.");
    if (!all_standard({result, src})) return fail("Tensor layout is not supported by the ggml rope Metal path.");
    const int ne0 = src->ne0;
    // Written by build and read by positions, both through reference captures. It holds its final
    // value only once build has run, so run_rope must keep calling them in that order.
    bool negate = false;
    const RopeBuild build = [&](ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, ggml_tensor*) -> ggml_tensor* {
        if (!backward) return ggml_rope_ext(ctx, x, pos, nullptr, ne0, 0, 0, 500000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        // The backward node is tried first and used only if the backend supports it. A rejected
        // node stays in the context but is not reached from the graph's output, so it is never
        // computed.
        ggml_tensor* back = ggml_rope_ext_back(ctx, x, pos, nullptr, ne0, 0, 0, 500000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        if (back && backend_supports_op(back)) return back;
        // Rotating by the negated angle undoes the forward rotation.
        negate = true;
        return ggml_rope_ext(ctx, x, pos, nullptr, ne0, 0, 0, 500000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    const int64_t rows = row_count(*src);
    const PositionFill positions = [&](ggml_tensor*) {
        std::vector<int32_t> p(static_cast<size_t>(rows));
        for (int64_t j = 0; j < rows; ++j) {
            // The sum is formed in 64 bits, so start_pos near the int32 limit does not overflow
            // before the narrowing. With start_pos = 10 and seq_len = 4, row 6 gets 10 + 2 = 12,
            // or -12 when the fallback negates.
            const int64_t v = int64_t(start_pos) + j % seq_len;
            p[size_t(j)] = static_cast<int32_t>(negate ? -v : v);
        }
        return p;
    };
    return run_rope({result, src, rows, accumulate, true, nullptr},
                    {"Failed to create ggml contiguous rope inputs.", "Failed to create ggml rope node.",
                     "Failed to create ggml rope output copy node."},
                    build, positions, call);
}

// Takes the positions from the caller, one per row, along with the mode and the frequency
// settings. Unlike rope it has no separate backward node: the reverse direction is always the
// forward rotation at negated positions.
int rope_ex(const TensorView4DDesc* result, const TensorView4DDesc* src, const ContiguousTensorDesc* positions,
            int32_t rope_dim, int32_t mode, int32_t n_ctx_orig, const float (&f)[6], bool accumulate, bool backward,
            const float* factors, int32_t factor_count) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_pair(result, src) || !validate_desc_ptr(positions, "positions")) return 0;
    if (!same_shape(*result, *src)) return fail("Source tensor shape does not match result shape for ggml rope_ex.");
    if (!all_standard({result, src})) return fail("Tensor layout is not supported by the ggml rope_ex Metal path.");
    // The lower bound is needed besides the parity test, since 0 and -2 are even as well. A
    // rope_dim below ne0 is accepted, so a rotation over part of the embedding is possible.
    if (rope_dim < 1 || rope_dim % 2 != 0 || rope_dim > src->ne0)
        return fail("rope_dim must be positive, even, and within the source embedding dimension.");
    const int64_t rows = row_count(*src);
    // The input is flattened to one token per row, and ggml requires as many positions as there
    // are tokens.
    if (positions->count != rows) return fail("rope_ex expects one position per logical row.");
    // A null pointer or a count below 1 selects the plain rotation instead of an error;
    // VXGgml_RoPEExF32 relies on this by passing nullptr and 0.
    const bool use_factors = factors && factor_count >= 1;
    // One factor belongs to each rotated pair, so a rope_dim of 64 needs exactly 32.
    if (use_factors && factor_count != rope_dim / 2) return fail("rope_ex freq_factors length must equal rope_dim/2.");
    // Multi-section and vision modes need four positions per token (VXGgml_RoPEMRoPEF32).
    if (mode != GGML_ROPE_TYPE_NORMAL && mode != GGML_ROPE_TYPE_NEOX)
        return fail("rope_ex mode must be 0 (normal) or 2 (neox).");
    std::vector<int32_t> pos;
    if (!read_i32_values(pos, *positions, "positions")) return 0;
    if (backward) {
        // The negation works on the local copy, so the caller's positions keep their sign. It is
        // done in 64 bits because negating INT32_MIN in int32_t is undefined.
        for (int32_t& p : pos) p = static_cast<int32_t>(-int64_t(p));
    }
    // A named local, because RopeRun keeps a pointer to it that run_rope reads when it uploads the
    // factors.
    const std::vector<float> ff = use_factors ? std::vector<float>(factors, factors + factor_count) : std::vector<float>();
    const RopeBuild build = [&](ggml_context* ctx, ggml_tensor* x, ggml_tensor* p, ggml_tensor* c) {
        return ggml_rope_ext(ctx, x, p, c, rope_dim, mode, n_ctx_orig, f[0], f[1], f[2], f[3], f[4], f[5]);
    };
    return run_rope({result, src, rows, accumulate, true, use_factors ? &ff : nullptr},
                    {"Failed to create ggml contiguous rope_ex inputs.", "Failed to create ggml rope_ex node.",
                     "Failed to create ggml rope_ex output copy node."},
                    build, [&](ggml_tensor*) { return pos; }, call);
}

// Here each token has four positions, and the input keeps its shape, with the sequence in the
// third dimension. There is neither accumulation nor a backward direction.
int rope_mrope(const TensorView4DDesc* result, const TensorView4DDesc* src, const ContiguousTensorDesc* positions,
               int32_t rope_dim, int32_t mode, const int32_t (&sections)[4], const float (&f)[6], int32_t n_ctx_orig) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_pair(result, src) || !validate_desc_ptr(positions, "positions")) return 0;
    if (!same_shape(*result, *src)) return fail("Source tensor shape does not match result shape for ggml rope_mrope.");
    if (!all_standard({result, src})) return fail("Tensor layout is not supported by the ggml rope_mrope Metal path.");
    if (rope_dim < 1 || rope_dim % 2 != 0 || rope_dim > src->ne0)
        return fail("rope_dim must be positive, even, and within the source embedding dimension.");
    if (src->ne3 != 1) return fail("rope_mrope expects batch=1 input.");
    // A sequence of 10 tokens needs 40 positions. The product is formed in 64 bits so that a large
    // ne2 cannot overflow it.
    if (positions->count != 4 * int64_t(src->ne2)) return fail("rope_mrope positions length must be 4 * seqLen.");
    // ggml's kernel divides by the section total and asserts these modes and extents.
    if (mode != GGML_ROPE_TYPE_MROPE && mode != GGML_ROPE_TYPE_VISION && mode != GGML_ROPE_TYPE_IMROPE)
        return fail("rope_mrope mode must be 8 (mrope), 24 (vision) or 40 (imrope).");
    // In vision mode an embedding of 80 therefore needs a rope_dim of 40.
    if (mode == GGML_ROPE_TYPE_VISION && rope_dim * 2 != src->ne0)
        return fail("rope_mrope vision mode requires rope_dim == ne0/2.");
    // The fourth section does not count towards the positive one that is required: {0, 0, 0, 8} is
    // refused, while {16, 24, 24, 0} passes here and then needs an embedding of at least 64.
    if (sections[0] < 0 || sections[1] < 0 || sections[2] < 0 || sections[3] < 0 ||
        (sections[0] == 0 && sections[1] == 0 && sections[2] == 0))
        return fail("rope_mrope sections must be non-negative with one of the first three positive.");
    // ggml sums the sections in int and asserts the sum within the embedding dimension.
    if (int64_t(sections[0]) + sections[1] + sections[2] + sections[3] > src->ne0)
        return fail("rope_mrope sections must sum to at most the source embedding dimension.");
    std::vector<int32_t> pos;
    if (!read_i32_values(pos, *positions, "positions")) return 0;
    // ggml_rope_multi takes a non-const array, so it is handed a local copy of the const sections.
    int32_t sec[4] = {sections[0], sections[1], sections[2], sections[3]};
    const RopeBuild build = [&](ggml_context* ctx, ggml_tensor* x, ggml_tensor* p, ggml_tensor*) {
        return ggml_rope_multi(ctx, x, p, nullptr, rope_dim, sec, mode, n_ctx_orig, f[0], f[1], f[2], f[3], f[4], f[5]);
    };
    return run_rope({result, src, positions->count, false, false, nullptr},
                    {"Failed to make ggml rope_mrope source contiguous.", "Failed to create ggml rope_multi node.",
                     "Failed to create ggml rope_mrope output copy node."},
                    build, [&](ggml_tensor*) { return pos; }, call);
}

}  // namespace

}  // namespace vxg

extern "C" {

// The integer flags count as set for any nonzero value, so negative ones enable the option too.
int VXGgml_RoPEF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src, int32_t seq_len,
                   int32_t start_pos, int32_t accumulate, int32_t backward) {
    return vxg::ggml_entry("rope", [&] { return vxg::rope(result, src, seq_len, start_pos, accumulate != 0, backward != 0); });
}

int VXGgml_RoPEExF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                     const VXGgmlContiguousTensorDesc* positions, int32_t rope_dim, int32_t mode, int32_t n_ctx_orig,
                     float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                     float beta_slow, int32_t accumulate, int32_t backward) {
    // The order of f is a contract with rope_ex, which passes f[0] to f[5] by index as the last
    // six arguments of ggml_rope_ext. Reordering it would still compile and would change the
    // rotation.
    const float f[6] = {freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow};
    return vxg::ggml_entry("rope_ex", [&] {
        return vxg::rope_ex(result, src, positions, rope_dim, mode, n_ctx_orig, f, accumulate != 0, backward != 0,
                            nullptr, 0);
    });
}

// Differs from VXGgml_RoPEExF32 in the factors and the entry label. Without usable factors both
// take the same path through rope_ex.
int VXGgml_RoPEExFreqFactorsF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                                const VXGgmlContiguousTensorDesc* positions, int32_t rope_dim, int32_t mode,
                                int32_t n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                float attn_factor, float beta_fast, float beta_slow, int32_t accumulate,
                                int32_t backward, const float* freq_factors, int32_t freq_factor_count) {
    const float f[6] = {freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow};
    return vxg::ggml_entry("rope_ex_ff", [&] {
        return vxg::rope_ex(result, src, positions, rope_dim, mode, n_ctx_orig, f, accumulate != 0, backward != 0,
                            freq_factors, freq_factor_count);
    });
}

// section3 and n_ctx_orig stand at the end of the parameter list, apart from the other sections,
// so callers that pass arguments by position must keep to this order. The four sections are put
// back together below.
int VXGgml_RoPEMRoPEF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                        const VXGgmlContiguousTensorDesc* positions, int32_t rope_dim, int32_t mode, int32_t section0,
                        int32_t section1, int32_t section2, float freq_base, float freq_scale, float ext_factor,
                        float attn_factor, float beta_fast, float beta_slow, int32_t section3, int32_t n_ctx_orig) {
    const float f[6] = {freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow};
    const int32_t sections[4] = {section0, section1, section2, section3};
    return vxg::ggml_entry("rope_mrope", [&] {
        return vxg::rope_mrope(result, src, positions, rope_dim, mode, sections, f, n_ctx_orig);
    });
}

}  // extern "C"
