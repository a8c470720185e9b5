// Copy, unary, binary, fused activation-multiply and scalar operations on caller memory.
#include "graphops/elementwise.h"
#include "runtime/ops/op_codes.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// Unit for the context sizes below, which hold tensor and graph records rather than the caller's
// data.
constexpr uint64_t kMiB = 1u << 20;

// Passes no node builder, since a copy has no operation between its input and the result.
int copy(const TensorView4DDesc* result, const TensorView4DDesc* src) {
    return single_input_entry(result, src, same_shape,
                              {"Source tensor shape does not match result shape for ggml copy.",
                               "Tensor layout is not supported by the ggml copy Metal path.", kMiB,
                               "Failed to create ggml contiguous copy input.", "", "Failed to create ggml copy node."},
                              nullptr);
}

// Shares the single-input path with copy and adds only the builder. The code is cast without a
// check here, so judging it is left to make_unary_tensor.
int unary(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* src) {
    return single_input_entry(result, src, same_shape,
                              {"Source tensor shape does not match result shape for unary ggml op.",
                               "Tensor layout is not supported by the unary ggml Metal path.", kMiB,
                               "Failed to create ggml contiguous unary input.", "Failed to create ggml unary node.",
                               "Failed to create ggml unary output copy node."},
                              [code](ggml_context* ctx, ggml_tensor* x) {
                                  return make_unary_tensor(ctx, UnaryOpCode(code), x);
                              });
}

// The result always has the shape of lhs, and only rhs may be broadcast. An rhs with one row fits
// an lhs with many rows of the same width, but the two cannot be swapped to get the reverse.
int binary_tensor(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* lhs,
                  const TensorView4DDesc* rhs) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(lhs, "lhs") || !validate_desc_ptr(rhs, "rhs"))
        return 0;
    if (!same_shape(*result, *lhs)) return fail("Result tensor shape does not match lhs tensor shape.");
    // The argument order carries the direction: rhs is the one repeated to fill lhs.
    if (!can_repeat(*rhs, *lhs)) return fail("rhs tensor shape cannot be broadcast to lhs for ggml binary op.");
    if (!all_standard({result, lhs, rhs})) return fail("Tensor layout is not supported by the binary ggml Metal path.");
    call.make_context(2 * kMiB, "Failed to create ggml context.");
    BoundOperand r, a, b;
    call.bind_group(true, member(*result, r), member(*lhs, a), member(*rhs, b));
    if (!all_bound({&r, &a, &b})) entry_failure("Failed to allocate ggml tensor views.");
    // The views go to the builder as they are, without the packed copies that the scalar and split
    // forms make first.
    ggml_tensor* y = built_or_fail(
        [&] { return make_binary_tensor(call.ctx(), BinaryTensorOpCode(code), a.view(), b.view()); },
        "Failed to create ggml binary node.");
    return finish_one_graph(call, y, r, logical_bytes(*result), false, {&a, &b}, result->data,
                            {"Failed to create ggml binary output copy node."});
}

// Applies an activation and a multiplication in one node. Unlike the binary form it does not
// broadcast: both operands must match the result's shape.
int fused_act_mul(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* a,
                  const TensorView4DDesc* b) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(a, "a") || !validate_desc_ptr(b, "b")) return 0;
    if (!same_shape(*result, *a) || !same_shape(*result, *b))
        return fail("All tensor shapes must match for fused activation-multiply op.");
    if (!all_standard({result, a, b}))
        return fail("Tensor layout is not supported by the fused activation-multiply ggml path.");
    call.make_context(2 * kMiB, "Failed to create ggml context.");
    BoundOperand r, x, y;
    call.bind_group(true, member(*result, r), member(*a, x), member(*b, y));
    if (!all_bound({&r, &x, &y})) entry_failure("Failed to allocate ggml tensor views for fused op.");
    ggml_tensor* out = built_or_fail(
        [&] { return make_fused_act_mul_tensor(call.ctx(), FusedActMulOpCode(code), x.view(), y.view()); },
        "Failed to create ggml fused activation-multiply node.");
    return finish_one_graph(call, out, r, logical_bytes(*result), false, {&x, &y}, result->data,
                            {"Failed to create ggml fused output copy node."});
}

