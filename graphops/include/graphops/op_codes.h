#ifndef GRAPHOPS_OP_CODES_H
#define GRAPHOPS_OP_CODES_H

/* Operation codes of the generic operations, passed as int32. Code 0 and every number
   not listed are invalid. */

/* VXGgml_UnaryF32 */
enum {
    VXG_UNARY_NEG = 1,
    VXG_UNARY_EXP = 2,
    VXG_UNARY_LOG = 3,
    VXG_UNARY_SQRT = 4,
    VXG_UNARY_RELU = 5,
    VXG_UNARY_SIGMOID = 6,
    VXG_UNARY_TANH = 7,
    VXG_UNARY_SILU = 8,
    VXG_UNARY_STEP = 9,
    VXG_UNARY_ABS = 10,
    VXG_UNARY_SIGN = 11,
    VXG_UNARY_GELU = 12,     /* tanh approximation */
    VXG_UNARY_GELU_ERF = 13  /* exact */
};

/* VXGgml_FusedActMulF32, VXGgml_FusedActMulSplitF32 */
enum {
    VXG_FUSED_SILU_MUL = 1,   /* silu(a) * b */
    VXG_FUSED_GELU_MUL = 2,   /* gelu(a) * b */
    VXG_FUSED_MUL_SIGMOID = 3 /* a * sigmoid(b) */
};

/* VXGgml_BinaryTensorF32: lhs op rhs, rhs broadcast */
enum { VXG_BINARY_ADD = 1, VXG_BINARY_SUB = 2, VXG_BINARY_MUL = 3, VXG_BINARY_DIV = 4 };

/* VXGgml_NormF32, VXGgml_NormGradF32 */
enum { VXG_NORM_LAYER = 1, VXG_NORM_RMS = 2 };

/* VXGgml_ReduceLastDimF32 */
enum { VXG_REDUCE_SUM = 1, VXG_REDUCE_MEAN = 2 };

/* VXGgml_IndexReductionF32 */
enum { VXG_INDEX_ARGMIN = 1, VXG_INDEX_ARGMAX = 2 };

/* VXGgml_BinaryScalarF32, with tensor x and float s */
enum {
    VXG_SCALAR_ADD = 1,         /* x + s */
    VXG_SCALAR_SUB = 2,         /* x - s */
    VXG_SCALAR_REVERSE_SUB = 3, /* s - x */
    VXG_SCALAR_MUL = 4,         /* x * s */
    VXG_SCALAR_DIV = 5,         /* x / s */
    VXG_SCALAR_REVERSE_DIV = 6  /* s / x */
};

/* VXGgml_ActivationGradF32: the saved tensor is the input (ReLU, SiLU) or the output
   (sigmoid, tanh) of the activation */
enum { VXG_ACT_GRAD_RELU = 1, VXG_ACT_GRAD_SIGMOID = 2, VXG_ACT_GRAD_TANH = 3, VXG_ACT_GRAD_SILU = 4 };

#endif
