// The VAE op-list runner: a caller's list of steps over eight slots built into one graph
// and run once; nothing is kept between calls except the once-read im2col budget.
#include <algorithm>
#include <cstdint>

#include "graphops/qwen_vae.h"
#include "media/qwen_image/conv2d_graph.h"
#include "media/qwen_image/qwen_vae_budget.h"
#include "media/qwen_image/qwen_vae_ops.h"
#include "runners/shared/layer_call.h"
#include "runtime/conv/fast_conv_runner.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/graph_support.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {

constexpr uint64_t kContextBytes = 33554432;
constexpr int kSlots = 8;
// Upper bounds of what one op adds: graph nodes, and tensors with its weights.
constexpr size_t kNodesPerOp = 16;
constexpr size_t kTensorsPerOp = 24;

// A long list gets a larger graph and context instead of overrunning ggml's.
size_t graph_nodes(int32_t ops) { return std::max<size_t>(8192, kNodesPerOp * size_t(ops) + 16); }
uint64_t context_bytes(int32_t ops) {
    const size_t need = ggml_graph_overhead_custom(graph_nodes(ops), false) +
                        (kTensorsPerOp * size_t(ops) + 16) * ggml_tensor_overhead();
    return std::max<uint64_t>(kContextBytes, need);
}

bool slot_index(int32_t s) { return s >= 0 && s < kSlots; }

int vae_run(const VXGgmlQwenVaeRunDesc* d) {
    if (!d || d->size != int32_t(sizeof(VXGgmlQwenVaeRunDesc)) || !d->input || !d->output || !d->ops ||
        d->op_count < 1 || d->W < 1 || d->H < 1 || d->C < 1)
        return fail("QwenVaeRun: bad descriptor.");
    if (!tensor_extents_fit({d->W, d->H, d->C}, 4)) return fail("QwenVaeRun: input W x H x C is too large.");
    for (int32_t i = 0; i < d->op_count; ++i)
        if (d->ops[i].kind == VXG_QWEN_VAE_CONV && d->ops[i].aux != 1)
            return fail("QwenVaeRun: convolutions must request F32 intermediates (aux=1).");
    if (!ensure_backend()) return 0;
    const bool fast = fast_conv_enabled();

    LayerCall call;
    // ggml keeps a graph's size in an int.
    if (graph_nodes(d->op_count) > size_t(INT32_MAX) || !call.init(context_bytes(d->op_count)))
        return fail("QwenVaeRun: ctx alloc failed.");
    host_read_barrier();
    ggml_context* ctx = call.ctx();
    ggml_tensor* slots[kSlots] = {};
    ggml_tensor* input = call.input(GGML_TYPE_F32, d->W, d->H, d->C, 1);
    slots[0] = input;
    VaeOpBuilder builder(call, *d, fast, vae_im2col_budget());
    for (int32_t i = 0; i < d->op_count; ++i) {
        const VXGgmlQwenVaeOp& op = d->ops[i];
        if (!slot_index(op.src) || !slot_index(op.dst) || !slots[op.src]) return fail("QwenVaeRun: bad op slots.");
        ggml_tensor* y = builder.apply(op, slots[op.src], slots);
        if (!y) return fail(builder.error());
        slots[op.dst] = y;
    }
    if (ggml_nelements(slots[0]) != d->output_elements) return fail("QwenVaeRun: output shape mismatch.");
    ggml_tensor* out = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, slots[0]->ne);
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, graph_nodes(d->op_count), false);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, slots[0], out));
    // Weights uploaded per call must not share memory with earlier nodes.
    for (const HostUpload& u : call.bc.uploads) ggml_set_input(u.tensor);

    if (!graph_nodes_supported(graph)) return fail("QwenVaeRun: op unsupported by backend.");
    if (!call.allocate_reusing(graph, true)) return fail("QwenVaeRun: buffer alloc failed.");
    host_read_barrier();
    if (!perform_host_uploads(call.bc)) return fail("QwenVaeRun: buffer alloc failed.");
    ggml_backend_tensor_set(input, d->input, 0, ggml_nbytes(input));
    if (compute_conv_graph(graph, fast, "qwen-image vae") != GGML_STATUS_SUCCESS)
        return fail("QwenVaeRun: graph compute failed.");
    synchronize_checked(active_backend());
    ggml_backend_tensor_get(out, d->output, 0, ggml_nbytes(out));
    return succeed();
}

}  // namespace

}  // namespace vxg

extern "C" int32_t VXGgml_QwenVaeRun(const VXGgmlQwenVaeRunDesc* desc) {
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "QwenVaeRun: unknown error."}, 0,
                              [&] { return vxg::vae_run(desc); });
}
