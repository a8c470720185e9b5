// Dense Gemma 4 decode of one token through the whole model in one graph. On the backend
// types that replay graphs the graph stays in the rank's pool for 256 positions and only
// the token's inputs change; elsewhere it is built afresh in a pooled context.
#include <string>
#include <vector>

#include "graphops/gemma4.h"
#include "runners/gemma4/gemma4_debug_check.h"
#include "runners/gemma4/gemma4_decode_cache.h"
#include "runners/gemma4/gemma4_decode_check.h"
#include "runners/gemma4/gemma4_decode_graph.h"
#include "runners/shared/graph_context.h"
#include "runners/shared/keyed_slot_pool.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_setup.h"

namespace vxg_gemma4 {

namespace {

// Decodes one token by building a ggml graph over all layers, feeding it the token's inputs and
// either running it or, in plan mode, giving the caller a tensor-parallel plan to run. decode
// picks one of three paths: replay of a graph already in the active rank's pool, a build that
// stays in a slot, or a transient build that ends with the call. Both builds go through
// build_and_run, and a null slot pointer marks the transient one. Pool lookup goes by weight and
// cache keys first, then by the shape signature. Failures return 0 with a message set, successes
// return 1.
constexpr uint64_t kContextBytes = 33554432;
// Used wherever plan mode is turned down: the backend type keeps no graphs, the window plan cannot
// be kept, or a cache would need copying back after the run.
constexpr const char* kNeedsKept = "Gemma4 model decode: tensor-parallel mode requires the persistent decode graph.";

// What one decode call works out about its arguments. It holds the arguments by reference, so it
// must not outlive them; geo is filled before plan because the window plan is derived from it.
struct Call {
    const Gemma4DecodeArgs& a;
    std::vector<LayerGeometry> geo;
    WindowPlan plan;
    bool plan_mode = false;
};

// The count is widened to size_t before multiplying, so the product is not computed in int: 262144
// outputs give 1048576 bytes.
size_t out_bytes(const Gemma4DecodeArgs& a) { return size_t(a.out_count()) * sizeof(float); }

// Carries a pointer to c.plan.len, not a copy, so the result is valid only while the Call lives.
// The same facts are stored by keep_in_slot; a new property that shapes the graph has to go into
// both and into the comparison.
G4DecodeSignature signature(const Call& c) {
    return {c.a.n_layers, c.a.n_embd, c.a.ple_dim, c.a.token_path(), &c.plan.len, c.a.head_in_graph(),
            c.a.out_count()};
}

// Plan mode: the slot's plan goes to the caller with this call's output destination.
int hand_over_plan(const Gemma4DecodeArgs& a, G4DecodeCache& slot) {
    // The destination is set again on each call because the plan outlives the call while the
    // caller's output memory may differ next time. The caller receives a pointer into the slot, so
    // resetting the slot ends the plan's validity.
    slot.plan.output_tensor = slot.out;
    slot.plan.output_host = a.out_dst();
    slot.plan.output_bytes = out_bytes(a);
    *a.tp_plan_out = &slot.plan;
    return vxg::succeed();
}

// Reuses the slot's graph without rebuilding or binding anything: new inputs go into the kept
// tensors, then the graph is run or its plan handed over.
int replay(const Call& c, G4DecodeCache& slot) {
    vxg::host_read_barrier();
    feed_g4_token_inputs(c.a, c.plan, {slot.x, slot.pos, slot.tok, slot.ple_in, &slot.widx, &slot.mask}, slot.values);
    if (c.plan_mode) {
        // The signature does not include plan mode, so a graph kept by a compute call can match
        // here without having a plan. The slot is emptied so that a later call builds afresh
        // instead of meeting the same graph again.
        if (!slot.plan.graph || slot.plan.ends.empty()) {
            slot.reset();
            return vxg::fail("Gemma4 model decode: cached graph has no tensor-parallel plan.");
        }
        return hand_over_plan(c.a, slot);
    }
    g4_debug_check_buffers(slot.graph, "replay");
    // A graph that failed to run is dropped from the slot, not offered for another replay.
    if (vxg::graph_compute_profiled(vxg::active_backend(), slot.graph, "gemma4 model decode") != GGML_STATUS_SUCCESS) {
        slot.reset();
        return vxg::fail("Gemma4 model decode: cached graph execution failed.");
    }
    vxg::finalize_compute_with_download(slot.out, c.a.out_dst(), out_bytes(c.a));
    vxg::host_read_barrier();
    return vxg::succeed();
}

// Records the tensors that replay feeds and reads, plus the keys and shape facts that decide
// whether a later call may replay.
void keep_in_slot(G4DecodeCache& slot, const Call& c, const G4DecodeGraph& g) {
    slot.graph = g.graph;
    slot.x = g.x;
    slot.out = g.out;
    slot.pos = g.pos;
    slot.ple_in = g.ple_in;
    slot.tok = g.tok;
    // Emptied before the appends below, so that each list ends up with exactly one entry per
    // layer, in layer order.
    slot.widx.clear();
    slot.mask.clear();
    for (const G4LayerTensors& t : g.layers) {
        slot.widx.push_back(t.widx);
        slot.mask.push_back(t.mask);
    }
    slot.len = c.plan.len;
    slot.key_weight = c.a.key_weight();
    slot.key_cache = c.a.key_cache();
    slot.n_layers = c.a.n_layers;
    slot.n_embd = c.a.n_embd;
    slot.ple_dim = c.a.ple_dim;
    slot.token_path = c.a.token_path();
    slot.head_in_graph = c.a.head_in_graph();
    slot.out_count = c.a.out_count();
    // build_kept reads this flag after the build and resets the slot if it is still false.
    slot.in_use = true;
}

// Builds, binds, allocates, feeds and runs a graph in ctx. With a slot the graph is the
// kept variant and stays in the slot (plan mode: handed over instead of run).
int build_and_run(const Call& c, ggml_context* ctx, G4DecodeCache* slot) {
    const Gemma4DecodeArgs& a = c.a;
    G4DecodeGraph g;
    // The builder sets its own error message, so 0 is returned without another one.
    if (!build_g4_decode_graph(ctx, a, c.geo, c.plan, {slot != nullptr, c.plan_mode}, g)) return 0;

    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind_g4_decode_graph(bc, a, g);
    // A cache held only in call memory would lose the rows a later replay writes.
    if (c.plan_mode && !bc.write_backs.empty()) return vxg::fail(kNeedsKept);

    // A kept graph needs a buffer of its own because it outlives the call. A transient one first
    // tries reused memory and only falls back to its own buffer, which this handle then holds
    // until return.
    vxg::BufferHandle buffer;
    if (slot) {
        buffer.reset(alloc_g4_own_buffer(ctx, g.graph));
        if (!buffer) return vxg::fail("Gemma4 model decode: failed to allocate persist backend buffer.");
    } else if (!vxg::alloc_ctx_tensors_reuse(ctx, g.graph)) {
        buffer.reset(alloc_g4_own_buffer(ctx, g.graph));
        if (!buffer) return vxg::fail("Failed to allocate backend buffer for Gemma4 model decode.");
    }

    vxg::host_read_barrier();
    // Uploads wait for the allocation above, since tensors need backend memory before data can be
    // written to them.
    if (!vxg::perform_host_uploads(bc)) return vxg::fail("Failed to allocate backend buffer for Gemma4 model decode.");
    // Sized by the tensor and not by the caller's factor count, so a count larger than the layers
    // need reads no further. Replay does not feed these again; they stay in the kept graph.
    if (g.freqs) ggml_backend_tensor_set(g.freqs, a.rope_freqs, 0, ggml_nbytes(g.freqs));
    std::vector<ggml_tensor*> widx, masks;
    for (const G4LayerTensors& t : g.layers) {
        widx.push_back(t.widx);
        masks.push_back(t.mask);
    }
    G4TokenValues call_values;
    // A kept graph's input values live in the slot, where replay reuses them; a transient graph's
    // live only for this call.
    G4TokenValues& values = slot ? slot->values : call_values;
    // Write indices are fed only to the kept variant, whose cache rows must move with the position
    // on replay; the masks are passed for both.
    feed_g4_token_inputs(a, c.plan, {g.x, g.pos, g.tok, g.ple_in, slot ? &widx : nullptr, &masks}, values);

    if (!c.plan_mode) {
        g4_debug_check_buffers(g.graph, slot ? "build-persist" : "build-transient");
        if (vxg::graph_compute_checked(vxg::active_backend(), g.graph) != GGML_STATUS_SUCCESS)
            return vxg::fail("ggml backend graph execution failed for Gemma4 model decode.");
        // Cache rows computed in call memory are copied back only after a successful run, and
        // before the call's buffers go away.
        vxg::write_back_call_caches(bc);
        vxg::finalize_compute_with_download(g.out, a.out_dst(), out_bytes(a));
        vxg::host_read_barrier();
    }
    // Only a graph whose written caches all stay with their host pointers is kept.
    if (!slot || !bc.write_backs.empty()) return vxg::succeed();

    keep_in_slot(*slot, c, g);
    // Tells the slot where to split the graph for tensor parallelism. It is passed on only in plan
    // mode; a compute call keeps its graph without a plan.
    const vxg::KeptPlanCut cut{g.graph, g.boundary, g.cuts};
    // The buffer, the pins and the bound buffers are locals that would end with this call, so they
    // go to the slot along with the graph.
    if (!vxg::keep_graph_in_slot(*slot, buffer, pins, bc.buffers, c.plan_mode ? &cut : nullptr)) return 0;
    return c.plan_mode ? hand_over_plan(a, *slot) : vxg::succeed();
}

// The fixed context, grown where the model's layers need more.
uint64_t context_bytes(const Call& c) {
    // The node count follows the layer count, so a very deep model, such as one of 1500 layers,
    // gets more than the 32 MiB of kContextBytes.
    return vxg::graph_context_bytes(g4_decode_graph_nodes(c.a.n_layers), kContextBytes);
}

int build_transient(const Call& c) {
    vxg::PooledContextHandle pooled;
    if (!pooled.init(context_bytes(c))) return vxg::fail("Failed to create ggml context for Gemma4 model decode.");
    return build_and_run(c, pooled.get(), nullptr);
}

int build_kept(const Call& c, G4DecodeCachePool& pool) {
    G4DecodeCache& slot = pool.claim(c.a.key_weight(), c.a.key_cache());
    const uint64_t bytes = context_bytes(c);
    // A size of 0 counts as failure and never reaches ggml_init. The final true is no_alloc: the
    // context holds only tensor and graph metadata, and the data lives in backend buffers.
    slot.ctx = bytes ? ggml_init({size_t(bytes), nullptr, true}) : nullptr;
    if (!slot.ctx) return vxg::fail("Gemma4 model decode: failed to init persist ggml context.");
    const int ok = build_and_run(c, slot.ctx, &slot);
    // A failed build, or one whose caches could not stay resident, leaves the slot empty.
    if (!slot.in_use) slot.reset();
    return ok;
}

int decode(const Gemma4DecodeArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    Call c{a, {}, {}, gemma4_plan_mode(a.tp_degree, a.tp_plan_out)};
    // Cleared before anything can be refused, so a failed plan call leaves null and not a stale
    // plan. Outside plan mode the caller's pointer is left untouched.
    if (c.plan_mode) *a.tp_plan_out = nullptr;
    // Where no graph is ever kept, plan mode fails before the arguments are looked at.
    const bool keeps = backend_keeps_decode_graphs(vxg::g_backend_type.load());
    if (c.plan_mode && !keeps) return vxg::fail(kNeedsKept);
    const std::string refusal = gemma4_decode_refusal(a);
    if (!refusal.empty()) return vxg::fail(refusal);
    // Runs only after the refusal check, because it reads the per-layer arrays that the check has
    // vetted.
    c.geo = layer_geometry({a.n_layers, a.head_dims, a.n_kv_heads, a.kv_rows, a.swa_layers, a.kv_sources, a.n_heads,
                            a.position, a.swa_window});
    c.plan = window_plan(c.geo, a.position);
    const bool kept = keeps && window_plan_keepable(c.geo, c.plan);
    if (c.plan_mode && !kept) return vxg::fail(kNeedsKept);

    G4DecodeCachePool& pool = g_g4dc_pools[vxg::g_active_rank];
    if (!kept) {
        // A call that cannot keep its graph also gives up the one kept earlier under the same
        // weight and cache keys.
        pool.drop(a.key_weight(), a.key_cache());
        return build_transient(c);
    }
    G4DecodeCache* candidate = pool.candidate(a.key_weight(), a.key_cache());
    // Matching keys are not enough: a changed window length, for example, fails the signature and
    // leads to a new build.
    if (candidate && g4_slot_matches(*candidate, signature(c))) return replay(c, *candidate);
    return build_kept(c, pool);
}

}  // namespace

// A call's own degree wins when above 1, otherwise a positive global degree applies. With a plan
// pointer, degree 1 and global 4 give 4 and plan mode; degree 1 and global 0 give 1 and an
// ordinary compute.
bool gemma4_plan_mode(int tp_degree, const void* plan_out) {
    if (!plan_out) return false;
    const int global = vxg::g_tp_global_degree.load();
    const int degree = tp_degree > 1 ? tp_degree : global > 0 ? global : tp_degree;
    return degree >= 2;
}

}  // namespace vxg_gemma4

