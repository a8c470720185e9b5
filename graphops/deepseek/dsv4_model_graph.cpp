#include "deepseek/dsv4_model_graph.h"

#include <cstdlib>

#include "ggml-cpu.h"
#include "graphops/dsv4_fused.h"
#include "graphops/fused_desc.h"
#include "graphops/matmul.h"

namespace vxg_dsv4 {

void graph_builder::pin(ggml_tensor* t, int d) const {
    if (!t || d < 0 || d >= kMaxBackendIndices) return;
    ggml_backend_t b = model.layer_backends[size_t(d)];
    if (!b || !result.sched) return;
    if (t->op == GGML_OP_NONE || ggml_backend_supports_op(b, t)) ggml_backend_sched_set_tensor_backend(result.sched, t, b);
}

ggml_tensor* graph_builder::fused_node(int32_t kind, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                       const std::vector<ggml_tensor*>& sources, int device, int32_t i0, int32_t i1,
                                       int32_t i2, int32_t i3, float f0, float f1) {
    vxg_dsv4_fused_desc d{};
    d.magic = VXG_DSV4_FUSED_MAGIC;
    d.kind = kind;
    d.i0 = i0;
    d.i1 = i1;
    d.i2 = i2;
    d.i3 = i3;
    d.f0 = f0;
    d.f1 = f1;
    result.fused_descs.push_back(d);
    std::vector<ggml_tensor*> args = sources;
    ggml_tensor* t = ggml_custom_4d(ctx, type, ne0, ne1, ne2, ne3, args.data(), int(args.size()), vxg_dsv4_fused_cpu,
                                    1, &result.fused_descs.back());
    if (model.fused_ops) pin(t, device);
    return t;
}

void graph_builder::precise_matmul(ggml_tensor* node) const {
    if (!node || (node->op != GGML_OP_MUL_MAT && node->op != GGML_OP_MUL_MAT_ID)) return;
    ggml_backend_t b = result.sched ? ggml_backend_sched_get_tensor_backend(result.sched, node) : nullptr;
    ggml_backend_t cpu = model.layer_backends[size_t(aux())];
    auto convert = [&](bool assign) {
        if (!vxg_matmul_require_f32(ctx, node)) return;
        if (assign && b && !ggml_backend_supports_op(b, node) && cpu)
            ggml_backend_sched_set_tensor_backend(result.sched, node, cpu);
    };
    const bool all_f32 = node->src[0]->type == GGML_TYPE_F32 && node->src[1]->type == GGML_TYPE_F32;
    if (!all_f32) {
        convert(true);
        return;
    }
    if (!b) {
        convert(false);
        return;
    }
    if (ggml_backend_is_cpu(b)) {
        ggml_prec_set_acc(node, GGML_PREC_F32);
        ggml_prec_set_src(node, GGML_PREC_F32, 1);
        return;
    }
    convert(true);
}

bool graph_builder::tracing() const {
    const char* dir = std::getenv("VX_DSV41_TRACE_DIR");
    return model.is_v41 && dir && *dir;
}

void graph_builder::trace(ggml_tensor* t, int l, const char* what) {
    if (!t || !tracing()) return;
    ggml_format_name(t, "v41.%02d.%s", l, what);
    expand(t);
}

ggml_tensor* graph_builder::rms_weighted(ggml_tensor* t, ggml_tensor* weight) const {
    ggml_tensor* n = ggml_rms_norm(ctx, t, model.rms_eps);
    return weight ? ggml_mul(ctx, n, weight) : n;
}

}  // namespace vxg_dsv4
