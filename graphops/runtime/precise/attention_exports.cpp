// The exported precise attention builders.
#include <cmath>

#include "graphops/attention.h"
#include "graphops/fused_desc.h"
#include "runtime/precise/precise_attention_ops.h"

extern "C" {

// Passes attention requests from C callers to the shared graph builder, and builds the one-node
// vision form directly. Dense calls hand over capacity 0, sparse calls need a mask, and the
// backend variant takes either kind and then assigns the new nodes to one backend. The calls add
// nodes to ctx; the attention itself is computed when the graph runs.
ggml_tensor* vxg_attention_f32(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               ggml_tensor* sinks, float scale) {
    return vxg::build_precise_attention(ctx, q, k, v, mask, sinks, 0, scale);
}

ggml_tensor* vxg_attention_f32_sparse(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                      ggml_tensor* mask, ggml_tensor* sinks, int32_t capacity, float scale) {
    GGML_ASSERT(mask != nullptr);
    return vxg::build_precise_attention(ctx, q, k, v, mask, sinks, capacity, scale);
}

ggml_tensor* vxg_attention_f32_on_backend(ggml_context* ctx, ggml_backend_sched_t sched, ggml_backend_t backend,
                                          ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                          ggml_tensor* sinks, float scale, int32_t capacity) {
    GGML_ASSERT(sched != nullptr && backend != nullptr);
    ggml_tensor* result = vxg::build_precise_attention(ctx, q, k, v, mask, sinks, capacity, scale);
    // The walk back from result stops at these tensors, so their placement stays with the caller;
    // mask and sinks may be null entries.
    ggml_tensor* const operands[5] = {q, k, v, mask, sinks};
    vxg::pin_new_nodes_to_backend(sched, backend, result, operands, 5);
    return result;
}

ggml_tensor* vxg_vision_attention_f32(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
    GGML_ASSERT(q && k && v);
    GGML_ASSERT(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32);
    GGML_ASSERT(std::isfinite(scale));
    // The kernel takes the width of v from q, so the three widths must agree before the node
    // exists.
    GGML_ASSERT(q->ne[0] == 72 && k->ne[0] == 72 && v->ne[0] == 72);
    GGML_ASSERT(q->ne[1] >= 1 && k->ne[1] >= 1 && k->ne[1] == v->ne[1]);
    GGML_ASSERT(q->ne[2] == k->ne[2] && q->ne[2] == v->ne[2] && q->ne[3] == k->ne[3] && q->ne[3] == v->ne[3]);
    ggml_tensor* args[3] = {q, k, v};
    // Rows and heads swap places in the output: q [72, Nq, H, B] gives [72, H, Nq, B].
    return ggml_custom_4d(ctx, GGML_TYPE_F32, 72, q->ne[2], q->ne[1], q->ne[3], args, 3, vxg::vision_attention_cpu,
                          GGML_N_TASKS_MAX, vxg::new_attention_desc(ctx, VXG_VISION_ATTN_72, 0, 0, 0, scale));
}

}  // extern "C"
