// Row gather and its gradient (scatter-add) on caller memory. Index values come from the
// caller, so they are range-checked before ggml sees them.
#include <algorithm>
#include <vector>

#include "graphops/elementwise.h"
#include "runtime/ops/op_entry_common.h"

namespace vxg {

namespace {

// Each scatter step holds five tensors; more steps than this would need a context of
// hundreds of megabytes, so such lists are refused instead.
constexpr int64_t kMaxScatterIndices = 65536;

// Row i of result becomes row ids[i] of src, so ids {0, 3, 2} on a four-row src pick its rows 0, 3
// and 2. With accumulate, the old result row is added on top. Every shape, layout and index check
// comes before make_context, so a call refused by one of them has built no graph and left result
// as it was. A negative index is refused here, while index_select_grad skips it.
int index_select(const TensorView2DDesc* result, const TensorView2DDesc* src, const ContiguousTensorDesc* indices,
                 bool accumulate) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(result, "result") || !validate_desc_ptr(src, "src") ||
        !validate_desc_ptr(indices, "indices"))
        return 0;
    // Each index yields exactly one row, so the index count has to equal result->rows; only the
    // column counts of result and src must agree.
    if (result->cols != src->cols || indices->count != result->rows)
        return fail("Tensor shape mismatch passed to ggml indexselect.");
    if (!can_map_standard_view(*result) || !can_map_standard_view(*src))
        return fail("Tensor layout is not supported by the ggml indexselect Metal path.");
    std::vector<int32_t> ids;
    if (!read_i32_values(ids, *indices, "indices")) return 0;
    if (!ids_within(ids, src->rows)) return fail("Index out of range passed to ggml indexselect.");

    call.make_context(2u << 20, "Failed to create ggml context.");
    BoundOperand r, s;
    call.bind_group(true, member(*result, r), member(*src, s));
    ggml_context* ctx = call.ctx();
    ggml_tensor* k = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, indices->count);
    if (!all_bound({&r, &s}) || !k) entry_failure("Failed to allocate ggml tensors.");
    ggml_tensor* rows = cont_or_fail(ctx, s.view(), "Failed to create ggml contiguous indexselect input.");
    rows = node_or_fail(ggml_get_rows(ctx, rows, k), "Failed to create ggml get_rows node.");
    if (accumulate) {
        // prev is a contiguous copy node of the old result, so the sum is formed from it before
        // the finished rows are written back through r.
        ggml_tensor* prev = cont_or_fail(ctx, r.view(), "Failed to create ggml contiguous indexselect accumulation input.");
        rows = node_or_fail(ggml_add(ctx, rows, prev), "Failed to create ggml indexselect accumulation node.");
    }
    // The ids are handed over as a callback, not written here, because k is still only a node
    // under construction; index_select_grad does the same write by hand after alloc_buffer.
    return finish_one_graph(call, rows, r, logical_bytes(*result), accumulate, {&s}, result->data,
                            {"Failed to create ggml indexselect output copy node."}, [&] { call.set_i32(k, ids); });
}

