/*
 * Turns operation codes into single ggml nodes or short chains of them, and prepares the label
 * values for the cross-entropy loss. The builders only add nodes to the caller's context;
 * expanding them into a graph, allocating and computing are left to the caller. The switches have
 * no default branch, so a code outside the enum falls through to one shared helper that records
 * the message and yields null. The label function works on plain host memory instead and reports
 * failure through its return value.
 */
#include "runtime/ops/op_codes.h"

#include "runtime/core/last_error.h"

namespace vxg {

namespace {
ggml_tensor* unknown(const char* message) {
    set_last_error(message);
    return nullptr;
}
}  // namespace

ggml_tensor* make_unary_tensor(ggml_context* ctx, UnaryOpCode code, ggml_tensor* x) {
    switch (code) {
        case UnaryOpCode::kNeg: return ggml_neg(ctx, x);
        case UnaryOpCode::kExp: return ggml_exp(ctx, x);
        case UnaryOpCode::kLog: return ggml_log(ctx, x);
        case UnaryOpCode::kSqrt: return ggml_sqrt(ctx, x);
        case UnaryOpCode::kRelu: return ggml_relu(ctx, x);
        case UnaryOpCode::kSigmoid: return ggml_sigmoid(ctx, x);
        case UnaryOpCode::kTanh: return ggml_tanh(ctx, x);
        case UnaryOpCode::kSilu: return ggml_silu(ctx, x);
        case UnaryOpCode::kStep: return ggml_step(ctx, x);
        case UnaryOpCode::kAbs: return ggml_abs(ctx, x);
        case UnaryOpCode::kSign: return ggml_sgn(ctx, x);
        case UnaryOpCode::kGelu: return ggml_gelu(ctx, x);
        case UnaryOpCode::kGeluErf: return ggml_gelu_erf(ctx, x);
    }
    return unknown("Unsupported unary ggml op code.");
}

// The activation is applied to a in the first two cases and to b in the third, so swapping the
// operands changes the result. A null activation is returned before it can reach ggml_mul.
ggml_tensor* make_fused_act_mul_tensor(ggml_context* ctx, FusedActMulOpCode code, ggml_tensor* a, ggml_tensor* b) {
    ggml_tensor* act = nullptr;
    switch (code) {
        case FusedActMulOpCode::kSiluMul:
            act = ggml_silu(ctx, a);
            return act ? ggml_mul(ctx, act, b) : nullptr;
        case FusedActMulOpCode::kGeluMul:
            act = ggml_gelu(ctx, a);
            return act ? ggml_mul(ctx, act, b) : nullptr;
        case FusedActMulOpCode::kMulSigmoid:
            // The gate is the second operand here.
            act = ggml_sigmoid(ctx, b);
            return act ? ggml_mul(ctx, a, act) : nullptr;
    }
    return unknown("Unsupported fused activation-multiply ggml op code.");
}

ggml_tensor* make_binary_tensor(ggml_context* ctx, BinaryTensorOpCode code, ggml_tensor* lhs, ggml_tensor* rhs) {
    switch (code) {
        case BinaryTensorOpCode::kAdd: return ggml_add(ctx, lhs, rhs);
        case BinaryTensorOpCode::kSub: return ggml_sub(ctx, lhs, rhs);
        case BinaryTensorOpCode::kMul: return ggml_mul(ctx, lhs, rhs);
        case BinaryTensorOpCode::kDiv: return ggml_div(ctx, lhs, rhs);
    }
    return unknown("Unsupported binary ggml op code.");
}

ggml_tensor* make_norm_tensor(ggml_context* ctx, NormOpCode code, ggml_tensor* x, float eps) {
    switch (code) {
        case NormOpCode::kLayer: return ggml_norm(ctx, x, eps);
        case NormOpCode::kRms: return ggml_rms_norm(ctx, x, eps);
    }
    // Reached when a caller casts an integer that matches no enumerator, as the norm entry does
    // with its raw op argument.
    return unknown("Unsupported norm ggml op code.");
}

ggml_tensor* make_reduction_tensor(ggml_context* ctx, ReductionOpCode code, ggml_tensor* x) {
    switch (code) {
        case ReductionOpCode::kSum: return ggml_sum_rows(ctx, x);
        case ReductionOpCode::kMean: return ggml_mean(ctx, x);
    }
    return unknown("Unsupported reduction ggml op code.");
}

// ggml_sum_rows adds along ne0, so columns are summed by transposing first. A [5, 3] input becomes
// [3, 5], then [1, 5], then [5, 1]; the rows {1, 2} and {3, 4} give {4, 6}. A transpose is only a
// view with swapped strides, so each is followed by a copy into contiguous order.
ggml_tensor* sum_rows_to_feature_vector(ggml_context* ctx, ggml_tensor* t) {
    ggml_tensor* n = ggml_transpose(ctx, t);
    if (n) n = ggml_cont(ctx, n);
    if (n) n = ggml_sum_rows(ctx, n);
    if (n) n = ggml_transpose(ctx, n);
    if (n) n = ggml_cont(ctx, n);
    return n;
}

bool build_cross_entropy_label_buffer(std::vector<float>& labels, const ContiguousTensorDesc& targets, int64_t rows,
                                      int64_t classes, float smoothing) {
    if (rows != targets.count) {
        set_last_error("Target index count must match the number of probability rows for ggml crossentropyloss.");
        return false;
    }
    const float off = smoothing / static_cast<float>(classes);
    labels.assign(static_cast<size_t>(rows * classes), smoothing > 0.0f ? off : 0.0f);
    std::vector<int32_t> t;
    if (!read_i32_values(t, targets, "targetIndices")) return false;
    // With smoothing 0.1 and four classes, off is 0.025 and on is 0.925, so a row still sums to 1.
    // Without smoothing this is plain one-hot.
    const float on = (1.0f - smoothing) + off;
    for (int64_t r = 0; r < rows; ++r) {
        // Checked before indexing, because the labels are one flat array: a target equal to
        // classes would land in the next row, and a negative one in the row before or outside the
        // array.
        if (t[size_t(r)] < 0 || t[size_t(r)] >= classes) {
            set_last_error("Target index out of range for ggml crossentropyloss.");
            return false;
        }
        labels[size_t(r * classes + t[size_t(r)])] = on;
    }
    return true;
}

}  // namespace vxg
