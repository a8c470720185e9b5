// The Metal backend's answer to supports_op, per node, for the Apple GPU family the
// library targets. Every device of that family has simdgroup reductions, simdgroup
// matrix products and bfloat, so no node is refused for a missing device feature; what
// remains are the operand types, layouts and shapes the Metal kernels are written for.
#include "platform/metal_standin_supports_op.h"

#include <cstddef>
#include <initializer_list>

namespace vxg::platform::standin {

namespace {

// Threadgroup memory of the family; bounds the widest Hadamard transform kernel.
constexpr size_t kThreadgroupMemoryBytes = 32768;

bool type_in(ggml_type t, std::initializer_list<ggml_type> set) {
    for (ggml_type s : set) {
        if (t == s) return true;
    }
    return false;
}

bool is_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32; }
bool is_float(const ggml_tensor* t) { return type_in(t->type, {GGML_TYPE_F32, GGML_TYPE_F16}); }
bool rows(const ggml_tensor* t) { return ggml_is_contiguous_rows(t); }
bool f32_rows(const ggml_tensor* t) { return is_f32(t) && rows(t); }

// The legacy block types with dequantising kernels in attention, copies and row writes.
bool legacy_block_type(ggml_type t) {
    return type_in(t, {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0});
}

// Types no product or row gather kernel reads.
bool unreadable_weight_type(ggml_type t) {
    return type_in(t, {GGML_TYPE_F8_E4M3, GGML_TYPE_NVFP4, GGML_TYPE_TQ1_0});
}

// ---- flash attention -------------------------------------------------------------

bool attention_head_size(int64_t d) {
    switch (d) {
        case 32: case 40: case 48: case 64: case 72: case 80: case 96:
        case 112: case 128: case 192: case 256: case 320: case 512: case 576:
            return true;
        default:
            return false;
    }
}

// Keys wider than values have kernels for these pairs only.
bool attention_kv_widths(int64_t dk, int64_t dv) {
    if (dk == dv) return true;
    constexpr int64_t kPairs[][2] = {{96, 64}, {128, 96}, {192, 128}, {320, 256}, {576, 512}};
    for (const auto& p : kPairs) {
        if (dk == p[0] && dv == p[1]) return true;
    }
    return false;
}

// Per-slice K/V row lists: one I32 list per query slice over one shared cache, read as
// a gathered F16 copy (quantised caches are dequantised first), four values at a time.
bool attention_row_list(const ggml_tensor* fa) {
    const ggml_tensor* q = fa->src[0];
    const ggml_tensor* k = fa->src[1];
    const ggml_tensor* v = fa->src[2];
    const ggml_tensor* list = fa->src[5];
    const bool list_shape = list->type == GGML_TYPE_I32 && ggml_is_contiguous(list) && list->ne[1] == q->ne[3] &&
                            list->ne[2] == 1 && list->ne[3] == 1;
    return list_shape && fa->src[3] != nullptr && k->ne[3] == 1 && v->ne[3] == 1 &&
           (k->type == GGML_TYPE_F16 || legacy_block_type(k->type)) && v->ne[0] % 4 == 0;
}

bool flash_attention(const ggml_tensor* fa) {
    const ggml_tensor* q = fa->src[0];
    const ggml_tensor* k = fa->src[1];
    const ggml_tensor* v = fa->src[2];
    if (fa->src[5] != nullptr && !attention_row_list(fa)) return false;
    if (!attention_head_size(q->ne[0]) || !attention_kv_widths(k->ne[0], v->ne[0])) return false;
    return k->type == v->type &&
           (type_in(k->type, {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) || legacy_block_type(k->type));
}

// ---- matrix products -------------------------------------------------------------

bool transposed(const ggml_tensor* t) { return t->nb[0] > t->nb[1]; }

// A product hinted as a normalised Hadamard matrix runs as a fast transform when the
// activations are one contiguous block of a width the transform kernels have.
bool hadamard_transform(const ggml_tensor* mm) {
    const ggml_tensor* x = mm->src[1];
    const int64_t n = x->ne[0];
    const bool width = n == 64 || n == 128 || n == 256 || n == 512 ||
                       ((n == 1024 || n == 2048 || n == 4096 || n == 8192) &&
                        size_t(n) * sizeof(float) <= kThreadgroupMemoryBytes);
    const bool hinted = mm->op_params[1] == GGML_HINT_SRC0_IS_HADAMARD;  // where ggml_mul_mat_set_hint puts it
    return hinted && is_f32(mm) && is_float(x) && ggml_is_contiguous(x) && ggml_is_contiguous(mm) && ggml_are_same_shape(x, mm) && width;
}

// F16 activations are read by the matrix-vector kernels of F16 weights (plain products
// only) and by the tiled matrix-matrix kernels; the dispatch picks the latter for wide
// enough weights and batches.
bool product_types(const ggml_tensor* mm, bool f16_vector_kernel, bool tiled) {
    const ggml_type w = mm->src[0]->type;
    if (unreadable_weight_type(w)) return false;
    if (mm->src[1]->type != GGML_TYPE_F16) return true;
    if (w == GGML_TYPE_BF16) return false;
    if (f16_vector_kernel && w == GGML_TYPE_F16) return true;
    return tiled;
}

bool mul_mat(const ggml_tensor* mm) {
    const ggml_tensor* w = mm->src[0];
    const ggml_tensor* x = mm->src[1];
    if (is_f32(w) && x->type == GGML_TYPE_F16 && hadamard_transform(mm)) return true;
    const bool tiled = !transposed(w) && !transposed(x) && w->ne[0] >= 64 && x->ne[1] > 8;
    return product_types(mm, true, tiled);
}

bool mul_mat_id(const ggml_tensor* mm) {
    const ggml_tensor* w = mm->src[0];
    const ggml_tensor* ids = mm->src[2];
    const bool tiled = w->ne[0] >= 64 && w->ne[2] <= 1024 && ids->ne[1] >= 32;
    return product_types(mm, false, tiled);
}

// ---- copies and row writes ---------------------------------------------------------

bool copy_types(ggml_type from, ggml_type to) {
    switch (from) {
        case GGML_TYPE_F32:
            return to == GGML_TYPE_F32 || to == GGML_TYPE_F16 || to == GGML_TYPE_BF16 || to == GGML_TYPE_I32 ||
                   legacy_block_type(to) ||
                   type_in(to, {GGML_TYPE_Q1_0, GGML_TYPE_Q2_0, GGML_TYPE_IQ4_NL, GGML_TYPE_TQ2_0});
        case GGML_TYPE_F16:
            return to == GGML_TYPE_F32 || to == GGML_TYPE_F16;
        case GGML_TYPE_BF16:
            return to == GGML_TYPE_F32 || to == GGML_TYPE_BF16;
        case GGML_TYPE_I32:
            return to == GGML_TYPE_F32 || to == GGML_TYPE_I32;
        default:
            if (legacy_block_type(from) || type_in(from, {GGML_TYPE_Q1_0, GGML_TYPE_Q2_0, GGML_TYPE_TQ2_0})) {
                return to == GGML_TYPE_F32 || to == GGML_TYPE_F16;
            }
            return false;
    }
}

bool set_rows_types(ggml_type from, ggml_type to) {
    if (from == GGML_TYPE_F16) return to == GGML_TYPE_F16;
    if (from != GGML_TYPE_F32) return false;
    return to == GGML_TYPE_F32 || to == GGML_TYPE_F16 || to == GGML_TYPE_BF16 || legacy_block_type(to) ||
           type_in(to, {GGML_TYPE_IQ4_NL, GGML_TYPE_TQ2_0});
}

bool concat(const ggml_tensor* n) {
    const ggml_type t = n->src[0]->type;
    if (n->src[1]->type != t || n->type != t) return false;
    return type_in(t, {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32,
                       GGML_TYPE_I64}) ||
           legacy_block_type(t);
}

// ---- operators of the DeepSeek engine ------------------------------------------------

// The indexer kernels are written for head width 128.
bool lightning_indexer(const ggml_tensor* n) {
    const ggml_tensor* q = n->src[0];
    const ggml_tensor* k = n->src[1];
    const ggml_tensor* mask = n->src[3];
    const bool key_type = type_in(k->type, {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) || legacy_block_type(k->type);
    return q->ne[0] == 128 && is_f32(n) && f32_rows(q) && f32_rows(n->src[2]) && mask->type == GGML_TYPE_F16 &&
           rows(mask) && rows(k) && key_type;
}

// Hyper-connection kernels: 24 mixing weights (four streams) for the combination, four
// streams for the post step.
bool hc_comb(const ggml_tensor* n) {
    return is_f32(n) && f32_rows(n->src[0]) && f32_rows(n->src[1]) && f32_rows(n->src[2]) && n->src[0]->ne[0] == 24 &&
           n->src[1]->ne[0] >= 3 && n->src[2]->ne[0] == 24;
}

bool hc_post(const ggml_tensor* n) {
    const ggml_tensor* comb = n->src[3];
    const bool comb_ok = comb == nullptr || (f32_rows(comb) && comb->ne[0] == 4 && comb->ne[1] == 4);
    return is_f32(n) && f32_rows(n->src[0]) && f32_rows(n->src[1]) && f32_rows(n->src[2]) && n->src[1]->ne[1] == 4 &&
           n->src[2]->ne[0] == 4 && comb_ok;
}

bool top_k_mask(const ggml_tensor* n) {
    const ggml_tensor* s = n->src[0];
    const auto absent_or = [&](int i, ggml_type t) { return n->src[i] == nullptr || n->src[i]->type == t; };
    return is_float(n) && s->type == n->type && s->nb[0] == ggml_type_size(s->type) &&
           n->nb[0] == ggml_type_size(n->type) && n->src[1]->type == GGML_TYPE_I32 && absent_or(2, GGML_TYPE_F32) &&
           absent_or(3, GGML_TYPE_I32) && absent_or(4, GGML_TYPE_I32);
}

}  // namespace

bool metal_kernel_takes(const ggml_tensor* n) {
    const ggml_tensor* a = n->src[0];
    const ggml_tensor* b = n->src[1];
    switch (n->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_TRANSPOSE:
        case GGML_OP_PERMUTE:
        case GGML_OP_REPEAT:
        case GGML_OP_CONV_TRANSPOSE_1D:
        case GGML_OP_ARGMAX:
        case GGML_OP_ROPE:
        case GGML_OP_ROPE_BACK:
        case GGML_OP_ARGSORT:
        case GGML_OP_TOP_K:
        case GGML_OP_ARANGE:
        case GGML_OP_SSM_SCAN:
        case GGML_OP_SSM_CONV:
        case GGML_OP_RWKV_WKV6:
        case GGML_OP_RWKV_WKV7:
        case GGML_OP_DIAG:
        case GGML_OP_OPT_STEP_ADAMW:
        case GGML_OP_OPT_STEP_SGD:
            return true;

        // Elementwise kernels walk whole rows of F32 or F16.
        case GGML_OP_SCALE:
            return rows(a) && (is_float(a) || a->type == GGML_TYPE_BF16);
        case GGML_OP_FILL:
        case GGML_OP_CLAMP:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_SIN:
        case GGML_OP_COS:
        case GGML_OP_LOG:
            return rows(a) && is_float(a);
        case GGML_OP_UNARY:  // every unary operator of this ggml has a kernel
            return ggml_get_unary_op(n) < GGML_UNARY_OP_COUNT && rows(a) && is_float(a);
        case GGML_OP_GLU:
            return ggml_get_glu_op(n) < GGML_GLU_OP_COUNT && ggml_is_contiguous_1(a) && is_float(a);
        case GGML_OP_LEAKY_RELU:
            return is_float(a);
        case GGML_OP_SILU_BACK:
            return is_f32(a) && is_f32(b) && is_f32(n) && ggml_is_contiguous(a) && ggml_is_contiguous(b) &&
                   ggml_is_contiguous(n) && ggml_are_same_shape(a, b);
        case GGML_OP_ADD:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_ADD_ID:
            return rows(a) && rows(b) && is_float(a) && a->type == b->type;
        case GGML_OP_ACC:
            return rows(a) && rows(b) && is_f32(a);
        case GGML_OP_CONCAT:
            return concat(n);

        // Reductions and normalisations read contiguous rows.
        case GGML_OP_SUM:
            return ggml_is_contiguous(a);
        case GGML_OP_TRI:
        case GGML_OP_SUM_ROWS:
        case GGML_OP_CUMSUM:
        case GGML_OP_MEAN:
        case GGML_OP_SOFT_MAX:
        case GGML_OP_GROUP_NORM:
        case GGML_OP_L2_NORM:
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
            return rows(a);
        case GGML_OP_COUNT_EQUAL:
            return a->type == GGML_TYPE_I32 && b->type == GGML_TYPE_I32 && n->type == GGML_TYPE_I64;
        case GGML_OP_ROLL:
            return ggml_is_contiguous(a);

        // Convolutions, pooling and padding: F32 images, F16 or F32 kernels.
        case GGML_OP_CONV_TRANSPOSE_2D:
            return ggml_is_contiguous(a) && ggml_is_contiguous(b) && is_float(a) && is_f32(b) && is_f32(n);
        case GGML_OP_COL2IM_1D:
            return (is_float(a) || a->type == GGML_TYPE_BF16) && n->type == a->type && ggml_is_contiguous(a) &&
                   ggml_is_contiguous(n);
        case GGML_OP_CONV_3D:
            return ggml_is_contiguous(a) && ggml_is_contiguous(b) && is_float(a) && is_f32(b);
        case GGML_OP_IM2COL:
            return ggml_is_contiguous(b) && is_f32(b) && is_float(n);
        case GGML_OP_CONV_2D:
            return ggml_is_contiguous(a) && is_float(a) && is_f32(b) && is_f32(n);
        case GGML_OP_CONV_2D_DW:
            return is_float(a) && is_f32(b) && is_f32(n);
        case GGML_OP_POOL_1D:
            return ggml_is_contiguous(a) && is_f32(a);
        case GGML_OP_UPSCALE:
        case GGML_OP_POOL_2D:
        case GGML_OP_PAD:
        case GGML_OP_PAD_REFLECT_1D:
        case GGML_OP_TIMESTEP_EMBEDDING:
            return is_f32(a);

        case GGML_OP_FLASH_ATTN_EXT:
            return flash_attention(n);
        case GGML_OP_MUL_MAT:
            return mul_mat(n);
        case GGML_OP_MUL_MAT_ID:
            return mul_mat_id(n);
        case GGML_OP_GET_ROWS:
            return !unreadable_weight_type(a->type);
        case GGML_OP_SET_ROWS:
            return set_rows_types(a->type, n->type);
        case GGML_OP_SET:
        case GGML_OP_CPY:
        case GGML_OP_DUP:
        case GGML_OP_CONT:
            return copy_types(a->type, n->type);

        // Recurrent operators: the delta-net kernel works on state rows of 32 lanes.
        case GGML_OP_GATED_DELTA_NET:
            return n->src[2]->ne[0] % 32 == 0;
        case GGML_OP_SOLVE_TRI:
            return is_f32(a);

        case GGML_OP_LIGHTNING_INDEXER:
            return lightning_indexer(n);
        case GGML_OP_DSV4_HC_COMB:
            return hc_comb(n);
        case GGML_OP_DSV4_HC_PRE:
            return is_f32(n) && f32_rows(a) && f32_rows(b);
        case GGML_OP_DSV4_HC_POST:
            return hc_post(n);
        case GGML_OP_TOP_K_MASK:
            return top_k_mask(n);

        // No Metal kernel: custom and map operators, training backward passes other
        // than the ones above, windowed and relative-position helpers, and the rest.
        default:
            return false;
    }
}

}  // namespace vxg::platform::standin
