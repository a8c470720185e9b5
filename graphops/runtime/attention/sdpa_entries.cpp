// Plain scaled-dot-product attention over 4-D records on caller memory.
#include "graphops/softmax_attention.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/graph/graph_support.h"
#include "runtime/memory/span_math.h"
#include "runtime/ops/op_entry_common.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {

bool same_dims(const TensorView4DDesc& d, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return d.ne0 == ne0 && d.ne1 == ne1 && d.ne2 == ne2 && d.ne3 == ne3;
}

// Returns the message of the first rule broken, or nullptr when the shapes fit together. Nothing
// broadcasts: for query [64, 8, 10, 2], key [64, 8, 12, 2] and value [32, 8, 12, 2], the result
// must be [32, 8, 10, 2] and the mask [12, 10, 8, 2]. The mask has the sequences before the heads
// because the scores it is added to are laid out that way.
const char* shape_problem(const TensorView4DDesc& r, const TensorView4DDesc& q, const TensorView4DDesc& k,
                          const TensorView4DDesc& v, const TensorView4DDesc* mask) {
    if (q.ne3 != k.ne3 || q.ne3 != v.ne3) return "scaled_dot_product_attention expects matching batch dimensions.";
    if (q.ne1 != k.ne1 || q.ne1 != v.ne1) return "scaled_dot_product_attention expects matching head counts.";
    if (q.ne0 != k.ne0) return "scaled_dot_product_attention expects query and key to share the key dimension.";
    if (k.ne2 != v.ne2) return "scaled_dot_product_attention expects key and value to share the sequence dimension.";
    if (!same_dims(r, v.ne0, q.ne1, q.ne2, q.ne3))
        return "scaled_dot_product_attention expects result shape [value_dim, heads, seq_q, batch].";
    if (mask && !same_dims(*mask, k.ne2, q.ne2, q.ne1, q.ne3))
        return "scaled_dot_product_attention expects mask shape [seq_k, seq_q, heads, batch].";
    return nullptr;
}

// Explicit attention from the matrix products and soft-max.
ggml_tensor* explicit_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* value,
                                ggml_tensor* mask, float scale) {
    // Turns value from [value_dim, heads, seq_k, batch] into [seq_k, value_dim, heads, batch], so
    // that the last product sums over seq_k. The copy is needed because ggml_mul_mat refuses a
    // transposed first operand.
    ggml_tensor* vp = ggml_permute(ctx, value, 1, 2, 0, 3);
    ggml_tensor* vt = node_or_fail(vp ? ggml_cont(ctx, vp) : nullptr, "Failed to create ggml attention value permutation node.");
    // Key and query arrive as [key_dim, seq, heads, batch], which makes the scores [seq_k, seq_q,
    // heads, batch].
    ggml_tensor* scores = node_or_fail(ggml_mul_mat(ctx, k, q), "Failed to create ggml attention score node.");
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    // The scale is applied before the mask is added, so mask entries act on scaled scores. The
    // soft-max runs along seq_k.
    ggml_tensor* p = node_or_fail(ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f), "Failed to create ggml soft_max_ext node.");
    // The product is [value_dim, seq_q, heads, batch]; swapping the middle axes gives the order of
    // the result record.
    ggml_tensor* o = ggml_mul_mat(ctx, vt, p);
    if (o) o = ggml_permute(ctx, o, 0, 2, 1, 3);
    return node_or_fail(o ? ggml_cont(ctx, o) : nullptr, "Failed to create ggml attention output node.");
}

