#pragma once
// Operation codes of the generic entry points and the builders that turn a code into
// graph nodes. A builder stores the code set's sentence for an unknown code and returns
// null; a null from ggml is passed on without touching the last error.

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "graphops/op_codes.h"
#include "runtime/memory/tensor_desc.h"

namespace vxg {

enum class UnaryOpCode : int32_t {
    kNeg = VXG_UNARY_NEG,
    kExp = VXG_UNARY_EXP,
    kLog = VXG_UNARY_LOG,
    kSqrt = VXG_UNARY_SQRT,
    kRelu = VXG_UNARY_RELU,
    kSigmoid = VXG_UNARY_SIGMOID,
    kTanh = VXG_UNARY_TANH,
    kSilu = VXG_UNARY_SILU,
    kStep = VXG_UNARY_STEP,
    kAbs = VXG_UNARY_ABS,
    kSign = VXG_UNARY_SIGN,
    kGelu = VXG_UNARY_GELU,
    kGeluErf = VXG_UNARY_GELU_ERF,
};

enum class FusedActMulOpCode : int32_t {
    kSiluMul = VXG_FUSED_SILU_MUL,
    kGeluMul = VXG_FUSED_GELU_MUL,
    kMulSigmoid = VXG_FUSED_MUL_SIGMOID,
};

enum class BinaryTensorOpCode : int32_t {
    kAdd = VXG_BINARY_ADD,
    kSub = VXG_BINARY_SUB,
    kMul = VXG_BINARY_MUL,
    kDiv = VXG_BINARY_DIV,
};

enum class NormOpCode : int32_t { kLayer = VXG_NORM_LAYER, kRms = VXG_NORM_RMS };

enum class ReductionOpCode : int32_t { kSum = VXG_REDUCE_SUM, kMean = VXG_REDUCE_MEAN };

enum class IndexReductionOpCode : int32_t { kArgmin = VXG_INDEX_ARGMIN, kArgmax = VXG_INDEX_ARGMAX };

enum class ScalarOpCode : int32_t {
    kAdd = VXG_SCALAR_ADD,
    kSub = VXG_SCALAR_SUB,
    kReverseSub = VXG_SCALAR_REVERSE_SUB,
    kMul = VXG_SCALAR_MUL,
    kDiv = VXG_SCALAR_DIV,
    kReverseDiv = VXG_SCALAR_REVERSE_DIV,
};

enum class ActivationGradOpCode : int32_t {
    kRelu = VXG_ACT_GRAD_RELU,
    kSigmoid = VXG_ACT_GRAD_SIGMOID,
    kTanh = VXG_ACT_GRAD_TANH,
    kSilu = VXG_ACT_GRAD_SILU,
};

ggml_tensor* make_unary_tensor(ggml_context* ctx, UnaryOpCode code, ggml_tensor* x);
ggml_tensor* make_fused_act_mul_tensor(ggml_context* ctx, FusedActMulOpCode code, ggml_tensor* a, ggml_tensor* b);
ggml_tensor* make_binary_tensor(ggml_context* ctx, BinaryTensorOpCode code, ggml_tensor* lhs, ggml_tensor* rhs);
ggml_tensor* make_norm_tensor(ggml_context* ctx, NormOpCode code, ggml_tensor* x, float eps);
ggml_tensor* make_reduction_tensor(ggml_context* ctx, ReductionOpCode code, ggml_tensor* x);

// t [ne0 features, ne1 rows] -> contiguous [ne0, 1], element i the sum of column i.
ggml_tensor* sum_rows_to_feature_vector(ggml_context* ctx, ggml_tensor* t);

// Smoothed one-hot labels [rows, classes] of the cross-entropy loss from the targets.
// False with the last error set; labels may then be partly filled.
bool build_cross_entropy_label_buffer(std::vector<float>& labels, const ContiguousTensorDesc& targets, int64_t rows,
                                      int64_t classes, float smoothing);

}  // namespace vxg
