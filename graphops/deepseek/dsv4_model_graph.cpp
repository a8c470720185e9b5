/*
 * Holds the groundwork that the rest of the graph builder stands on: placing tensors on backends,
 * wrapping fused operators, making matrix products exact and creating a device's inputs. Placement
 * goes through pin, which acts only when the record has a scheduler. gather_mode and
 * compact_gather depend on the model's settings and the builder's nt and p0, and their answers fix
 * which masks create_device_inputs makes and how wide they are. Input tensors and fused
 * descriptors are kept in the graph record, since the finished graph is used after the builder is
 * gone.
 */
#include "deepseek/dsv4_model_graph.h"

#include <algorithm>
#include <cstdlib>

#include "ggml-cpu.h"
#include "graphops/dsv4_fused.h"
#include "graphops/fused_desc.h"
#include "graphops/matmul.h"

namespace vxg_dsv4 {

// An index out of range, an empty backend entry or a missing scheduler makes this a no-op, so
// callers pin without checking first.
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
    // The node keeps the address of this stored element as its callback data. Elements must
    // therefore stay where they are while later ones are appended, and the record must outlive
    // every compute of the graph.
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
    // Rewriting the sources to F32 can leave the node with an operator form its assigned backend
    // does not run; it then moves to the auxiliary backend at index n_dev.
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
    // On a CPU backend an all-F32 product needs no conversion; marking the node's accumulator and
    // second source as F32 is enough.
    if (ggml_backend_is_cpu(b)) {
        ggml_prec_set_acc(node, GGML_PREC_F32);
        ggml_prec_set_src(node, GGML_PREC_F32, 1);
        return;
    }
    convert(true);
}

namespace {

// Next multiple of 256 for v >= 0: 1 gives 256, 256 stays 256, 257 gives 512.
int64_t roundup256(int64_t v) { return (v + 255) / 256 * 256; }

}  // namespace

bool graph_builder::gather_mode() const {
    const dsv4_model& m = model;
    if (!m.gather || nt != 1) return false;
    const int64_t top_k = m.indexer_top_k;
    if (!m.is_v41) return m.fused_ops && std::max(m.request_end, p0 + nt) > 4 * top_k;
    // Integer division sets the first position: with top_k 512, p0 = 1024 gives 1025 / 2 = 512 and
    // is refused, while p0 = 1025 gives 513 and passes.
    if (top_k < 1 || top_k >= (p0 + 1) / 2) return false;
    // The fewest rows the candidate blocks can supply if one of them holds a single row. With 5
    // blocks of 128 that is 4 * 128 + 1 = 513, enough for a top_k of 512.
    return m.candidate_source_layer < 0 ||
           (int64_t(m.candidate_top_k) - 1) * m.candidate_block_size + 1 >= top_k;
}

bool graph_builder::compact_gather() const {
    // The window counts the current token, so a window of 128 is full from p0 = 127 on.
    return gather_mode() && model.is_v41 && model.compact_raw_gather && model.sliding_window >= 1 &&
           p0 >= model.sliding_window - 1;
}

void graph_builder::create_device_inputs(int d) {
    ggml_backend_t b = model.layer_backends[size_t(d)];
    auto make = [&](ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
        ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
        ggml_format_name(t, "%s.%d", name, d);
        ggml_set_input(t);
        pin(t, d);
        return t;
    };
    const size_t i = size_t(d);
    const int64_t R = model.ring_rows, top_k = model.indexer_top_k;
    result.tokens[i] = make(GGML_TYPE_I32, nt, 0, "inp_tokens");
    if (result.n_image_rows != 0) result.image_mask[i] = make(GGML_TYPE_I32, nt, 0, "inp_image_types");
    result.positions[i] = make(GGML_TYPE_I32, nt, 0, "inp_pos");
    result.ring_slots[i] = make(GGML_TYPE_I64, nt, 0, "inp_raw_idxs");
    result.raw_mask[i] = make(GGML_TYPE_F16, R, nt, "inp_raw_mask");
    if (gather_mode()) {
        const bool compact = compact_gather();
        // Pads the window so that W + top_k is a multiple of 256: window 128 and top_k 512 give
        // 640, rounded to 768, so W = 256.
        const int64_t W = compact ? roundup256(model.sliding_window + top_k) - top_k : R;
        result.gather_mask[i] = make(GGML_TYPE_F16, W + top_k, nt, "inp_gather_mask");
        if (compact) result.raw_window_ids[i] = make(GGML_TYPE_I32, W, 0, "inp_raw_read_idxs");
    }
    const bool packed = model.fused_ops && !model.is_v41;
    result.csa_inputs[i] = create_plan_inputs(ctx, result.csa_plan, nt, "csa", d, packed, result.sched, b);
    result.hca_inputs[i] = create_plan_inputs(ctx, result.hca_plan, nt, "hca", d, packed, result.sched, b);
    result.lid_inputs[i] = create_plan_inputs(ctx, result.lid_plan, nt, "lid", d, packed, result.sched, b);
}

bool graph_builder::tracing() const {
    const char* dir = std::getenv("VX_DSV41_TRACE_DIR");
    return model.is_v41 && dir && *dir;
}

void graph_builder::trace(ggml_tensor* t, int l, const char* what) {
    if (!t || !tracing()) return;
    ggml_format_name(t, "v41.%02d.%s", l, what);
    // Expanding here adds the tensor to the graph at once, so turning tracing on also changes the
    // order of the nodes.
    expand(t);
}

ggml_tensor* graph_builder::rms_weighted(ggml_tensor* t, ggml_tensor* weight) const {
    ggml_tensor* n = ggml_rms_norm(ctx, t, model.rms_eps);
    return weight ? ggml_mul(ctx, n, weight) : n;
}

}  // namespace vxg_dsv4
