// Gemma 4 mixture-of-experts decode of one token through the whole model in one graph.
// On the backend types that replay graphs the graph stays in the rank's pool for 256
// positions and only the token's inputs change; elsewhere it is built afresh. Experts a
// record keeps on the CPU run between two parts of the graph.
#include <algorithm>
#include <string>
#include <vector>

#include "graphops/gemma4_moe.h"
#include "runners/gemma4/gemma4_moe_check.h"
#include "runners/gemma4/gemma4_moe_decode_cache.h"
#include "runners/gemma4/gemma4_moe_decode_graph.h"
#include "runners/shared/graph_context.h"
#include "runners/shared/model_arg_check.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_gemma4 {

namespace {

constexpr uint64_t kContextBytes = 33554432;
constexpr const char* kLabel = "Gemma4 MoE model decode";

std::string msg(const char* tail) { return std::string(kLabel) + ": " + tail; }

// Everything one call has worked out before it picks a path. The view is only a reference to the
// object in decode, so this struct must not outlive that frame. The plan starts empty, because
// window_plan needs the geo stored here first.
struct MoeDecodeCall {
    const MoeDesc* records;
    MoeModelView& view;
    std::vector<LayerGeometry> geo;
    WindowPlan plan;
    bool plan_mode;
};

// One size for both ways out, the direct download and the tensor-parallel plan, so that the two
// copy the same number of floats to out_dst.
size_t out_bytes(const Gemma4DecodeArgs& a) { return size_t(a.out_count()) * sizeof(float); }

// The signature holds the address of c.plan.len, not a copy, so it has to be used while c is
// alive; decode passes it straight into the slot comparison.
G4MoEDecodeSignature signature(const MoeDecodeCall& c) {
    const Gemma4DecodeArgs& a = c.view.args();
    return {a.n_layers, a.n_embd, &c.plan.len, a.head_in_graph(), a.out_count()};
}

// The plan lives inside the slot and the caller gets a pointer into it, so it holds only until the
// slot is reset. The output fields are set again on each call, because the destination comes from
// the call's arguments while the graph stays the same.
int hand_over_plan(const Gemma4DecodeArgs& a, void** plan_out, G4MoEDecodeCache& slot) {
    slot.plan.output_tensor = slot.out;
    slot.plan.output_host = a.out_dst();
    slot.plan.output_bytes = out_bytes(a);
    *plan_out = &slot.plan;
    return vxg::succeed();
}

// Runs the graph: through the host-segment executor when experts run on the CPU.
bool run(ggml_cgraph* graph, const std::vector<vxg::HostMoeSegment>& segments, const std::vector<int>& ends,
         bool kept_replay) {
    // With segments present the executor runs the whole graph, and kept_replay plays no part.
    if (!segments.empty()) return vxg::host_moe_execute_segments(graph, segments, ends, kLabel, nullptr);
    if (kept_replay) {
        if (vxg::graph_compute_profiled(vxg::active_backend(), graph, "gemma4 MoE model decode") == GGML_STATUS_SUCCESS)
            return true;
        vxg::set_last_error(msg("cached graph execution failed."));
        return false;
    }
    if (vxg::graph_compute_checked(vxg::active_backend(), graph) == GGML_STATUS_SUCCESS) return true;
    vxg::set_last_error(msg("graph execution failed."));
    return false;
}

// Second and later uses of a kept graph: feed the token, run, download. Weights and caches are not
// bound or uploaded again, since the slot still owns the buffers and pins of the call that built
// it.
int replay(const MoeDecodeCall& c, void** plan_out, G4MoEDecodeCache& slot) {
    const Gemma4DecodeArgs& a = c.view.args();
    vxg::host_read_barrier();
    // The host values are the slot's own, the same storage that the building call filled.
    feed_g4_token_inputs(a, c.plan, {slot.x, slot.pos, nullptr, nullptr, &slot.widx, &slot.mask}, slot.values);
    if (c.plan_mode) {
        // The plan is filled only by a building call in plan mode, and the signature does not
        // carry the mode, so a slot kept by an ordinary call can arrive here without one.
        // Resetting it makes the next call build a new graph.
        if (!slot.plan.graph || slot.plan.ends.empty()) {
            slot.reset();
            return vxg::fail(msg("cached graph has no tensor-parallel plan."));
        }
        return hand_over_plan(a, plan_out, slot);
    }
    // After a failed run the slot is dropped, so that the next token does not replay it.
    if (!run(slot.graph, slot.segments, slot.ends, true)) {
        slot.reset();
        return 0;
    }
    vxg::finalize_compute_with_download(slot.out, a.out_dst(), out_bytes(a));
    vxg::host_read_barrier();
    return vxg::succeed();
}

// Copies tensor pointers, which stay good because the tensors live in the slot's own context. The
// buffer, the pins and the bound buffers are not taken here; build_and_run moves them in straight
// afterwards.
void keep_in_slot(G4MoEDecodeCache& slot, const MoeDecodeCall& c, const MoeDecodeGraph& m) {
    const Gemma4DecodeArgs& a = c.view.args();
    slot.graph = m.g.graph;
    slot.x = m.g.x;
    slot.out = m.g.out;
    slot.pos = m.g.pos;
    slot.widx.clear();
    slot.mask.clear();
    for (const G4LayerTensors& t : m.g.layers) {
        slot.widx.push_back(t.widx);
        slot.mask.push_back(t.mask);
    }
    slot.len = c.plan.len;
    slot.segments = m.segments;
    slot.ends = m.ends;
    // The two keys are what pool.candidate searches by; the other fields from len to out_count
    // mirror signature(). A value added to one side has to be added to the other, or a graph could
    // be replayed for a call it was not built for.
    slot.key_weight = a.key_weight();
    slot.key_cache = a.key_cache();
    slot.n_layers = a.n_layers;
    slot.n_embd = a.n_embd;
    slot.head_in_graph = a.head_in_graph();
    slot.out_count = a.out_count();
    // build_kept reads this flag to tell a kept graph from one it must throw away.
    slot.in_use = true;
}

// One triple per layer. A layer with host experts gives {true, false, false}, one without gives
// {false, true, false}. With the host check enabled the first becomes {true, true, true}, so both
// places compute; plan mode turns the check off.
std::vector<MoeExperts> expert_places(const MoeDesc* records, int n, bool plan_mode) {
    const bool check = !plan_mode && vxg::host_moe_verify_enabled();
    std::vector<MoeExperts> out;
    for (int l = 0; l < n; ++l) {
        const bool host = records[l].host_experts != 0;
        out.push_back({host, !host || check, host && check});
    }
    return out;
}

// Node budget for the graph and, through context_bytes, for the context that holds it. 30 layers
// give 30 * 160 + 512 = 5312. A negative count is raised to 0 first, as the cast to size_t would
// turn it into a huge number.
size_t graph_nodes(int n_layers) { return size_t(std::max(n_layers, 0)) * 160 + 512; }

// The fixed context, grown where the model's layers need more.
uint64_t context_bytes(int n_layers) { return vxg::graph_context_bytes(graph_nodes(n_layers), kContextBytes); }

// Builds, binds, allocates, feeds and runs a graph in ctx. With a slot the graph is the
// kept variant and stays in the slot (plan mode: handed over instead of run).
int build_and_run(const MoeDecodeCall& c, void** plan_out, ggml_context* ctx, G4MoEDecodeCache* slot) {
    const Gemma4DecodeArgs& a = c.view.args();
    MoeDecodeGraph m;
    const MoeDecodeBuild b{{slot != nullptr, c.plan_mode},
                           kLabel,
                           graph_nodes(a.n_layers),
                           expert_places(c.records, a.n_layers, c.plan_mode)};
    if (!build_moe_decode_graph(ctx, c.records, c.view, c.geo, c.plan, b, m)) return 0;

    // Pins, bindings and buffer stay in locals until the graph has been run or is ready to hand
    // over, so an early return lets go of them. Only a graph that is kept moves them into the
    // slot.
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind_moe_decode_graph(bc, c.records, c.view, m);
    // A cache held only in call memory would lose the rows a later replay writes.
    if (c.plan_mode && !bc.write_backs.empty()) return vxg::fail(msg("tensor-parallel mode requires the persistent decode graph."));

    vxg::BufferHandle buffer;
    // A kept graph needs memory that no later call takes over, so it gets its own buffer. A
    // one-off graph tries the rank's reusable allocator first and falls back to its own buffer
    // when that fails.
    if (slot) {
        buffer.reset(alloc_g4_own_buffer(ctx, m.g.graph));
        if (!buffer) return vxg::fail(msg("failed to allocate persist backend buffer."));
    } else if (!vxg::alloc_graph_reuse_gallocr(m.g.graph)) {
        buffer.reset(alloc_g4_own_buffer(ctx, m.g.graph));
        if (!buffer) return vxg::fail(msg("failed to allocate backend buffer."));
    }

    vxg::host_read_barrier();
    // Uploads and token inputs write into tensors, so both must come after the allocation above.
    if (!vxg::perform_host_uploads(bc)) return vxg::fail(msg("failed to allocate backend buffer."));
    std::vector<ggml_tensor*> widx, masks;
    for (const G4LayerTensors& t : m.g.layers) {
        widx.push_back(t.widx);
        masks.push_back(t.mask);
    }
    G4TokenValues call_values;
    // For a kept graph the values go into the slot, where replay continues with them; otherwise a
    // local is enough.
    G4TokenValues& values = slot ? slot->values : call_values;
    feed_g4_token_inputs(a, c.plan, {m.g.x, m.g.pos, nullptr, nullptr, slot ? &widx : nullptr, &masks}, values);

    // In plan mode nothing is computed in this call: the graph is only fed, and the plan handed
    // over at the end is what gets executed.
    if (!c.plan_mode) {
        if (!run(m.g.graph, m.segments, m.ends, false)) return 0;
        vxg::write_back_call_caches(bc);
        vxg::finalize_compute_with_download(m.g.out, a.out_dst(), out_bytes(a));
        vxg::host_read_barrier();
    }
    // Only a graph whose written caches all stay with their host pointers is kept.
    if (!slot || !bc.write_backs.empty()) return vxg::succeed();

    keep_in_slot(*slot, c, m);
    // release() and take() pass ownership on, so the locals' destructors no longer touch what the
    // slot holds. bc.buffers goes along because the graph's tensors still point into those buffers
    // when it is replayed.
    slot->buffer = buffer.release();
    slot->pins = pins.take();
    slot->owned = std::move(bc.buffers);
    if (!c.plan_mode) return vxg::succeed();
    slot->plan.reset();
    slot->plan.graph = m.g.graph;
    slot->plan.boundary = m.g.boundary;
    slot->plan.host_moe_segments = m.segments;
    if (!vxg::tp_plan_segments(slot->plan, m.g.cuts)) {
        // keep_in_slot has already marked the slot as in use, so it is reset by hand; otherwise a
        // later call would find a graph without a usable plan.
        slot->reset();
        return 0;
    }
    return hand_over_plan(a, plan_out, *slot);
}

// decode turns plan mode away before this path, so plan_out is passed on but not written.
int build_transient(const MoeDecodeCall& c, void** plan_out) {
    vxg::PooledContextHandle pooled;
    if (!pooled.init(context_bytes(c.view.args().n_layers))) return vxg::fail(msg("failed to acquire ggml context."));
    return build_and_run(c, plan_out, pooled.get(), nullptr);
}

int build_kept(const MoeDecodeCall& c, void** plan_out, G4MoEDecodeCachePool& pool) {
    const Gemma4DecodeArgs& a = c.view.args();
    G4MoEDecodeCache& slot = pool.claim(a.key_weight(), a.key_cache());
    const uint64_t bytes = context_bytes(a.n_layers);
    // The slot gets a context of its own instead of a pooled one, because the graph lives in it
    // between calls. The last field is ggml's no_alloc: the context holds descriptions only, and
    // the data sits in backend buffers. A size of 0 leaves the pointer null and ends in the
    // failure below.
    slot.ctx = bytes ? ggml_init({size_t(bytes), nullptr, true}) : nullptr;
    if (!slot.ctx) return vxg::fail(msg("failed to init persist ggml context."));
    const int ok = build_and_run(c, plan_out, slot.ctx, &slot);
    // The slot is not in use when the build failed, and also when it succeeded but some cache had
    // to be written back. In the second case the caller still gets its result and only the graph
    // is dropped.
    if (!slot.in_use) slot.reset();
    // Plans are handed out only from a kept slot, so success without one would leave the caller
    // with a null plan.
    if (ok && c.plan_mode && !slot.in_use) return vxg::fail(msg("tensor-parallel build produced no cache slot."));
    return ok;
}

struct DecodeEntryArgs {
    const MoeDesc* layers;
    int n_layers;
    MoeCallValues call;
    int tp_degree;
    void** tp_plan_out;
};

int decode(const DecodeEntryArgs& e) {
    if (!vxg::ensure_backend()) return 0;
    if (!e.layers || e.n_layers < 1 || !e.call.hidden) return vxg::fail(msg("invalid arguments."));
    const bool plan_mode = gemma4_plan_mode(e.tp_degree, e.tp_plan_out);
    // Cleared ahead of the remaining checks, so a refusal from here on leaves a null plan.
    if (plan_mode) *e.tp_plan_out = nullptr;
    // Comes before the loop, because the records are read as an array: with another record size
    // the fields after the first record would be read from the wrong place.
    std::string refusal = moe_size_refusal(e.layers, e.n_layers, kLabel);
    if (!refusal.empty()) return vxg::fail(refusal);
    for (int l = 0; l < e.n_layers; ++l)
        if (e.layers[l].kv_shared) return vxg::fail(msg("KV-donor (shared) layers unsupported; use per-layer path."));
    // Where no graph is ever kept, plan mode fails before the records are looked at further.
    const bool keeps = backend_keeps_decode_graphs(vxg::g_backend_type.load());
    if (plan_mode && !keeps) return vxg::fail(msg("tensor-parallel mode requires the persistent decode graph."));
    refusal = moe_records_refusal(e.layers, e.n_layers, {kLabel, e.call.n_embd, e.call.position, 1, true});
    MoeModelView view(e.layers, e.n_layers, e.call);
    const Gemma4DecodeArgs& a = view.args();
    // The output matrix is checked only when the graph contains the head that multiplies by it.
    if (refusal.empty() && a.head_in_graph()) {
        vxg::ModelArgCheck c(kLabel);
        c.weight("output", -1, a.output.weight(), a.n_embd, a.n_vocab);
        refusal = c.refusal();
    }
    if (!refusal.empty()) return vxg::fail(refusal);

    MoeDecodeCall c{e.layers, view, view.geometry(), {}, plan_mode};
    c.plan = window_plan(c.geo, a.position);
    const bool kept = keeps && window_plan_keepable(c.geo, c.plan);
    if (plan_mode && !kept) return vxg::fail(msg("tensor-parallel mode requires the persistent decode graph."));
    // A rebuilt call leaves a kept graph of the same model in place.
    if (!kept) return build_transient(c, e.tp_plan_out);
    // Pools are separate per rank, so a slot found here belongs to the rank that is active now.
    G4MoEDecodeCachePool& pool = g_g4moe_pools[vxg::g_active_rank];
    G4MoEDecodeCache* candidate = pool.candidate(a.key_weight(), a.key_cache());
    // A candidate shares the keys but can still differ in signature, for instance once the window
    // length has moved on to its next step. Then a new graph is built below.
    if (candidate && g4moe_slot_matches(*candidate, signature(c))) return replay(c, e.tp_plan_out, *candidate);
    return build_kept(c, e.tp_plan_out, pool);
}

}  // namespace

}  // namespace vxg_gemma4

extern "C" int VXGgml_Gemma4MoEModelDecode(const VXGgmlGemma4MoeLayerDesc* layers, int n_layers, float* hidden,
                                           int n_embd, int position, float* logits, float final_softcap, int n_vocab,
                                           const void* output, int output_type, int64_t output_ne0,
                                           int64_t output_ne1, uint64_t output_bytes, const float* output_norm,
                                           int tp_degree, void** tp_plan_out) {
    const vxg_gemma4::DecodeEntryArgs e{
        layers,
        n_layers,
        {hidden, n_embd, position, logits, final_softcap, n_vocab,
         {output, output_type, output_ne0, output_ne1, output_bytes}, output_norm},
        tp_degree,
        tp_plan_out};
    // Zero is the failure value of decode too, so the C caller sees one convention for a refused
    // call and for an exception.
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 MoE model decode."}, 0,
        [&] { return vxg_gemma4::decode(e); });
}