// Same operation as fused_act_mul, but both operands sit side by side in one matrix: the first
// half_dim columns of each row are the gate, the rest the up part. With half_dim = 3, a row of 6
// gives columns 0 to 2 and 3 to 5.
int fused_act_mul_split(int32_t code, const TensorView2DDesc* result, const TensorView2DDesc* gate_up,
                        int32_t half_dim) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(gate_up, "gate_up")) return 0;
    // Checked before the shape test, which relies on a positive width.
    if (half_dim < 1) return fail("fused_act_mul_split: half_dim must be positive.");
    if (result->col_stride != 1 || gate_up->col_stride != 1)
        return fail("fused_act_mul_split: tensors must be row-major (stride1 == 1).");
    // The doubling is done in 64 bits: a half_dim of 1073741824 would overflow a 32-bit product.
    if (result->rows != gate_up->rows || result->cols != half_dim || int64_t(gate_up->cols) != 2 * int64_t(half_dim))
        return fail("fused_act_mul_split: shape mismatch.");
    // A stride shorter than the row would make neighbouring rows overlap.
    if (gate_up->row_stride < gate_up->cols) return fail("fused_act_mul_split: gate_up row stride must be >= dim1.");

    // Raised to four dimensions so that the 2D matrices can use the same binding helpers as the
    // other operations.
    const TensorView4DDesc r4 = as_view_4d(*result), g4 = as_view_4d(*gate_up);
    call.make_context(kMiB, "Failed to create ggml context.");
    BoundOperand r, g;
    call.bind_group(true, member(r4, r), member(g4, g));
    if (!all_bound({&r, &g})) entry_failure("Failed to allocate ggml tensors for fused_act_mul_split.");
    ggml_context* ctx = call.ctx();
    // Both halves keep the full row stride of the source, including any padding, so moving to the
    // next row also steps over the other half.
    const size_t row_bytes = size_t(g4.nb1);
    ggml_tensor* gate = ggml_view_2d(ctx, g.view(), half_dim, gate_up->rows, row_bytes, 0);
    // The offset is in bytes, four per float: for half_dim = 3 the up part starts at byte 12 of
    // each row.
    ggml_tensor* up = ggml_view_2d(ctx, g.view(), half_dim, gate_up->rows, row_bytes, size_t(half_dim) * 4);
    if (!gate || !up) entry_failure("Failed to create gate/up views for fused_act_mul_split.");
    const char* cont_message = "Failed to create gate/up cont nodes for fused_act_mul_split.";
    // Within each half, consecutive rows are separated by the other half, so both are packed
    // before they reach the fused builder.
    gate = cont_or_fail(ctx, gate, cont_message);
    up = cont_or_fail(ctx, up, cont_message);
    ggml_tensor* out = built_or_fail([&] { return make_fused_act_mul_tensor(ctx, FusedActMulOpCode(code), gate, up); },
                                     "Failed to create ggml fused_act_mul_split node.");
    return finish_one_graph(call, out, r, logical_bytes(r4), false, {&g}, result->data,
                            {"Failed to create ggml fused_act_mul_split output copy node.",
                             "Failed to create ggml graph for fused_act_mul_split.",
                             "Failed to allocate ggml backend buffer for fused_act_mul_split.",
                             "ggml backend graph execution failed for fused_act_mul_split."});
}

// Builds the node for one scalar operation. Multiplication carries the scalar inside the node; the
// others read it from the one-element tensor s, which must be filled before the graph runs.
ggml_tensor* scalar_node(ggml_context* ctx, ScalarOpCode code, ggml_tensor* x, ggml_tensor* s, float scalar) {
    if (code == ScalarOpCode::kMul) return ggml_scale(ctx, x, scalar);
    // The range test relies on the numeric order of the enumerators. A code added inside the range
    // without its own case would be treated as reverse division by the default branch.
    if (code < ScalarOpCode::kAdd || code > ScalarOpCode::kReverseDiv) entry_failure("Unsupported scalar ggml op code.");
    // The reverse forms use the scalar as first operand, which sets the result's shape in ggml, so
    // it is spread to the shape of x.
    ggml_tensor* rep = node_or_fail(ggml_repeat(ctx, s, x), "Failed to create repeated scalar tensor.");
    switch (code) {
        case ScalarOpCode::kAdd: return ggml_add(ctx, x, rep);
        case ScalarOpCode::kSub: return ggml_sub(ctx, x, rep);
        // With x = 4 and a scalar of 10, subtraction gives -6 and this reverse form 6; division
        // gives 0.4 and its reverse 2.5.
        case ScalarOpCode::kReverseSub: return ggml_sub(ctx, rep, x);
        case ScalarOpCode::kDiv: return ggml_div(ctx, x, rep);
        default: return ggml_div(ctx, rep, x);
    }
}

