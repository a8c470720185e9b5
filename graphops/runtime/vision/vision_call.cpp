/*
 * Carries a vision entry's hidden matrix through its graph: the matrix is bound as a tensor view,
 * the computed value is copied back into that view, and the finished graph is run and its result
 * handed to the caller's memory. The functions are used in that order, with tensor allocation and
 * uploads done by the entry between building and computing. The shape checks come before all of
 * this; they are chained and keep one message, so an entry tests ok() once at the end.
 */
#include "runtime/vision/vision_call.h"

#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize.h"
#include "runtime/core/entry.h"

namespace vxg {

BoundOperand bind_vision_hidden(GenericCall& call, const TensorView2DDesc& hidden, const char* message) {
    BoundOperand op;
    if (!can_map_standard_view(hidden)) entry_failure(message);
    if (!call.wrap(hidden, op)) call.bind(hidden, op);
    if (!op) entry_failure(message);
    return op;
}

ggml_cgraph* vision_output_graph(GenericCall& call, ggml_tensor* value, const BoundOperand& hidden, size_t nodes,
                                 const char* copy_message, const char* graph_message) {
    // A null value skips ggml_cpy and fails with the same message as a failed copy. The copy node
    // depends on value, so expanding it below pulls in the whole chain that produced it.
    ggml_tensor* out = value ? ggml_cpy(call.ctx(), value, hidden.view()) : nullptr;
    if (!out) entry_failure(copy_message);
    // Marked as output so that ggml's graph allocator does not reuse its memory.
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(call.ctx(), nodes, false);
    if (!graph) entry_failure(graph_message);
    ggml_build_forward_expand(graph, out);
    return graph;
}

int compute_vision_graph(GenericCall& call, ggml_cgraph* graph, const BoundOperand& hidden,
                         const TensorView2DDesc& desc, const char* message) {
    // A ggml error logged meanwhile marks the backend as failed; only the status fails the call.
    if (graph_compute_checked(call.backend(), graph) != GGML_STATUS_SUCCESS) entry_failure(message);
    finalize_compute(hidden.zero_copy, hidden.binding.base, desc.data, size_t(hidden.binding.bytes));
    return succeed();
}

void VisionShapeCheck::note(const std::string& what) {
    // Later problems are dropped, so the order of the chained checks decides which one the caller
    // reads.
    if (problem_.empty()) problem_ = std::string(prefix_) + what;
}

VisionShapeCheck& VisionShapeCheck::equal(int64_t got, int64_t want, const char* name) {
    if (got != want)
        note("shape mismatch: " + std::string(name) + " is " + std::to_string(got) + ", expected " +
             std::to_string(want) + ".");
    return *this;
}

VisionShapeCheck& VisionShapeCheck::positive(int64_t got, const char* name) {
    if (got < 1) note("shape mismatch: " + std::string(name) + " is " + std::to_string(got) + ", expected at least 1.");
    return *this;
}

VisionShapeCheck& VisionShapeCheck::at_most(int64_t got, int64_t limit, const char* name) {
    if (got > limit)
        note("shape mismatch: " + std::string(name) + " is " + std::to_string(got) + ", expected at most " +
             std::to_string(limit) + ".");
    return *this;
}

VisionShapeCheck& VisionShapeCheck::present(const void* p, const char* name) {
    if (!p) note("null pointer: " + std::string(name) + ".");
    return *this;
}

VisionShapeCheck& VisionShapeCheck::present_all(const float* const* array, int n, const char* name) {
    // A null array is reported by its plain name, and the loop that would read it is skipped.
    if (!array) return present(array, name);
    for (int i = 0; i < n; ++i)
        if (!array[i]) note("null pointer: " + std::string(name) + "[" + std::to_string(i) + "].");
    return *this;
}

VisionShapeCheck& VisionShapeCheck::holds(uint64_t bytes, int64_t ne0, int64_t ne1, const char* name) {
    // Sizes below 1 count as 0, so a negative one cannot wrap into a huge unsigned need. For 32 x
    // 96 floats the need is 32 * 96 * 4 = 12288 bytes.
    const uint64_t need = uint64_t(ne0 > 0 ? ne0 : 0) * uint64_t(ne1 > 0 ? ne1 : 0) * 4;
    if (bytes < need)
        note("shape mismatch: " + std::string(name) + " is " + std::to_string(bytes) + ", expected at least " +
             std::to_string(need) + ".");
    return *this;
}

void check_vision_rope(VisionShapeCheck& check, const VisionRope& rope, int64_t rows, int64_t cols) {
    // With 2 heads of 16, cols must be 32 and rope_half may be at most 8. Products are widened to
    // 64 bits before multiplying, so large int arguments do not overflow.
    check.present(rope.cos, "rope_cos")
        .present(rope.sin, "rope_sin")
        .equal(rope.rope_rows, rows, "rope_rows")
        .positive(rope.heads, "heads")
        .positive(rope.head_dim, "head_dim")
        .equal(int64_t(rope.heads) * rope.head_dim, cols, "heads * head_dim")
        .positive(rope.rope_half, "rope_half")
        .at_most(2 * int64_t(rope.rope_half), rope.head_dim, "2 * rope_half");
}

}  // namespace vxg
