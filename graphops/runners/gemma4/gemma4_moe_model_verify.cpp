// Gemma 4 mixture-of-experts verification: N candidate rows through the whole model in
// one transient graph, their keys and values written into the caches, or (tensor-parallel
// degree 2 or more) the rank's plan kept for the driver.
#include <string>
#include <vector>

#include "graphops/gemma4_moe.h"
#include "runners/gemma4/gemma4_moe_check.h"
#include "runners/gemma4/gemma4_moe_verify_graph.h"
#include "runners/gemma4/gemma4_moe_view.h"
#include "runners/gemma4/gemma4_verify_tp_pending.h"
#include "runners/shared/graph_context.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/phase_timer.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_gemma4 {

namespace {

constexpr uint64_t kContextBytes = 33554432;
constexpr const char* kLabel = "Gemma4 MoE model verify";

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

struct VerifyEntryArgs {
    const MoeDesc* layers;
    int n_layers;
    // Input and output at once: feed_moe_verify_inputs reads n_rows * n_embd floats from here, and
    // the result is written over them.
    float* hidden;
    int n_embd, position, n_rows;
    const uint8_t* bidir_rows;
    int tp_degree;
    void** tp_plan_out;
};

// Moves everything the graph depends on into the rank's pending record, so that it survives the
// return from verify. The caller's pointer leads into that record and holds until the record is
// reset, which the rank's next plan-mode call does.
int hand_over_plan(const VerifyEntryArgs& e, vxg::PooledContextHandle& pooled, vxg::BufferHandle& buffer,
                   vxg::HostBindContext& bc, vxg::CachePinScope& pins, MoeVerifyGraph& m) {
    G4MoEVerifyTpPending& rec = g_g4moe_verify_tp_pending[vxg::g_active_rank];
    rec.plan.graph = m.g.graph;
    rec.plan.boundary = m.g.boundary;
    rec.plan.host_moe_segments = m.segments;
    // Done before anything is moved: on failure the context, buffer and pins still belong to the
    // caller's locals and are released there.
    if (!vxg::tp_plan_segments(rec.plan, m.g.boundary)) {
        rec.reset();
        return 0;
    }
    // Only rank 0 gets an output destination, so the other ranks' plans leave hidden alone.
    if (vxg::g_active_rank == 0) {
        rec.plan.output_tensor = m.out;
        rec.plan.output_host = e.hidden;
        rec.plan.output_bytes = size_t(e.n_rows) * size_t(e.n_embd) * sizeof(float);
    }
    rec.ctx = std::move(pooled);
    rec.buffer = std::move(buffer);
    for (vxg::BufferHandle& b : bc.buffers) rec.buffers.push_back(std::move(b));
    rec.pins = pins.take();
    *e.tp_plan_out = &rec.plan;
    return vxg::succeed();
}

int verify(const VerifyEntryArgs& e) {
    vxg::PhaseTimer timer("gemma4 MoE model verify");
    if (!vxg::ensure_backend()) return 0;
    if (!e.layers || e.n_layers < 1 || !e.hidden) return vxg::fail(msg("invalid arguments."));
    const bool plan_mode = gemma4_plan_mode(e.tp_degree, e.tp_plan_out);
    if (plan_mode) {
        *e.tp_plan_out = nullptr;
        // Releases the plan this rank handed out earlier; a pointer kept from that call is no
        // longer good after this.
        g_g4moe_verify_tp_pending[vxg::g_active_rank].reset();
    }
    // Checked before the loop reads kv_shared and kv_rows, which would mean nothing under a
    // different layout.
    if (e.layers[0].struct_size != kMoeLayerDescBytes)
        return vxg::fail(msg("descriptor size mismatch (C#/native struct layout drift)."));
    // Fewer than two rows are declined with 0 and no message of their own.
    if (e.n_rows < 2) return 0;
    for (int l = 0; l < e.n_layers; ++l) {
        const MoeDesc& d = e.layers[l];
        if (d.kv_shared) return vxg::fail(msg("KV-donor (shared) layers unsupported; use per-op path."));
        // A global layer does not wrap, so its last row, position + n_rows - 1, must exist:
        // position 1000 with 24 rows needs 1024. The sum is taken in 64 bits so that it cannot
        // overflow an int. Sliding-window layers are exempt because they write as a ring.
        if (!d.is_swa && int64_t(d.kv_rows) < int64_t(e.position) + e.n_rows)
            return vxg::fail(msg("global cache too small for sequence; use per-op path."));
    }
    std::string refusal = moe_size_refusal(e.layers, e.n_layers, kLabel);
    if (refusal.empty())
        refusal = moe_records_refusal(e.layers, e.n_layers, {kLabel, e.n_embd, e.position, e.n_rows, true, INT32_MAX});
    if (!refusal.empty()) return vxg::fail(refusal);

    // Logits, vocabulary and output matrix are left empty: the graph ends at the hidden rows and
    // has no head.
    MoeModelView view(e.layers, e.n_layers, {e.hidden, e.n_embd, e.position, nullptr, 0.0f, 0, {}, nullptr});
    const Gemma4VerifyArgs va{view.args(), e.n_rows, e.bidir_rows, nullptr};
    const std::vector<LayerGeometry> geo = view.geometry();

    vxg::PooledContextHandle pooled;
    // Takes the same rows, tile and layer count as the build below, so the context is sized for
    // the graph that will be placed in it.
    const uint64_t bytes =
        vxg::graph_context_bytes(moe_verify_graph_nodes(e.n_rows, moe_verify_tile(), e.n_layers), kContextBytes);
    if (!pooled.init(bytes)) return vxg::fail(msg("failed to acquire ggml context."));
    MoeVerifyGraph m;
    if (!build_moe_verify_graph(pooled.get(), e.layers, va, geo, plan_mode, moe_verify_tile(), m)) return 0;
    timer.mark("build");
    if (!vxg::host_moe_build_segment_ends(m.g.graph, m.segments, m.ends, kLabel)) return 0;
    timer.mark("expand");

    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind_moe_verify_graph(bc, e.layers, va, m);
    // A cache held only in call memory would lose the rows the plan's execution writes.
    if (plan_mode && !bc.write_backs.empty())
        return vxg::fail(msg("tensor-parallel mode needs the caches held by the device."));
    timer.mark("bind");

    // Stays empty outside plan mode, where the rank's reusable allocator owns the memory and a
    // failure there ends the call.
    vxg::BufferHandle buffer;
    if (plan_mode) {
        // The plan outlives the call: its tensors must not sit in the rank's reusable
        // allocator, which the rank's next call takes over.
        buffer.reset(ggml_backend_alloc_ctx_tensors(pooled.get(), vxg::active_backend()));
        if (!buffer) return vxg::fail(msg("graph allocation failed."));
    } else if (!vxg::alloc_graph_reuse_gallocr(m.g.graph)) {
        return vxg::fail(msg("graph allocation failed."));
    }
    vxg::host_read_barrier();
    timer.mark("alloc");

    if (!vxg::perform_host_uploads(bc)) return vxg::fail(msg("graph allocation failed."));
    // The masks were already computed on the host during the build; they can be copied only now
    // that their tensors have memory.
    feed_moe_verify_inputs(va, m);
    // Plan mode ends before any compute. The rows in hidden and the caches change only when the
    // plan is executed.
    if (plan_mode) return hand_over_plan(e, pooled, buffer, bc, pins, m);

    // Without host experts the graph runs in one go; otherwise the executor alternates between
    // graph parts and the CPU experts.
    if (m.segments.empty()) {
        if (vxg::graph_compute_profiled(vxg::active_backend(), m.g.graph, "gemma4 MoE model verify") !=
            GGML_STATUS_SUCCESS)
            return vxg::fail(msg("graph execution failed."));
    } else if (!vxg::host_moe_execute_segments(m.g.graph, m.segments, m.ends, kLabel, nullptr)) {
        return 0;
    }
    timer.mark("compute");
    // Caches that were bound for this call only are copied back to their host pointers, which has
    // to follow the compute that wrote them.
    vxg::write_back_call_caches(bc);
    vxg::finalize_compute_with_download(m.out, e.hidden, size_t(e.n_rows) * size_t(e.n_embd) * sizeof(float));
    timer.mark("download");
    return vxg::succeed();
}

}  // namespace

}  // namespace vxg_gemma4

extern "C" int VXGgml_Gemma4MoEModelVerify(const VXGgmlGemma4MoeLayerDesc* layers, int n_layers, float* hidden,
                                           int n_embd, int position, int n_rows, const uint8_t* bidir_rows,
                                           int tp_degree, void** tp_plan_out) {
    const vxg_gemma4::VerifyEntryArgs e{layers, n_layers, hidden, n_embd, position, n_rows, bidir_rows, tp_degree,
                                        tp_plan_out};
    // Zero also stands for failure inside verify, so a thrown error and a refused call look alike
    // to the C caller.
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 MoE model verify."}, 0,
        [&] { return vxg_gemma4::verify(e); });
}