int sdpa(const TensorView4DDesc* result, const TensorView4DDesc* query, const TensorView4DDesc* key,
         const TensorView4DDesc* value, const TensorView4DDesc* mask_desc, bool use_mask, float scale) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(query, "query") || !validate_desc_ptr(key, "key") ||
        !validate_desc_ptr(value, "value") || (use_mask && !validate_desc_ptr(mask_desc, "mask")))
        return 0;
    // With use_mask off, the mask pointer is neither validated nor read, even when it is not null.
    const TensorView4DDesc* mask = use_mask ? mask_desc : nullptr;
    if (!all_standard({result, query, key, value}) || (mask && !can_map_standard_view(*mask)))
        return fail("Tensor layout is not supported by the ggml scaled_dot_product_attention path.");
    if (const char* problem = shape_problem(*result, *query, *key, *value, mask)) return fail(problem);
    // The scores and their soft-max come from the extents alone: refuse what no device holds.
    const uint64_t scores = product_or_max({key->ne2, query->ne2, query->ne1, query->ne3, 4});
    if (!device_can_hold({scores, scores})) return fail("Failed to allocate ggml backend buffer.");

    call.make_context(4u << 20, "Failed to create ggml context.");
    // Zero-copy up to the first record that cannot be wrapped, views from there on.
    const TensorView4DDesc* records[5] = {result, query, key, value, mask};
    BoundOperand ops[5];
    bool wrapping = true;
    for (int i = 0; i < (mask ? 5 : 4); ++i) {
        // The && stops further wrap attempts after the first failure. If key fails, result and
        // query stay wrapped while key, value and mask are bound.
        wrapping = wrapping && call.wrap(*records[i], ops[i]);
        if (!wrapping) call.bind(*records[i], ops[i]);
        if (!ops[i]) entry_failure("Failed to allocate ggml scaled_dot_product_attention tensors.");
    }
    BoundOperand &r = ops[0], &qb = ops[1], &kb = ops[2], &vb = ops[3], &mb = ops[4];
    ggml_context* ctx = call.ctx();
    // Swaps heads and sequence to give [key_dim, seq, heads, batch], the order both attention
    // paths take.
    ggml_tensor* q = ggml_permute(ctx, qb.view(), 0, 2, 1, 3);
    ggml_tensor* k = ggml_permute(ctx, kb.view(), 0, 2, 1, 3);
    if (!q || !k) entry_failure("Failed to create ggml attention permutation nodes.");
    // The soft-max reads its mask densely; a padded caller mask is packed first.
    ggml_tensor* m = mask ? cont_or_fail(ctx, mb.view(), "Failed to create ggml soft_max_ext node.") : nullptr;

    ggml_tensor* o = nullptr;
    // The fused operator is tried only without a mask and on CUDA. Key and value are rounded to
    // half precision for it, while the query keeps its type.
    if (!mask && g_backend_type.load() == kBackendCuda) {
        ggml_tensor* kh = ggml_cast(ctx, k, GGML_TYPE_F16);
        // Here value stays [value_dim, seq_k, heads, batch], not transposed as in
        // explicit_attention.
        ggml_tensor* vp = ggml_permute(ctx, vb.view(), 0, 2, 1, 3);
        ggml_tensor* vh = vp ? ggml_cast(ctx, vp, GGML_TYPE_F16) : nullptr;
        if (kh && vh)
            o = vxg_flash_attn_ext_guarded(ctx, call.backend(), "scaled_dot_product_attention", q, kh, vh, nullptr, scale,
                                           0.0f, 0.0f, nullptr, GGML_PREC_F32);
    }
    // A null from a cast, the permutation or the guarded call is not an error; it leads to the
    // explicit graph, which also serves masked calls and other backends.
    if (!o) o = explicit_attention(ctx, q, k, vb.view(), m, scale);
    return finish_one_graph(call, o, r, logical_bytes(*result), false, {&qb, &kb, &vb, &mb}, result->data,
                            {"Failed to create ggml attention output copy node."});
}

}  // namespace

}  // namespace vxg

extern "C" int VXGgml_ScaledDotProductAttentionF32(const VXGgmlTensorView4DDesc* result,
                                                   const VXGgmlTensorView4DDesc* query,
                                                   const VXGgmlTensorView4DDesc* key,
                                                   const VXGgmlTensorView4DDesc* value,
                                                   const VXGgmlTensorView4DDesc* mask, int32_t use_mask, float scale) {
    return vxg::ggml_entry("scaled_dot_product_attention",
                           [&] { return vxg::sdpa(result, query, key, value, mask, use_mask != 0, scale); });
}