// Flat C entry point. Pointer parameters for weights, types, shapes and byte counts are mostly
// per-layer arrays, while the output head and the model-wide ple matrices come as single values.
extern "C" int VXGgml_Gemma4ModelDecode(
    float* hidden, int n_embd, int n_layers, const float* const* attn_norm, const void* const* wq,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* head_dims, const int* n_kv_heads, const int* kv_rows, const int* swa_layers, const int* kv_sources,
    const float* rope_bases, const float* layer_scales, const int* wq_type, const int64_t* wq_ne0,
    const int64_t* wq_ne1, const uint64_t* wq_bytes, const int* wo_type, const int64_t* wo_ne0,
    const int64_t* wo_ne1, const uint64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const uint64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const uint64_t* ffn_down_bytes, int n_heads,
    int position, int swa_window, const float* rope_freqs, int n_rope_freqs, const int* n_rots,
    const float* ple_inputs, int ple_dim, const void* const* ple_gate, const int* ple_gate_type,
    const int64_t* ple_gate_ne0, const int64_t* ple_gate_ne1, const uint64_t* ple_gate_bytes,
    const void* const* ple_proj, const int* ple_proj_type, const int64_t* ple_proj_ne0,
    const int64_t* ple_proj_ne1, const uint64_t* ple_proj_bytes, const float* const* ple_post_norm, int kv_type,
    const void* const* wk, const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1,
    const uint64_t* wk_bytes, const void* const* wv, const int* wv_type, const int64_t* wv_ne0,
    const int64_t* wv_ne1, const uint64_t* wv_bytes, float* logits, int n_vocab, const void* output,
    int output_type, int64_t output_ne0, int64_t output_ne1, uint64_t output_bytes, const float* output_norm,
    const void* ple_tok_embd, int ple_tok_embd_type, int64_t ple_tok_embd_ne0, int64_t ple_tok_embd_ne1,
    uint64_t ple_tok_embd_bytes, int token, const void* ple_model_proj, int ple_model_proj_type,
    int64_t ple_model_proj_ne0, int64_t ple_model_proj_ne1, uint64_t ple_model_proj_bytes,
    const float* ple_proj_norm, int tp_degree, void** tp_plan_out, const void* const* ffn_gate,
    const int* ffn_gate_type, const int64_t* ffn_gate_ne0, const int64_t* ffn_gate_ne1,
    const uint64_t* ffn_gate_bytes, const void* const* ffn_up, const int* ffn_up_type, const int64_t* ffn_up_ne0,
    const int64_t* ffn_up_ne1, const uint64_t* ffn_up_bytes, float eps, float final_softcap) {
    using vxg_gemma4::LayerMatrix;
    // Filled by position, so the order must follow the members of Gemma4DecodeArgs exactly; two
    // swapped neighbours of the same type would still compile. Each matrix groups data, type, ne0,
    // ne1 and byte count.
    const vxg_gemma4::Gemma4DecodeArgs a{
        hidden, n_embd, n_layers, attn_norm,
        LayerMatrix{wq, wq_type, wq_ne0, wq_ne1, wq_bytes}, attn_q_norm, attn_k_norm,
        LayerMatrix{wo, wo_type, wo_ne0, wo_ne1, wo_bytes}, attn_post_norm, ffn_norm,
        LayerMatrix{ffn_gate_up, ffn_gate_up_type, ffn_gate_up_ne0, ffn_gate_up_ne1, ffn_gate_up_bytes},
        LayerMatrix{ffn_down, ffn_down_type, ffn_down_ne0, ffn_down_ne1, ffn_down_bytes}, ffn_post_norm, k_caches,
        v_caches, head_dims, n_kv_heads, kv_rows, swa_layers, kv_sources, rope_bases, layer_scales, n_heads,
        position, swa_window, rope_freqs, n_rope_freqs, n_rots, ple_inputs, ple_dim,
        LayerMatrix{ple_gate, ple_gate_type, ple_gate_ne0, ple_gate_ne1, ple_gate_bytes},
        LayerMatrix{ple_proj, ple_proj_type, ple_proj_ne0, ple_proj_ne1, ple_proj_bytes}, ple_post_norm, kv_type,
        LayerMatrix{wk, wk_type, wk_ne0, wk_ne1, wk_bytes}, LayerMatrix{wv, wv_type, wv_ne0, wv_ne1, wv_bytes},
        logits, n_vocab, {output, output_type, output_ne0, output_ne1, output_bytes}, output_norm,
        {ple_tok_embd, ple_tok_embd_type, ple_tok_embd_ne0, ple_tok_embd_ne1, ple_tok_embd_bytes}, token,
        {ple_model_proj, ple_model_proj_type, ple_model_proj_ne0, ple_model_proj_ne1, ple_model_proj_bytes},
        ple_proj_norm, tp_degree, tp_plan_out,
        LayerMatrix{ffn_gate, ffn_gate_type, ffn_gate_ne0, ffn_gate_ne1, ffn_gate_bytes},
        LayerMatrix{ffn_up, ffn_up_type, ffn_up_ne0, ffn_up_ne1, ffn_up_bytes}, eps, final_softcap};
    // The lambda captures the arguments by reference. The 0 is the entry's failure value, the same
    // one decode's own refusals return.
    return vxg::guarded_entry(vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Gemma4 model decode."},
                              0, [&] { return vxg_gemma4::decode(a); });
}
