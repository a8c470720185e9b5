// Row soft-max, its backward pass, and the causal soft-max with attention sinks that
// turns precomputed attention scores into probabilities in place.
#include <cmath>
#include <vector>

#include "graphops/softmax_attention.h"
#include "runtime/core/backend.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// The lambda only builds the node; the shape rule and the message for each kind of failure go to
// single_input_entry as arguments. ggml_soft_max normalises along ne[0], so each row of src
// becomes probabilities that sum to 1.
int softmax(const TensorView4DDesc* result, const TensorView4DDesc* src) {
    return single_input_entry(result, src, same_shape,
                              {"Source tensor shape does not match result shape for ggml softmax.",
                               "Tensor layout is not supported by the ggml softmax Metal path.", 1u << 20,
                               "Failed to create ggml contiguous softmax input.", "Failed to create ggml softmax node.",
                               "Failed to create ggml output copy node."},
                              [](ggml_context* ctx, ggml_tensor* x) { return ggml_soft_max(ctx, x); });
}

// y * (g - sum_rows(g * y)), for backends without the soft-max backward operator.
ggml_tensor* softmax_grad_explicit(ggml_context* ctx, ggml_tensor* g, ggml_tensor* y) {
    // For one row with y = (0.25, 0.75) and g = (1, 2), gy is (0.25, 1.5), its sum 1.75, diff
    // (-0.75, 0.25) and the result (-0.1875, 0.1875). The result adds up to 0 because y adds up to
    // 1.
    ggml_tensor* gy = node_or_fail(ggml_mul(ctx, y, g), "Failed to create ggml softmaxgrad mul node.");
    ggml_tensor* sums = node_or_fail(ggml_sum_rows(ctx, gy), "Failed to create ggml softmaxgrad sum_rows node.");
    // sums has one value per row. ggml repeats the second operand to the shape of the first, so g
    // has to stand on the left.
    ggml_tensor* diff = node_or_fail(ggml_sub(ctx, g, sums), "Failed to create ggml softmaxgrad subtract node.");
    // This last node is returned unchecked; softmax_grad passes whichever form it ends up with
    // through node_or_fail.
    return ggml_mul(ctx, y, diff);
}

int softmax_grad(const TensorView4DDesc* result, const TensorView4DDesc* adj, const TensorView4DDesc* val,
                 bool accumulate) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(adj, "adj") || !validate_desc_ptr(val, "val"))
        return 0;
    // The descriptors are dereferenced here, so the null checks above have to come first.
    if (!same_shape(*result, *adj) || !same_shape(*result, *val)) return fail("Tensor shape mismatch passed to ggml softmaxgrad.");
    if (!all_standard({result, adj, val})) return fail("Tensor layout is not supported by the ggml softmaxgrad Metal path.");
    call.make_context(2u << 20, "Failed to create ggml context.");
    BoundOperand r, a, v;
    call.bind_group(true, member(*result, r), member(*adj, a), member(*val, v));
    if (!all_bound({&r, &a, &v})) entry_failure("Failed to allocate ggml tensor views.");
    ggml_context* ctx = call.ctx();
    const char* cont_message = "Failed to create ggml contiguous softmaxgrad inputs.";
    ggml_tensor* g = cont_or_fail(ctx, a.view(), cont_message);
    ggml_tensor* y = cont_or_fail(ctx, v.view(), cont_message);
    // Both inputs are contiguous copies, y being the soft-max output and not its input. Scale 1
    // and bias 0 reduce the extended operator to the plain backward pass.
    ggml_tensor* dx = ggml_soft_max_ext_back(ctx, g, y, 1.0f, 0.0f);
    // The node has to exist before the backend can be asked about it. If it is refused, it stays
    // behind in the context but is not computed, since the graph is built from the dx that
    // replaces it.
    if (!backend_supports_op(dx)) dx = softmax_grad_explicit(ctx, g, y);
    node_or_fail(dx, "Failed to create ggml softmaxgrad output node.");
    // Here the graph reads the old contents of result as well as writing them, so accumulate is
    // also handed to finish_one_graph below.
    if (accumulate) {
        ggml_tensor* prev = cont_or_fail(ctx, r.view(), "Failed to create ggml contiguous softmaxgrad accumulation input.");
        dx = node_or_fail(ggml_add(ctx, dx, prev), "Failed to create ggml softmaxgrad accumulation node.");
    }
    return finish_one_graph(call, dx, r, logical_bytes(*result), accumulate, {&a, &v}, result->data,
                            {"Failed to create ggml softmaxgrad output copy node."});
}