// Applies one scalar to every element of src. The result must have the same shape, though its
// strides may differ from those of src.
int binary_scalar(int32_t code, const TensorView4DDesc* result, const TensorView4DDesc* src, float scalar) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(src, "src")) return 0;
    if (!same_shape(*result, *src))
        return fail("Result tensor shape does not match source tensor shape for scalar ggml op.");
    if (!all_standard({result, src})) return fail("Tensor layout is not supported by the scalar ggml Metal path.");
    call.make_context(2 * kMiB, "Failed to create ggml context.");
    BoundOperand r, x;
    call.bind_group(true, member(*result, r), member(*src, x));
    ggml_context* ctx = call.ctx();
    // Created for every code, including multiplication, which does not use it.
    ggml_tensor* s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    if (!all_bound({&r, &x}) || !s) entry_failure("Failed to allocate ggml tensors.");
    ggml_tensor* in = cont_or_fail(ctx, x.view(), "Failed to create ggml contiguous scalar-op input.");
    const ScalarOpCode op = ScalarOpCode(code);
    ggml_tensor* y = node_or_fail(scalar_node(ctx, op, in, s, scalar), "Failed to create ggml scalar op node.");
    return finish_one_graph(call, y, r, logical_bytes(*result), false, {&x}, result->data,
                            {"Failed to create ggml scalar-op output copy node."}, [&] {
                                // For multiplication the scalar is already in the node, so there
                                // is nothing to write. For the rest this is the only place where s
                                // gets its value.
                                if (op != ScalarOpCode::kMul) set_f32(s, {scalar});
                            });
}

}  // namespace

}  // namespace vxg

extern "C" {

// Like the entries below, it only forwards: checks and graph work happen in the function inside
// the lambda, and the text names the operation for ggml_entry.
int VXGgml_CopyF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src) {
    return vxg::ggml_entry("copy", [&] { return vxg::copy(result, src); });
}

int VXGgml_UnaryF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src) {
    return vxg::ggml_entry("unary", [&] { return vxg::unary(op, result, src); });
}

// Operand order matters to the caller: lhs sets the result's shape and rhs is the one that may be
// broadcast.
int VXGgml_BinaryTensorF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* lhs,
                           const VXGgmlTensorView4DDesc* rhs) {
    return vxg::ggml_entry("binary-tensor", [&] { return vxg::binary_tensor(op, result, lhs, rhs); });
}

int VXGgml_FusedActMulF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* a,
                          const VXGgmlTensorView4DDesc* b) {
    return vxg::ggml_entry("fused activation-multiply", [&] { return vxg::fused_act_mul(op, result, a, b); });
}

// Takes 2D descriptors, unlike its neighbours, and half_dim must be exactly half the columns of
// gate_up.
int VXGgml_FusedActMulSplitF32(int32_t op, const VXGgmlTensorView2DDesc* result,
                               const VXGgmlTensorView2DDesc* gate_up, int32_t half_dim) {
    return vxg::ggml_entry("fused activation-multiply-split",
                           [&] { return vxg::fused_act_mul_split(op, result, gate_up, half_dim); });
}

// The reverse operations have codes of their own, so the scalar is always the last argument, even
// where it is the left operand.
int VXGgml_BinaryScalarF32(int32_t op, const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src,
                           float scalar) {
    return vxg::ggml_entry("binary-scalar", [&] { return vxg::binary_scalar(op, result, src, scalar); });
}

}  // extern "C"
