#pragma once
// Steps shared by the generic elementwise, normalisation, soft-max and training entry
// points: the barrier in their wording, the zero-copy group, shape and layout checks, and
// the one-graph run from bound operands to the downloaded result.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "runtime/core/entry.h"
#include "runtime/ops/generic_entry.h"

namespace vxg {

// guarded_entry with "Unknown ggml <name> failure." for exceptions without text.
template <class F>
int ggml_entry(const char* name, F&& body) noexcept {
    return guarded_entry(EntryName{UnknownErrorForm::kGgmlFailure, name}, 0, body);
}

bool same_shape(const TensorView4DDesc& a, const TensorView4DDesc& b);
// Each dimension of big a multiple of small's.
bool can_repeat(const TensorView4DDesc& small, const TensorView4DDesc& big);
bool all_standard(std::initializer_list<const TensorView4DDesc*> views);

// ne1 * ne2 * ne3.
int64_t row_count(const TensorView4DDesc& d);

// A row-major 2-D record seen as the 4-D view [cols, rows, 1, 1] (unit column stride).
TensorView4DDesc as_view_4d(const TensorView2DDesc& d);

// Whether every op is bound (storage and view).
bool all_bound(std::initializer_list<const BoundOperand*> ops);

// The tail of a one-graph entry: copy value into the result view, allocate, upload the
// inputs (and the result's span when it is read or wider than its logical bytes), run
// after_alloc for the call's own small tensors, compute and finish.
struct OneGraphWords {
    const char* copy;
    const char* graph = "Failed to create ggml graph.";
    const char* buffer = "Failed to allocate ggml backend buffer.";
    const char* compute = "ggml backend graph execution failed.";
};

int finish_one_graph(GenericCall& call, ggml_tensor* value, const BoundOperand& result, int64_t result_logical,
                     bool result_read, std::initializer_list<const BoundOperand*> inputs, void* host,
                     const OneGraphWords& words, const std::function<void()>& after_alloc = {});

// For members with several outputs that never defer them: waits for pending work,
// synchronises under the error-count check and, unless the group is zero-copy,
// downloads each (operand, caller memory) pair; then clears the last error.
int download_outputs(GenericCall& call, bool zero_copy, std::initializer_list<std::pair<const BoundOperand*, void*>> outputs,
                     const char* compute_message);

// Writes values into a small tensor of the call after allocation.
void set_f32(ggml_tensor* t, const std::vector<float>& values);

// ggml_cont that fails the call with message on a null node.
ggml_tensor* cont_or_fail(ggml_context* ctx, ggml_tensor* t, const char* message);
// Fails the call with message when t is null; returns t.
ggml_tensor* node_or_fail(ggml_tensor* t, const char* message);
// Runs a code builder; a null node fails the call with the builder's sentence (an
// unknown code) if it stored one, else with message.
ggml_tensor* built_or_fail(const std::function<ggml_tensor*()>& build, const char* message);

// The members over (result, src) with one contiguous input: validate both, check the
// shape and the layouts, cont the src view, build the node from it and copy it out.
struct SingleInputWords {
    const char* shape;
    const char* layout;
    uint64_t context_bytes;
    const char* cont;
    const char* node;
    const char* copy;
};
using SingleInputBuild = std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>;
using ShapeCheck = bool (*)(const TensorView4DDesc& result, const TensorView4DDesc& src);
int single_input_entry(const TensorView4DDesc* result, const TensorView4DDesc* src, ShapeCheck shape_ok,
                       const SingleInputWords& words, const SingleInputBuild& build);

// result [1, ne1, ne2, ne3] of src.
bool reduced_shape(const TensorView4DDesc& result, const TensorView4DDesc& src);

}  // namespace vxg
