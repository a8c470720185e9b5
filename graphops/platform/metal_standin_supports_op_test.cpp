// Which nodes the Metal rule takes: a table of nodes built with ggml's own builders (the
// operand types and shapes the library's graphs produce) against what the Metal backend
// answers (the DeepSeek operators have their rows in metal_standin_refusals_test.cpp),
// and how the stand-in's device combines the rule with the test overrides.
#include "platform/metal_backend.h"
#include "platform/metal_standin_supports_op.h"
#include "platform/metal_standin_test_util.h"

#include <functional>
#include <string>

#if defined(__linux__)

namespace {

using namespace vxg_standin_test;
using vxg::platform::standin::metal_kernel_takes;

using Ctx = ggml_context*;

// Builds a leaf tensor from its sizes, innermost first: a is ne[0], the row length, which the rule
// compares with head sizes and product widths. Trailing sizes default to 1, so t(c, type, 8) is a
// single row of 8.
ggml_tensor* t(Ctx c, ggml_type type, int64_t a, int64_t b = 1, int64_t d = 1, int64_t e = 1) {
    return ggml_new_tensor_4d(c, type, a, b, d, e);
}

// Flash attention of 4 query rows and 2 heads over 8 cached rows.
ggml_tensor* attention(Ctx c, int64_t dk, int64_t dv, ggml_type kt, ggml_type vt = GGML_TYPE_COUNT) {
    // GGML_TYPE_COUNT is no real tensor type, so it can stand for "not given": the values then
    // take the type of the keys. Passing a separate type builds the mismatch that the rule
    // refuses, since it requires k->type == v->type.
    if (vt == GGML_TYPE_COUNT) vt = kt;
    // The query is F32 and shares its width with the keys; the values may differ, which exercises
    // the table of width pairs. For instance dk 192 with dv 128 is a listed pair, while 128 with
    // 64 is not, although both widths are valid head sizes on their own. The mask has one column
    // per cached row and one row per query row.
    return ggml_flash_attn_ext(c, t(c, GGML_TYPE_F32, dk, 4, 2), t(c, kt, dk, 8, 2), t(c, vt, dv, 8, 2),
                               t(c, GGML_TYPE_F16, 8, 4), 1.0f, 0.0f, 0.0f);
}

// Two query slices picking rows of one shared cache.
ggml_tensor* attention_rows(Ctx c, ggml_type kv) {
    // The list is [8, 2]: 8 of the 16 cached rows for each of the 2 query slices, so list->ne[1]
    // equals q->ne[3]. The mask has 8 columns, matching the listed rows and not the whole cache.
    // The caches keep ne[3] at 1 and a value width of 64, a multiple of 4, which leaves the cache
    // type as the only thing that can fail. That is why F32 and BF16 are refused here, though
    // attention without a list takes them.
    return ggml_flash_attn_ext_rows(c, t(c, GGML_TYPE_F32, 64, 4, 2, 2), t(c, kv, 64, 16, 2), t(c, kv, 64, 16, 2),
                                    t(c, GGML_TYPE_F16, 8, 4, 1, 2), t(c, GGML_TYPE_I32, 8, 2), 1.0f, 0.0f, 0.0f);
}

// Weights [k, 32] times activations [k, n].
ggml_tensor* product(Ctx c, ggml_type w, ggml_type x, int64_t k, int64_t n) {
    // For F16 activations k and n decide whether the tiled kernels apply: the rule wants k of at
    // least 64 and n above 8. With Q8_0 weights, k = 64 and n = 9 is taken, n = 1 is refused, and
    // k = 32 is refused even with n = 16.
    return ggml_mul_mat(c, t(c, w, k, 32), t(c, x, k, n));
}

// A square F32 matrix times one column; hinted, it is a normalised Hadamard matrix.
ggml_tensor* hadamard(Ctx c, int64_t width, ggml_type x, bool hinted) {
    // The matrix is square so that the result has the shape of the activations, as the transform
    // requires. The single column keeps the product out of the tiled kernels, so with F16
    // activations these F32 weights can be taken only through the hint. Width 8192 is the largest
    // that passes: 8192 * 4 bytes is exactly the 32768 bytes of threadgroup memory.
    ggml_tensor* p = ggml_mul_mat(c, t(c, GGML_TYPE_F32, width, width), t(c, x, width, 1));
    if (hinted) ggml_mul_mat_set_hint(p, GGML_HINT_SRC0_IS_HADAMARD);
    return p;
}

// 4 experts [k, 16], 2 used per token, n tokens.
ggml_tensor* expert_product(Ctx c, ggml_type w, ggml_type x, int64_t k, int64_t n) {
    // The ids are [2, n], so n is the ids->ne[1] that the rule compares with 32 before it counts
    // the product as tiled. F16 activations depend on that alone here, because expert products get
    // no F16 matrix-vector kernel: F16 weights with 4 tokens are refused and with 32 tokens taken,
    // whereas a plain F16 product is taken with a single row.
    return ggml_mul_mat_id(c, t(c, w, k, 16, 4), t(c, x, k, 2, n), t(c, GGML_TYPE_I32, 2, n));
}

// Gathers 3 of 8 rows. Only the weight type matters to the rule; the width of 256 is one whole
// block of Q4_K and of TQ1_0.
ggml_tensor* rows_of(Ctx c, ggml_type w) {
    return ggml_get_rows(c, t(c, w, 256, 8), t(c, GGML_TYPE_I32, 3));
}

// The builder takes the destination first and the source second, the reverse of this helper's from
// and to. The node has the destination's type and keeps the source as src[0], which is how the
// rule reads the pair.
ggml_tensor* set_rows(Ctx c, ggml_type from, ggml_type to) {
    return ggml_set_rows(c, t(c, to, 64, 16), t(c, from, 64, 3), t(c, GGML_TYPE_I64, 3));
}

// ggml_cpy returns a node of the destination's type with the source as src[0], so the rule sees
// exactly the pair (from, to). The pair is directional: Q8_0 to F16 is taken, F16 to Q8_0 is not.
ggml_tensor* copy(Ctx c, ggml_type from, ggml_type to) { return ggml_cpy(c, t(c, from, 256, 2), t(c, to, 256, 2)); }

// A transpose swaps sizes and strides without moving data. For F32, [8, 4] becomes [4, 8] with
// nb[0] = 32 and nb[1] = 4, so its rows are no longer contiguous and the elementwise kernels
// refuse it. A copy of it is still taken, because the copy rule looks at types only.
ggml_tensor* transposed(Ctx c, ggml_type type) { return ggml_transpose(c, t(c, type, 8, 4)); }

// The kernel is 3x3 with 4 input and 8 output channels, matching the 4 channels of the image. The
// rule lets the kernel be F16 or F32 but needs an F32 image, so swapping the two types turns a
// taken node into a refused one.
ggml_tensor* conv2d(Ctx c, ggml_type kernel, ggml_type image) {
    return ggml_conv_2d_direct(c, t(c, kernel, 3, 3, 4, 8), t(c, image, 16, 16, 4), 1, 1, 1, 1, 1, 1);
}

// The kernel only supplies the window shape, and the rule does not look at it; the answer depends
// on the image type and on the requested output type.
ggml_tensor* im2col(Ctx c, ggml_type image, ggml_type out) {
    return ggml_im2col(c, t(c, GGML_TYPE_F16, 3, 3, 4, 8), t(c, image, 16, 16, 4), 1, 1, 1, 1, 1, 1, true, out);
}

// State-space convolution and scan of 64 channels, 2 sequences.
ggml_tensor* ssm_conv(Ctx c) { return ggml_ssm_conv(c, t(c, GGML_TYPE_F32, 3 + 5, 64, 2), t(c, GGML_TYPE_F32, 4, 64)); }

// The rule takes this operator without looking at its operands, so the shapes are here only to
// agree with each other: heads, tokens and sequences recur across the operands.
ggml_tensor* ssm_scan(Ctx c) {
    const int64_t d_state = 16, head_dim = 8, heads = 4, tokens = 3, seqs = 2;
    return ggml_ssm_scan(c, t(c, GGML_TYPE_F32, d_state, head_dim, heads, seqs),
                         t(c, GGML_TYPE_F32, head_dim, heads, tokens, seqs), t(c, GGML_TYPE_F32, heads, tokens, seqs),
                         t(c, GGML_TYPE_F32, 1, heads), t(c, GGML_TYPE_F32, d_state, 1, tokens, seqs),
                         t(c, GGML_TYPE_F32, d_state, 1, tokens, seqs), t(c, GGML_TYPE_I32, seqs), 1);
}

// The rule checks only that the row length of src[2] is a multiple of 32. Width 64 passes; 48
// leaves 16 over and is refused, which shows that being wider than 32 is not enough.
ggml_tensor* delta_net(Ctx c, int64_t width) {
    const int64_t heads = 2, tokens = 3;
    return ggml_gated_delta_net(c, t(c, GGML_TYPE_F32, width, heads, tokens), t(c, GGML_TYPE_F32, width, heads, tokens),
                                t(c, GGML_TYPE_F32, width, heads, tokens), t(c, GGML_TYPE_F32, 1, heads, tokens),
                                t(c, GGML_TYPE_F32, 1, heads, tokens), t(c, GGML_TYPE_F32, width, width, heads), 1);
}

ggml_tensor* custom(Ctx c) {
    // The callback can stay empty because the node is only asked about and never computed.
    ggml_tensor* args[] = {t(c, GGML_TYPE_F32, 8)};
    return ggml_custom_4d(c, GGML_TYPE_F32, 8, 1, 1, 1, args, 1, [](ggml_tensor*, int, int, void*) {}, 1, nullptr);
}

// One case of the table. GoogleTest uses the name as the test's suffix, so it must be unique and
// contain only letters, digits and underscores.
struct Row {
    const char* name;
    // A builder instead of a ready node: the table is initialised before any test has made a
    // context, and a node lives in the memory of its context.
    std::function<ggml_tensor*(Ctx)> build;
    bool takes;
};

// Many refusals sit next to a taken node that differs in one property, so a wrong answer points at
// one condition of the rule. When a limit changes, keep a row on each side of it, as with the
// activation rows 1 and 9 around the limit of 8.
const Row kRows[] = {
    // Flash attention: head sizes, K wider than V, K/V types, row lists.
    {"fa_head_64_f16", [](Ctx c) { return attention(c, 64, 64, GGML_TYPE_F16); }, true},
    {"fa_head_72_f16", [](Ctx c) { return attention(c, 72, 72, GGML_TYPE_F16); }, true},
    {"fa_head_256_f32", [](Ctx c) { return attention(c, 256, 256, GGML_TYPE_F32); }, true},
    {"fa_head_512_f16", [](Ctx c) { return attention(c, 512, 512, GGML_TYPE_F16); }, true},
    {"fa_head_16", [](Ctx c) { return attention(c, 16, 16, GGML_TYPE_F16); }, false},
    {"fa_head_100", [](Ctx c) { return attention(c, 100, 100, GGML_TYPE_F16); }, false},
    {"fa_head_1024", [](Ctx c) { return attention(c, 1024, 1024, GGML_TYPE_F16); }, false},
    {"fa_k192_v128", [](Ctx c) { return attention(c, 192, 128, GGML_TYPE_F16); }, true},
    {"fa_k576_v512", [](Ctx c) { return attention(c, 576, 512, GGML_TYPE_F16); }, true},
    {"fa_k128_v64", [](Ctx c) { return attention(c, 128, 64, GGML_TYPE_F16); }, false},
    {"fa_k64_v128", [](Ctx c) { return attention(c, 64, 128, GGML_TYPE_F16); }, false},
    {"fa_q8_0_cache", [](Ctx c) { return attention(c, 128, 128, GGML_TYPE_Q8_0); }, true},
    {"fa_q4_0_cache", [](Ctx c) { return attention(c, 128, 128, GGML_TYPE_Q4_0); }, true},
    {"fa_bf16_cache", [](Ctx c) { return attention(c, 128, 128, GGML_TYPE_BF16); }, true},
    {"fa_q4_k_cache", [](Ctx c) { return attention(c, 256, 256, GGML_TYPE_Q4_K); }, false},
    {"fa_f16_keys_f32_values", [](Ctx c) { return attention(c, 64, 64, GGML_TYPE_F16, GGML_TYPE_F32); }, false},
    {"fa_rows_f16", [](Ctx c) { return attention_rows(c, GGML_TYPE_F16); }, true},
    {"fa_rows_q8_0", [](Ctx c) { return attention_rows(c, GGML_TYPE_Q8_0); }, true},
    {"fa_rows_f32", [](Ctx c) { return attention_rows(c, GGML_TYPE_F32); }, false},
    {"fa_rows_bf16", [](Ctx c) { return attention_rows(c, GGML_TYPE_BF16); }, false},

    // Products by weight type; F16 activations only where a kernel reads them.
    {"mm_q4_k_f32", [](Ctx c) { return product(c, GGML_TYPE_Q4_K, GGML_TYPE_F32, 256, 1); }, true},
    {"mm_mxfp4_f32", [](Ctx c) { return product(c, GGML_TYPE_MXFP4, GGML_TYPE_F32, 64, 1); }, true},
    {"mm_q2_0_f32", [](Ctx c) { return product(c, GGML_TYPE_Q2_0, GGML_TYPE_F32, 64, 1); }, true},
    {"mm_tq1_0", [](Ctx c) { return product(c, GGML_TYPE_TQ1_0, GGML_TYPE_F32, 256, 1); }, false},
    {"mm_nvfp4", [](Ctx c) { return product(c, GGML_TYPE_NVFP4, GGML_TYPE_F32, 64, 1); }, false},
    {"mm_f8_e4m3", [](Ctx c) { return product(c, GGML_TYPE_F8_E4M3, GGML_TYPE_F32, 64, 1); }, false},
    {"mm_f16_f16_one_row", [](Ctx c) { return product(c, GGML_TYPE_F16, GGML_TYPE_F16, 64, 1); }, true},
    {"mm_bf16_f16", [](Ctx c) { return product(c, GGML_TYPE_BF16, GGML_TYPE_F16, 64, 16); }, false},
    {"mm_q8_0_f16_one_row", [](Ctx c) { return product(c, GGML_TYPE_Q8_0, GGML_TYPE_F16, 64, 1); }, false},
    {"mm_q8_0_f16_nine_rows", [](Ctx c) { return product(c, GGML_TYPE_Q8_0, GGML_TYPE_F16, 64, 9); }, true},
    {"mm_q8_0_f16_narrow", [](Ctx c) { return product(c, GGML_TYPE_Q8_0, GGML_TYPE_F16, 32, 16); }, false},
    {"mm_f32_f16_transposed",
     [](Ctx c) { return ggml_mul_mat(c, t(c, GGML_TYPE_F32, 64, 32), ggml_transpose(c, t(c, GGML_TYPE_F16, 16, 64))); },
     false},
    {"hadamard_128_f16", [](Ctx c) { return hadamard(c, 128, GGML_TYPE_F16, true); }, true},
    {"hadamard_8192_f16", [](Ctx c) { return hadamard(c, 8192, GGML_TYPE_F16, true); }, true},
    {"hadamard_96_f16", [](Ctx c) { return hadamard(c, 96, GGML_TYPE_F16, true); }, false},
    {"unhinted_square_f16", [](Ctx c) { return hadamard(c, 128, GGML_TYPE_F16, false); }, false},
    {"moe_q4_0_f32", [](Ctx c) { return expert_product(c, GGML_TYPE_Q4_0, GGML_TYPE_F32, 64, 1); }, true},
    {"moe_f16_f16_few_tokens", [](Ctx c) { return expert_product(c, GGML_TYPE_F16, GGML_TYPE_F16, 64, 4); }, false},
    {"moe_f16_f16_32_tokens", [](Ctx c) { return expert_product(c, GGML_TYPE_F16, GGML_TYPE_F16, 64, 32); }, true},
    {"moe_nvfp4", [](Ctx c) { return expert_product(c, GGML_TYPE_NVFP4, GGML_TYPE_F32, 64, 1); }, false},

    // Row gathers and row writes.
    {"get_rows_q4_k", [](Ctx c) { return rows_of(c, GGML_TYPE_Q4_K); }, true},
    {"get_rows_q2_0", [](Ctx c) { return rows_of(c, GGML_TYPE_Q2_0); }, true},
    {"get_rows_tq1_0", [](Ctx c) { return rows_of(c, GGML_TYPE_TQ1_0); }, false},
    {"get_rows_nvfp4", [](Ctx c) { return rows_of(c, GGML_TYPE_NVFP4); }, false},
    {"set_rows_f32_to_q8_0", [](Ctx c) { return set_rows(c, GGML_TYPE_F32, GGML_TYPE_Q8_0); }, true},
    {"set_rows_f32_to_bf16", [](Ctx c) { return set_rows(c, GGML_TYPE_F32, GGML_TYPE_BF16); }, true},
    {"set_rows_f32_to_q4_k", [](Ctx c) { return set_rows(c, GGML_TYPE_F32, GGML_TYPE_Q4_K); }, false},
    {"set_rows_f16_to_f16", [](Ctx c) { return set_rows(c, GGML_TYPE_F16, GGML_TYPE_F16); }, true},
    {"set_rows_f16_to_f32", [](Ctx c) { return set_rows(c, GGML_TYPE_F16, GGML_TYPE_F32); }, false},

    // Casts and copies.
    {"cpy_f32_to_f16", [](Ctx c) { return copy(c, GGML_TYPE_F32, GGML_TYPE_F16); }, true},
    {"cpy_f32_to_q8_0", [](Ctx c) { return copy(c, GGML_TYPE_F32, GGML_TYPE_Q8_0); }, true},
    {"cpy_f32_to_q4_k", [](Ctx c) { return copy(c, GGML_TYPE_F32, GGML_TYPE_Q4_K); }, false},
    {"cpy_f16_to_q8_0", [](Ctx c) { return copy(c, GGML_TYPE_F16, GGML_TYPE_Q8_0); }, false},
    {"cpy_f16_to_bf16", [](Ctx c) { return copy(c, GGML_TYPE_F16, GGML_TYPE_BF16); }, false},
    {"cpy_bf16_to_f16", [](Ctx c) { return copy(c, GGML_TYPE_BF16, GGML_TYPE_F16); }, false},
    {"cpy_q8_0_to_f16", [](Ctx c) { return copy(c, GGML_TYPE_Q8_0, GGML_TYPE_F16); }, true},
    {"cpy_q4_k_to_f32", [](Ctx c) { return copy(c, GGML_TYPE_Q4_K, GGML_TYPE_F32); }, false},
    {"cast_i32_to_f32", [](Ctx c) { return ggml_cast(c, t(c, GGML_TYPE_I32, 8), GGML_TYPE_F32); }, true},
    {"cast_f16_to_i32", [](Ctx c) { return ggml_cast(c, t(c, GGML_TYPE_F16, 8), GGML_TYPE_I32); }, false},
    {"cont_of_transposed_f16", [](Ctx c) { return ggml_cont(c, transposed(c, GGML_TYPE_F16)); }, true},

    // Elementwise: whole rows of F32 or F16, operands of one type.
    {"add_f32", [](Ctx c) { return ggml_add(c, t(c, GGML_TYPE_F32, 8, 2), t(c, GGML_TYPE_F32, 8)); }, true},
    {"add_f32_f16", [](Ctx c) { return ggml_add(c, t(c, GGML_TYPE_F32, 8, 2), t(c, GGML_TYPE_F16, 8)); }, false},
    {"mul_transposed", [](Ctx c) { return ggml_mul(c, transposed(c, GGML_TYPE_F32), t(c, GGML_TYPE_F32, 4, 8)); },
     false},
    {"scale_bf16", [](Ctx c) { return ggml_scale(c, t(c, GGML_TYPE_BF16, 8), 2.0f); }, true},
    {"sqr_bf16", [](Ctx c) { return ggml_sqr(c, t(c, GGML_TYPE_BF16, 8)); }, false},
    {"silu_f16", [](Ctx c) { return ggml_silu(c, t(c, GGML_TYPE_F16, 8)); }, true},
    {"swiglu_f32", [](Ctx c) { return ggml_swiglu(c, t(c, GGML_TYPE_F32, 16, 2)); }, true},
    {"silu_back_f32",
     [](Ctx c) { return ggml_silu_back(c, t(c, GGML_TYPE_F32, 8, 2), t(c, GGML_TYPE_F32, 8, 2)); }, true},
    {"silu_back_f16",
     [](Ctx c) { return ggml_silu_back(c, t(c, GGML_TYPE_F16, 8, 2), t(c, GGML_TYPE_F16, 8, 2)); }, false},
    {"concat_q8_0", [](Ctx c) { return ggml_concat(c, t(c, GGML_TYPE_Q8_0, 32, 2), t(c, GGML_TYPE_Q8_0, 32, 3), 1); },
     true},
    {"concat_q4_k", [](Ctx c) { return ggml_concat(c, t(c, GGML_TYPE_Q4_K, 256, 2), t(c, GGML_TYPE_Q4_K, 256, 3), 1); },
     false},

    // Reductions and normalisations.
    {"rms_norm_rows", [](Ctx c) { return ggml_rms_norm(c, t(c, GGML_TYPE_F32, 8, 2), 1e-6f); }, true},
    {"sum_transposed", [](Ctx c) { return ggml_sum(c, transposed(c, GGML_TYPE_F32)); }, false},
    {"argmax", [](Ctx c) { return ggml_argmax(c, t(c, GGML_TYPE_F32, 8, 2)); }, true},
    {"rope_back", [](Ctx c) {
         // The three positions match the third size of the input. Although this is a backward
         // operator, the rule lists it among those taken unconditionally, unlike the backward
         // passes at the end of the table.
         return ggml_rope_ext_back(c, t(c, GGML_TYPE_F32, 8, 2, 3), t(c, GGML_TYPE_I32, 3), nullptr, 8, 0, 0, 10000,
                                   1, 0, 1, 32, 1);
     },
     true},

    // Convolutions and image operators.
    {"conv_2d_f16_kernel", [](Ctx c) { return conv2d(c, GGML_TYPE_F16, GGML_TYPE_F32); }, true},
    {"conv_2d_f16_image", [](Ctx c) { return conv2d(c, GGML_TYPE_F32, GGML_TYPE_F16); }, false},
    {"im2col_to_f16", [](Ctx c) { return im2col(c, GGML_TYPE_F32, GGML_TYPE_F16); }, true},
    {"im2col_of_f16_image", [](Ctx c) { return im2col(c, GGML_TYPE_F16, GGML_TYPE_F16); }, false},
    {"conv_2d_dw_direct",
     [](Ctx c) {
         // The direct builder makes a single depthwise node instead of a chain of im2col and
         // product, so the rule's own case for the operator is what gets asked. The kernel has one
         // 3x3 filter for each of the 4 image channels.
         return ggml_conv_2d_dw_direct(c, t(c, GGML_TYPE_F32, 3, 3, 1, 4), t(c, GGML_TYPE_F32, 16, 16, 4), 1, 1, 1, 1,
                                       1, 1);
     },
     true},
    {"conv_transpose_2d",
     [](Ctx c) { return ggml_conv_transpose_2d_p0(c, t(c, GGML_TYPE_F16, 3, 3, 8, 4), t(c, GGML_TYPE_F32, 8, 8, 4), 2); },
     true},
    {"conv_3d_f16_image",
     [](Ctx c) {
         // The last three arguments are 2 input channels, 1 batch and 4 output channels, which
         // fixes the outer sizes: 2 * 4 = 8 for the kernel and 2 * 1 = 2 for the image. Everything
         // but the F16 image meets the rule, so the image type causes the refusal.
         return ggml_conv_3d_direct(c, t(c, GGML_TYPE_F32, 3, 3, 3, 8), t(c, GGML_TYPE_F16, 8, 8, 8, 2), 1, 1, 1, 0, 0,
                                    0, 1, 1, 1, 2, 1, 4);
     },
     false},
    {"pool_2d_f16",
     [](Ctx c) { return ggml_pool_2d(c, t(c, GGML_TYPE_F16, 8, 8, 2), GGML_OP_POOL_AVG, 2, 2, 2, 2, 0, 0); }, false},
    {"upscale_f32", [](Ctx c) { return ggml_upscale(c, t(c, GGML_TYPE_F32, 8, 8, 2), 2, GGML_SCALE_MODE_NEAREST); },
     true},
    {"im2col_3d",
     [](Ctx c) {
         // An F32 image and an F32 output would satisfy the two-dimensional case. The refusal
         // comes from the operator itself, which is a separate one and falls to the default
         // branch.
         return ggml_im2col_3d(c, t(c, GGML_TYPE_F16, 3, 3, 3, 8), t(c, GGML_TYPE_F32, 8, 8, 8, 2), 2, 1, 1, 1, 0, 0,
                               0, 1, 1, 1, GGML_TYPE_F32);
     },
     false},

    // State-space and delta-net operators.
    {"ssm_conv", [](Ctx c) { return ssm_conv(c); }, true},
    {"ssm_scan", [](Ctx c) { return ssm_scan(c); }, true},
    {"delta_net_width_64", [](Ctx c) { return delta_net(c, 64); }, true},
    {"delta_net_width_16", [](Ctx c) { return delta_net(c, 16); }, false},
    {"delta_net_width_48", [](Ctx c) { return delta_net(c, 48); }, false},

    // Operators without any Metal kernel.
    {"custom_4d", [](Ctx c) { return custom(c); }, false},
    {"out_prod", [](Ctx c) { return ggml_out_prod(c, t(c, GGML_TYPE_F32, 8, 4), t(c, GGML_TYPE_F32, 8, 4)); }, false},
    {"cross_entropy",
     [](Ctx c) { return ggml_cross_entropy_loss(c, t(c, GGML_TYPE_F32, 8, 2), t(c, GGML_TYPE_F32, 8, 2)); }, false},
    {"soft_max_back",
     [](Ctx c) {
         // Both operands are contiguous F32 rows, which the forward softmax would take; only the
         // backward operator is refused.
         return ggml_soft_max_ext_back(c, t(c, GGML_TYPE_F32, 8, 2), t(c, GGML_TYPE_F32, 8, 2), 1.0f, 0.0f);
     },
     false},
    {"rms_norm_back",
     [](Ctx c) { return ggml_rms_norm_back(c, t(c, GGML_TYPE_F32, 8, 2), t(c, GGML_TYPE_F32, 8, 2), 1e-6f); }, false},
    {"win_part", [](Ctx c) { return ggml_win_part(c, t(c, GGML_TYPE_F32, 8, 16, 16), 4); }, false},
};

class MetalRule : public ::testing::TestWithParam<Row> {};

// Asks the rule directly, with no backend or device, so overrides and CPU limits play no part in
// these answers.
TEST_P(MetalRule, AnswersAsTheMetalBackend) {
    // Must stay alive until the rule has read the node, since the node and its operands live in
    // it.
    CtxPtr ctx = header_ctx();
    ggml_tensor* node = GetParam().build(ctx.get());
    // The rule dereferences the node at once, so a builder that returned null has to end the test
    // here.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(metal_kernel_takes(node), GetParam().takes);
}

// Names each case after its row, for example Nodes/MetalRule.AnswersAsTheMetalBackend/fa_head_16,
// so that a single row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Nodes, MetalRule, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The device answers the rule, refuses what the CPU kernels underneath cannot compute,
// and lets a test override a whole operator either way until reset.
class MetalStandinSupportsOp : public ::testing::Test {
protected:
    void SetUp() override {
        backend_.reset(vxg::platform::metal_backend_init());
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // to use a device that was not obtained.
        ASSERT_NE(backend_, nullptr);
        dev_ = ggml_backend_get_device(backend_.get());
    }
    // Overrides are set through free functions and outlive the fixture. Clearing them here, which
    // happens even after a failed assertion, keeps one test's override from changing the answers
    // of the next.
    void TearDown() override { vxg::platform::metal_standin_reset_refusals(); }
    // Goes through the device, so the answer combines the rule, any override and what the CPU
    // kernels can compute, unlike a direct call of metal_kernel_takes.
    bool supports(ggml_tensor* n) { return ggml_backend_dev_supports_op(dev_, n); }

