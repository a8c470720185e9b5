#include "runtime/fused/fused_block_framework.h"

#include "runtime/core/entry.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/tensor_parallel/tp_plan.h"
#include "runtime/memory/weight_types.h"

namespace vxg {

bool FusedCall::bind_views(std::initializer_list<ViewSlot> written, std::initializer_list<ViewSlot> inputs,
                           bool try_zero_copy) {
    zero_copy_ = try_zero_copy;
    for (const ViewSlot& s : written) zero_copy_ = zero_copy_ && wrap(*s.desc, *s.op);
    for (const ViewSlot& s : inputs) zero_copy_ = zero_copy_ && wrap(*s.desc, *s.op);
    if (zero_copy_) return true;
    // The wraps already made stay with the call: their tensors remain in the context, and
    // allocating the context initialises views of them through their buffer.
    // Written views are written row by row at their stride, so they are never packed.
    for (const ViewSlot& s : written) *s.op = {create_standard_binding(ctx(), *s.desc), s.desc->data, false};
    for (const ViewSlot& s : inputs) bind(*s.desc, *s.op);
    return false;
}

BoundWeight FusedCall::bind_vector(const float* data, int64_t count, const char* message) {
    return bind_weight(QuantizedWeightDesc{data, GGML_TYPE_F32, count, 1, count * int64_t(sizeof(float))}, message);
}

void FusedCall::upload_weights(std::initializer_list<const BoundWeight*> weights, const char* label) {
    for (const BoundWeight* w : weights) upload_weight(*w, label);
}

bool FusedCall::allocate(ggml_cgraph* graph, bool reuse) {
    tried_reuse_ = reuse;
    if (reuse && alloc_graph_reuse_gallocr(graph)) return true;
    compute_.reset(ggml_backend_alloc_ctx_tensors(ctx(), backend_));
    return bool(compute_);
}

int FusedCall::hand_back(const BoundOperand& written, void* host) {
    const int ok = finish(written, host);
    if (tried_reuse_ && compute_) host_read_barrier();
    return ok;
}

void FusedCall::hand_over(FfnTpPending& rec) {
    rec.context = std::move(ctx_);
    rec.buffer = std::move(compute_);
    rec.host_buffers = std::move(buffers_);
    buffers_.clear();
    // Only an input can have been packed; its copy stays with the graph that read it.
    rec.staging.clear();
    if (!packed_.empty()) rec.staging = std::move(packed_.front());
    packed_.clear();
}

bool weight_desc_set(const QuantizedWeightDesc& w) { return w.data && w.ne0 >= 1 && w.ne1 >= 1 && w.bytes >= 1; }

bool weight_desc_usable(const QuantizedWeightDesc& w) {
    return weight_type_for_product(w.type) && weight_fits_bytes(w.type, w.ne0, w.ne1, w.bytes);
}

int finish_plan(FusedCall& call, FfnTpPending& rec, ggml_cgraph* graph, ggml_tensor* boundary,
                const BoundOperand& written, void* host, void** plan_out) {
    rec.plan.reset();
    rec.plan.graph = graph;
    rec.plan.boundary = {boundary};
    if (!tp_plan_segments(rec.plan, {boundary})) {
        rec.reset();
        return 0;
    }
    if (!written.zero_copy) {
        rec.plan.output_tensor = written.binding.base;
        rec.plan.output_host = host;
        rec.plan.output_bytes = size_t(written.binding.bytes);
    }
    call.hand_over(rec);
    *plan_out = &rec.plan;
    return succeed();
}

}  // namespace vxg
