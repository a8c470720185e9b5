// The attention output projection added to the residual, then the normalised stream and
// the mixture-of-experts router logits, three results from one graph.
#include "graphops/fused_blocks.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"
#include "runtime/fused/fused_block_framework.h"
#include "runtime/fused/fused_block_graph.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/graph/host_read_barrier.h"

namespace vxg {

namespace {

constexpr const char* kShape = "fused_outproj_norm_router: weight or view shape mismatch.";

// Filled by position in the exported entry, so reordering fields here means reordering that
// initialiser. The descriptor and norm pointers are borrowed from the caller.
struct RouterArgs {
    const TensorView2DDesc* residual;
    const TensorView2DDesc* input;
    QuantizedWeightDesc out_proj;
    const float* norm;
    int count;
    float eps;
    const TensorView2DDesc* normed;
    QuantizedWeightDesc router;
    const TensorView2DDesc* logits;
};

// Nothing here reaches ggml unchecked: the out projection maps input features onto the
// residual's, the router the residual's onto the logits', and every view has the same rows.
bool router_shapes_fit(const RouterArgs& a) {
    // These reads need all four descriptors to have passed validate_desc_ptr, which
    // outproj_norm_router does first.
    const int64_t hidden = a.residual->cols, rows = a.residual->rows;
    if (!a.norm || a.count != hidden || !weight_desc_set(a.out_proj) || !weight_desc_set(a.router)) return false;
    if (a.input->rows != rows || a.normed->rows != rows || a.logits->rows != rows || a.normed->cols != hidden)
        return false;
    // For example, a 4 x 1024 input, a 4 x 512 residual and 4 x 64 logits need out_proj to map
    // 1024 to 512 and router 512 to 64; normed is then 4 x 512 and count 512.
    if (a.out_proj.ne0 != a.input->cols || a.out_proj.ne1 != hidden || a.router.ne0 != hidden ||
        a.router.ne1 != a.logits->cols)
        return false;
    return weight_desc_usable(a.out_proj) && weight_desc_usable(a.router);
}

// Reads binding.bytes bytes from offset 0 of the storage tensor, so host must point to at least
// that much writable memory.
void download(const BoundOperand& op, void* host) {
    ggml_backend_tensor_get(op.binding.base, host, 0, size_t(op.binding.bytes));
}

// Computes h = residual + out_proj . input, normed = scaled RMS norm of h, and logits = router .
// normed in a single graph, then overwrites residual with h.
int outproj_norm_router(const RouterArgs& a) {
    FusedCall call;
    if (!call.begin()) return 0;
    if (!validate_desc_ptr(a.residual, "residual") || !validate_desc_ptr(a.input, "input") ||
        !validate_desc_ptr(a.normed, "normed_out") || !validate_desc_ptr(a.logits, "router_out"))
        return 0;
    if (!router_shapes_fit(a)) return fail(kShape);

    call.make_context(4u << 20, "fused_outproj_norm_router: context failed.");
    BoundOperand r, n, l, x;
    // A single flag serves all four views, so one that cannot be mapped turns mapping off for the
    // whole call.
    const bool mappable = can_map_standard_view(*a.residual) && can_map_standard_view(*a.input) &&
                          can_map_standard_view(*a.normed) && can_map_standard_view(*a.logits);
    call.bind_views({{a.residual, &r}, {a.normed, &n}, {a.logits, &l}}, {{a.input, &x}}, mappable);
    const char* tensors = "fused_outproj_norm_router: tensor alloc failed.";
    const BoundWeight wo = call.bind_weight(a.out_proj, tensors);
    const BoundWeight g = call.bind_vector(a.norm, a.count, tensors);
    const BoundWeight wr = call.bind_weight(a.router, tensors);
    if (!r || !n || !l || !x) return fail(tensors);

    ggml_context* ctx = call.ctx();
    BonsaiGraphScope scope;
    ggml_tensor* proj = weight_product(ctx, wo, x.view());
    ggml_tensor* h = proj ? ggml_add(ctx, proj, r.view()) : nullptr;
    ggml_tensor* normed = rms_norm_scaled(ctx, h, a.eps, g.tensor);
    // The router reads the normed node itself, not the caller's view it is copied to, so the
    // logits do not depend on that copy.
    ggml_tensor* logits = normed ? ggml_mul_mat(ctx, wr.tensor, normed) : nullptr;
    ggml_cgraph* graph = logits ? ggml_new_graph(ctx) : nullptr;
    if (!graph) return fail("fused_outproj_norm_router: graph failed.");
    // Each result gets its own copy into a caller view. ggml_build_forward_expand adds only nodes
    // the graph does not hold yet, so h and normed are computed once although later results depend
    // on them. The first copy overwrites the residual, which leaves the others unchanged because
    // normed reads the node h.
    for (auto [value, view] : {std::pair{h, r.view()}, std::pair{normed, n.view()}, std::pair{logits, l.view()}}) {
        ggml_tensor* out = ggml_cpy(ctx, value, view);
        if (!out) return fail("fused_outproj_norm_router: graph failed.");
        ggml_set_output(out);
        ggml_build_forward_expand(graph, out);
    }
    if (!call.allocate(graph, false)) return fail("fused_outproj_norm_router: alloc failed.");

    call.upload(r);
    call.upload(x);
    // normed and logits are written but not read by the graph, so only residual and input need
    // their old contents uploaded.
    call.upload_written_span(n, logical_bytes(*a.normed));
    call.upload_written_span(l, logical_bytes(*a.logits));
    call.upload_weights({&wo, &wr, &g}, "fused_outproj_norm_router");
    call.compute(graph, "fused_outproj_norm_router: compute failed.");
    host_read_barrier();
    // The downloads below must see finished results, so the backend is synchronised first. With
    // zero copy the results are already in the caller's memory and the wait alone is enough.
    synchronize_checked(call.backend());
    if (!call.zero_copy()) {
        download(r, a.residual->data);
        download(n, a.normed->data);
        download(l, a.logits->data);
    }
    return succeed();
}

}  // namespace

}  // namespace vxg

// eps comes before norm_count in this signature but after count in RouterArgs, so the initialiser
// swaps them.
extern "C" int VXGgml_FusedOutProjNormRouterQuantF32(
    const VXGgmlTensorView2DDesc* residual, const VXGgmlTensorView2DDesc* input, const void* out_proj,
    int out_proj_type, int64_t out_proj_ne0, int64_t out_proj_ne1, uint64_t out_proj_bytes, const float* norm_weight,
    float eps, int norm_count, const VXGgmlTensorView2DDesc* normed_out, const void* router, int router_type,
    int64_t router_ne0, int64_t router_ne1, uint64_t router_bytes, const VXGgmlTensorView2DDesc* router_out) {
    using namespace vxg;
    return guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in fused outproj+norm+router."}, 0, [&] {
        return outproj_norm_router(
            RouterArgs{residual, input,
                       caller_weight(out_proj, out_proj_type, out_proj_ne0, out_proj_ne1, out_proj_bytes),
                       norm_weight, norm_count, eps, normed_out,
                       caller_weight(router, router_type, router_ne0, router_ne1, router_bytes), router_out});
    });
}