    BackendPtr backend_;
    ggml_backend_dev_t dev_ = nullptr;
    // GoogleTest creates a new fixture object per test, so each test builds its nodes in a context
    // of its own.
    CtxPtr ctx_ = header_ctx();
};

// A small sample showing that the device consults the rule: a head size that is listed and one
// that is not, an operator without a kernel, and a copy pair in each outcome. The conditions
// themselves are covered by the table.
TEST_F(MetalStandinSupportsOp, FollowsTheRuleByDefault) {
    Ctx c = ctx_.get();
    EXPECT_TRUE(supports(attention(c, 128, 128, GGML_TYPE_F16)));
    EXPECT_FALSE(supports(attention(c, 100, 100, GGML_TYPE_F16)));
    EXPECT_FALSE(supports(custom(c)));
    EXPECT_TRUE(supports(copy(c, GGML_TYPE_F32, GGML_TYPE_F16)));
    EXPECT_FALSE(supports(copy(c, GGML_TYPE_F16, GGML_TYPE_Q8_0)));
}

TEST_F(MetalStandinSupportsOp, RefusesWhatTheCpuCannotCompute) {
    // Metal's tiled kernels read F16 activations against Q8_0 weights; the CPU kernels
    // the stand-in runs want Q8_0 activations there.
    ggml_tensor* n = product(ctx_.get(), GGML_TYPE_Q8_0, GGML_TYPE_F16, 64, 16);
    // With width 64 and 16 activation rows the product counts as tiled, so the rule takes it. This
    // has to hold first: otherwise the refusal below could come from the rule and would say
    // nothing about the CPU check.
    ASSERT_TRUE(metal_kernel_takes(n));
    EXPECT_FALSE(supports(n));
}

TEST_F(MetalStandinSupportsOp, OverridesApplyToEveryNodeOfTheOperatorUntilReset) {
    Ctx c = ctx_.get();
    ggml_tensor* fa_ok = attention(c, 128, 128, GGML_TYPE_F16);
    // Differs from fa_ok only in its head size of 100, which the rule refuses. Together the two
    // show an override working in both directions.
    ggml_tensor* fa_bad = attention(c, 100, 100, GGML_TYPE_F16);
    ggml_tensor* add = ggml_add(c, t(c, GGML_TYPE_F32, 8), t(c, GGML_TYPE_F32, 8));
    ggml_tensor* out_prod = ggml_out_prod(c, t(c, GGML_TYPE_F32, 8, 4), t(c, GGML_TYPE_F32, 8, 4));

    vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    EXPECT_FALSE(supports(fa_ok));
    EXPECT_TRUE(supports(add));  // other operators keep the rule

    // Passing false does not restore the rule; it forces the operator to be taken, so even the
    // head size of 100 is now accepted.
    vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, false);
    EXPECT_TRUE(supports(fa_bad));
    // The rule has no case for this operator at all, so only the override can turn the answer. The
    // operands are plain F32, which the CPU can compute.
    vxg::platform::metal_standin_set_op_refused(GGML_OP_OUT_PROD, false);
    EXPECT_TRUE(supports(out_prod));

    // Drops both overrides at once. The taken fa_ok alone would not prove it, as a forced operator
    // accepts it too; the two refusals after it do.
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_TRUE(supports(fa_ok));
    EXPECT_FALSE(supports(fa_bad));
    EXPECT_FALSE(supports(out_prod));
}

TEST_F(MetalStandinSupportsOp, TakingAnOperatorNeverOutrunsTheCpu) {
    // A single activation row, so the rule refuses this node as well. The override below lifts
    // that refusal, which leaves the CPU check as the reason for the answer: forcing an operator
    // sets aside the rule but not the limits of the kernels that do the computing.
    ggml_tensor* n = product(ctx_.get(), GGML_TYPE_Q8_0, GGML_TYPE_F16, 64, 1);
    vxg::platform::metal_standin_set_op_refused(GGML_OP_MUL_MAT, false);
    EXPECT_FALSE(supports(n));
}

}  // namespace

#endif  // __linux__
