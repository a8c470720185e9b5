// One token through one Gemma 4 mixture-of-experts layer in a transient graph: the
// record's hidden state is replaced by the layer's output and the token's key and value
// rows are written (not on a layer that reads another layer's caches).
#include <string>
#include <vector>

#include "graphops/gemma4_moe.h"
#include "runners/gemma4/gemma4_moe_check.h"
#include "runners/gemma4/gemma4_moe_decode_graph.h"
#include "runners/shared/layer_call.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_buffers.h"

namespace vxg_gemma4 {

namespace {

constexpr uint64_t kContextBytes = 16777216;
constexpr size_t kNodes = 2048;
constexpr const char* kLabel = "Gemma4 MoE layer decode";

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

// Returns 1 on success and 0 on failure. The refusals come before the graph is built, and the
// hidden state is overwritten only by the download at the end, so a refused call leaves it as it
// was.
int layer_decode(const MoeDesc* d) {
    if (!vxg::ensure_backend()) return 0;
    if (!d) return vxg::fail(msg("null descriptor."));
    // The size goes first: with another struct layout, hidden, n_embd and position would be read
    // from the wrong offsets. A struct_size of 503 is refused before they are used.
    std::string refusal = moe_size_refusal(d, 1, kLabel);
    if (refusal.empty()) {
        if (!d->hidden) return vxg::fail(msg("the hidden state is missing."));
        refusal = moe_records_refusal(d, 1, {kLabel, d->n_embd, d->position, 1, false});
    }
    if (!refusal.empty()) return vxg::fail(refusal);

    MoeModelView view(d, 1, {d->hidden, d->n_embd, d->position, nullptr, 0.0f, 0, {}, nullptr});
    const std::vector<LayerGeometry> geo = view.geometry();
    const WindowPlan plan = window_plan(geo, d->position);
    // With the verification switch on, a layer marked host_experts still runs its experts on the
    // device in this call.
    const bool cpu = d->host_experts && !vxg::host_moe_verify_enabled();

    vxg::LayerCall call;
    if (!call.init(kContextBytes)) return vxg::fail(msg("failed to acquire ggml context."));
    ggml_context* ctx = call.ctx();
    MoeDecodeGraph m;
    const MoeDecodeBuild b{{false, false, d->kv_shared == 0}, kLabel, kNodes, {{cpu, !cpu, false}}};
    if (!build_moe_decode_graph(ctx, d, view, geo, plan, b, m)) return 0;
    bind_moe_decode_graph(call.bc, d, view, m);

    // Reused buffers are tried first; the fallback buffer is owned by call.
    if (!vxg::alloc_ctx_tensors_reuse(ctx, m.g.graph)) {
        call.g.buffer.reset(alloc_g4_own_buffer(ctx, m.g.graph));
        if (!call.g.buffer) return vxg::fail(msg("failed to allocate backend buffer."));
    }
    // With asynchronous compute the previous layer's output may still be on its way to d->hidden;
    // reading that memory before this barrier would feed the graph a stale state.
    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(call.bc)) return vxg::fail(msg("failed to allocate backend buffer."));
    const int32_t pos = d->position;
    ggml_backend_tensor_set(m.g.x, d->hidden, 0, size_t(d->n_embd) * sizeof(float));
    ggml_backend_tensor_set(m.g.pos, &pos, 0, sizeof(int32_t));

    // Without segments the graph runs in one piece. Otherwise it runs segment by segment, and the
    // cache write-back is called here once that has succeeded.
    if (m.segments.empty()) {
        if (!call.compute(m.g.graph, msg("graph execution failed.").c_str())) return 0;
    } else {
        if (!vxg::host_moe_execute_segments(m.g.graph, m.segments, m.ends, kLabel, nullptr)) return 0;
        vxg::write_back_call_caches(call.bc);
    }
    // No barrier: with asynchronous compute the state reaches hidden at the next one.
    call.download(m.g.out, d->hidden);
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_gemma4

// An exception must not cross the C boundary, so guarded_entry wraps the call, with 0, the failure
// result, as its fallback.
extern "C" int VXGgml_Gemma4MoELayerDecode(const VXGgmlGemma4MoeLayerDesc* layer) {
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 MoE layer decode."}, 0,
        [&] { return vxg_gemma4::layer_decode(layer); });
}