// Adds row i of adj to row ids[i] of grad, one chained graph step per index. With ids {2, -1, 2},
// grad row 2 receives adj rows 0 and 2, and adj row 1 is dropped.
int index_select_grad(const TensorView2DDesc* grad, const TensorView2DDesc* adj, const ContiguousTensorDesc* indices) {
    GenericCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(grad, "grad") || !validate_desc_ptr(adj, "adj") || !validate_desc_ptr(indices, "indices"))
        return 0;
    if (adj->rows != indices->count || grad->cols != adj->cols)
        return fail("Tensor shape mismatch passed to ggml indexselectgrad.");
    if (!can_map_standard_view(*grad) || !can_map_standard_view(*adj))
        return fail("Tensor layout is not supported by the ggml indexselectgrad Metal path.");
    std::vector<int32_t> ids;
    if (!read_i32_values(ids, *indices, "indices")) return 0;
    int64_t n = 0;
    // One pass checks the upper bound and counts the non-negative ids, since the comparison adds 0
    // or 1. The limit and the sizes below depend on n, the number of steps really built, not on
    // ids.size().
    for (int32_t id : ids) {
        if (id >= grad->rows) return fail("Index out of range passed to ggml indexselectgrad.");
        n += id >= 0;
    }
    if (n > kMaxScatterIndices) return fail("Too many indices passed to ggml indexselectgrad.");

    // Six nodes per step leave room above the five tensors each step creates, and 64 covers the
    // copies around the loop. The floor of 16384 holds up to n = 2720; 2721 indices already give
    // 16390.
    const int64_t nodes = std::max<int64_t>(16384, 6 * n + 64);
    call.make_context(ggml_graph_overhead_custom(size_t(nodes), false) + (16u << 20) +
                          size_t(n) * 5 * ggml_tensor_overhead(),
                      "Failed to create ggml context.");
    BoundOperand g, a;
    call.bind_group(true, member(*grad, g), member(*adj, a));
    if (!all_bound({&g, &a})) entry_failure("Failed to allocate ggml tensors.");
    ggml_context* ctx = call.ctx();
    const char* cont_message = "Failed to create ggml contiguous indexselectgrad inputs.";
    ggml_tensor* acc = cont_or_fail(ctx, g.view(), cont_message);
    ggml_tensor* rows = cont_or_fail(ctx, a.view(), cont_message);
    // Remembers which id belongs to which index tensor, because the values can be written only
    // once the buffer exists.
    std::vector<std::pair<ggml_tensor*, int32_t>> slots;
    slots.reserve(size_t(n));
    const char* scatter_message = "Failed to create ggml indexselectgrad scatter-add node.";
    const size_t row_bytes = size_t(adj->cols) * 4;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0) continue;
        ggml_tensor* k = node_or_fail(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), scatter_message);
        // cur is read from the latest acc, not from the original grad, so a repeated id sees the
        // sum left by its earlier step. Taking it from the first copy would lose all but the last
        // contribution.
        ggml_tensor* cur = node_or_fail(ggml_get_rows(ctx, acc, k), scatter_message);
        // The offset uses i, the position in the full list, so skipped negative ids still use up
        // their row of adj.
        ggml_tensor* v = node_or_fail(ggml_view_2d(ctx, rows, adj->cols, 1, row_bytes, i * row_bytes), scatter_message);
        ggml_tensor* sum = node_or_fail(ggml_add(ctx, cur, v), scatter_message);
        acc = node_or_fail(ggml_set_rows(ctx, acc, sum, k), scatter_message);
        slots.emplace_back(k, ids[i]);
    }
    ggml_tensor* out = node_or_fail(ggml_cpy(ctx, acc, g.view()), "Failed to create ggml indexselectgrad output copy node.");
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, size_t(nodes), false);
    if (!graph) entry_failure("Failed to create ggml graph.");
    ggml_build_forward_expand(graph, out);
    call.alloc_buffer("Failed to allocate ggml backend buffer.");
    call.upload(g);
    call.upload(a);
    // Runs after alloc_buffer, which gives the index tensors their storage, and before compute,
    // which reads them.
    for (const auto& [k, id] : slots) call.set_i32(k, {id});
    call.compute(graph, "ggml backend graph execution failed.");
    return call.finish(g, grad->data);
}

}  // namespace

}  // namespace vxg

extern "C" {

int VXGgml_IndexSelectF32(const VXGgmlTensorView2DDesc* result, const VXGgmlTensorView2DDesc* src,
                          const VXGgmlContiguousTensorDesc* indices, int32_t accumulate) {
    return vxg::ggml_entry("indexselect", [&] { return vxg::index_select(result, src, indices, accumulate != 0); });
}

int VXGgml_IndexSelectGradF32(const VXGgmlTensorView2DDesc* grad, const VXGgmlTensorView2DDesc* adj,
                              const VXGgmlContiguousTensorDesc* indices) {
    return vxg::ggml_entry("indexselectgrad", [&] { return vxg::index_select_grad(grad, adj, indices); });
}

}  // extern "C"