// 0 where query row i (at position pos_offset + i) may see key j, else -inf.
std::vector<ggml_fp16_t> causal_mask(int32_t seq_len, int32_t kv_len, int32_t pos_offset, int32_t window) {
    // Half precision matches the F16 mask tensor that receives these values. F16 can hold -inf,
    // and after the exponential a closed key gets a probability of exactly 0.
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(size_t(seq_len) * size_t(kv_len));
    for (int64_t i = 0; i < seq_len; ++i) {
        // The sum is taken in 64 bits so that a large pos_offset plus i cannot overflow int32.
        const int64_t p = int64_t(pos_offset) + i;
        for (int64_t j = 0; j < kv_len; ++j) {
            // With pos_offset 10, window 3 and i = 0, p is 10 and keys 8, 9 and 10 are visible. A
            // window of 0 or less drops the lower bound and leaves the plain causal rule.
            const bool visible = j <= p && (window <= 0 || j > p - window);
            // Keys vary fastest, as in the mask tensor with ne[0] = kv_len: for kv_len 13, row 2
            // and key 1 land at index 27.
            mask[size_t(i * kv_len + j)] = visible ? open : closed;
        }
    }
    return mask;
}

// Overwrites scores with the probabilities. sinks may be null; otherwise it must hold one float
// per head, because heads values are read from it. The nodes are built first, then the buffer is
// allocated, and only then can mask and sinks be filled.
int softmax_with_sinks(const TensorView3DDesc* scores, const float* sinks, int32_t heads, int32_t seq_len,
                       int32_t kv_len, int32_t pos_offset, int32_t window, float scale) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(scores, "scores")) return 0;
    // The descriptor lists its dimensions from the outermost inwards, while ggml counts from the
    // innermost, so dim2 is ne[0], the axis being normalised.
    if (scores->dim0 != heads || scores->dim1 != seq_len || scores->dim2 != kv_len)
        return fail("scores tensor shape doesn't match (num_heads, seq_len, kv_len) in SoftmaxWithSinks.");
    if (!can_map_standard_view(*scores)) return fail("scores layout is not supported by the SoftmaxWithSinks Metal path.");
    call.make_context(4u << 20, "Failed to create ggml context for SoftmaxWithSinks.");
    BoundOperand s;
    // bind is the fallback for when wrap returns false; the test on s below covers both routes.
    if (!call.wrap(*scores, s)) call.bind(*scores, s);
    if (!s) entry_failure("Failed to allocate scores binding in SoftmaxWithSinks.");
    ggml_context* ctx = call.ctx();
    // One mask of kv_len by seq_len serves all heads: its third dimension is 1 and soft_max_ext
    // reuses it for each head.
    ggml_tensor* mask = node_or_fail(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kv_len, seq_len, 1, 1),
                                     "Failed to allocate mask tensor in SoftmaxWithSinks.");
    ggml_tensor* sink_t =
        sinks ? node_or_fail(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, heads), "Failed to allocate sinks tensor in SoftmaxWithSinks.")
              : nullptr;
    const char* node_message = "Failed to create soft_max_ext node in SoftmaxWithSinks.";
    // The operator computes soft-max(scores * scale + mask), so scaling does not touch the mask
    // values.
    ggml_tensor* p = ggml_soft_max_ext(ctx, cont_or_fail(ctx, s.view(), node_message), mask, scale, 0.0f);
    node_or_fail(p, node_message);
    // A sink adds exp(sink) to its head's denominator, without scale and without an output column,
    // so rows sum to less than 1. With 13 zero scores, all visible, and a sink of 0, each key gets
    // 1/14. It must be attached before the graph is built, or the graph would not reach sink_t.
    if (sink_t) ggml_soft_max_add_sinks(p, sink_t);
    ggml_cgraph* graph = call.output_graph(p, s.view(), "Failed to create output cpy node in SoftmaxWithSinks.",
                                           "Failed to create graph in SoftmaxWithSinks.");
    call.alloc_buffer("Failed to allocate backend buffer in SoftmaxWithSinks.");
    call.upload(s);
    host_read_barrier();
    const std::vector<ggml_fp16_t> m = causal_mask(seq_len, kv_len, pos_offset, window);
    // ggml_backend_tensor_set needs the storage allocated above and copies before it returns, so m
    // need only live until then.
    ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
    if (sink_t) ggml_backend_tensor_set(sink_t, sinks, 0, size_t(heads) * sizeof(float));
    call.compute(graph, "graph compute failed in SoftmaxWithSinks.");
    return call.finish(s, scores->data);
}

}  // namespace

}  // namespace vxg

extern "C" {

int VXGgml_SoftmaxF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* src) {
    return vxg::ggml_entry("softmax", [&] { return vxg::softmax(result, src); });
}

int VXGgml_SoftmaxGradF32(const VXGgmlTensorView4DDesc* result, const VXGgmlTensorView4DDesc* adj,
                          const VXGgmlTensorView4DDesc* val, int32_t accumulate) {
    // C callers pass an int32_t, and any value other than zero means accumulate.
    return vxg::ggml_entry("softmaxgrad", [&] { return vxg::softmax_grad(result, adj, val, accumulate != 0); });
}

int VXGgml_AttentionSoftmaxWithSinksF32(const VXGgmlTensorView3DDesc* scores, const float* sinks, int32_t num_heads,
                                        int32_t seq_len, int32_t kv_len, int32_t pos_offset, int32_t window,
                                        float scale) {
    return vxg::ggml_entry("attention softmax with sinks", [&] {
        return vxg::softmax_with_sinks(scores, sinks, num_heads, seq_len, kv_len, pos_offset, window, scale);
    });
}

}  // extern "C"
