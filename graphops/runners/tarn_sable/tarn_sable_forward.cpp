// Tarn-Sable text decoder over a block of rows. Calls of at most 64 rows keep their graph
// in the rank's pool and replay it (only the rows, positions and masks change); longer
// calls build a transient graph in a pooled context. In plan mode the rank's plan is
// handed back instead of computing.
#include <string>
#include <vector>

#include "graphops/tarn_sable.h"
#include "runners/shared/graph_context.h"
#include "runners/tarn_sable/tarn_sable_args.h"
#include "runners/tarn_sable/tarn_sable_decode_cache.h"
#include "runners/tarn_sable/tarn_sable_graph.h"
#include "runners/tarn_sable/tarn_sable_masks.h"
#include "runners/tarn_sable/tarn_sable_trace.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/graph_reorder.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_tarn_sable {

namespace {

constexpr uint64_t kContextBytes = 33554432;
// Inclusive: a call of 64 rows is kept, one of 65 is transient.
constexpr int kMaxKeptRows = 64;
constexpr const char* kHeldCaches = "Tarn-Sable forward: tensor-parallel mode needs the caches held by the device.";

// What one call has settled before a graph is looked up or built. It refers to the caller's
// arguments, so it must not outlive the call. The windows stay empty until the arguments have
// passed the refusal checks, and traced must be set before context_bytes(), which sizes the
// context by it.
struct Call {
    const TqsForwardArgs& a;
    TqsWindows w;
    bool plan_mode = false;
    bool traced = false;
    int type = 0;
};

// The fixed context, grown where layers and captures need more.
uint64_t context_bytes(const Call& c) {
    return vxg::graph_context_bytes(tqs_graph_nodes(c.a, c.traced), kContextBytes);
}

size_t out_bytes(const TqsForwardArgs& a) { return size_t(a.out_count()) * sizeof(float); }
size_t block_bytes(const TqsForwardArgs& a) { return size_t(a.n_rows) * size_t(a.n_embd) * sizeof(float); }

// The address of the first layer's norm stands for the whole model. It reads entry 0, so the
// refusal checks must have run first.
uint64_t model_key(const TqsForwardArgs& a) { return uint64_t(reinterpret_cast<uintptr_t>(a.attn_norm[0])); }
uint64_t cache_key(const TqsForwardArgs& a) {
    return a.k_caches ? uint64_t(reinterpret_cast<uintptr_t>(a.k_caches[0])) : 0;
}

// Gathers what a kept graph has built into it; any difference from the slot's shape forces a
// rebuild. The position is left out because replay() uploads it, and it counts only through the
// windows: a new ring_start or global_len changes the shape. A new argument that alters the graph
// must be added here, or a stale graph would be replayed.
TqsShape shape_of(const Call& c) {
    const TqsForwardArgs& a = c.a;
    TqsShape s;
    s.layers = a.n_layers;
    s.width = a.n_embd;
    s.rows = a.n_rows;
    s.ring_len = c.w.ring_len;
    s.global_len = c.w.global_len;
    s.ring_start = c.w.ring_start;
    s.ring_capacity = a.ring_capacity;
    s.head_in_graph = a.head_in_graph();
    s.embed_in_graph = a.embed_in_graph();
    // Without the head in the graph logits_all has no effect on the shape, so it must not tell two
    // otherwise equal calls apart.
    s.all_rows = a.logits_all != 0 && a.head_in_graph();
    s.plan_mode = c.plan_mode;
    s.out_count = int(a.out_count());
    s.capture_count = a.capture_count();
    s.n_heads = a.n_heads;
    s.n_kv_heads = a.n_kv_heads;
    s.head_dim = a.head_dim;
    s.kv_capacity = a.kv_capacity;
    s.kv_type = a.kv_type;
    if (s.capture_count > 0) s.capture_layers.assign(a.capture_layers, a.capture_layers + s.capture_count);
    s.floats = {a.eps, a.post_eps, a.rope_base, a.rope_scale, a.attn_scale, a.logit_scale, a.final_softcap};
    return s;
}

// After a compute: the stand-in device finishes before captures and trace copies are read.
void download_extras(const Call& c, const std::vector<ggml_tensor*>& captures, const std::vector<ggml_tensor*>& trace) {
    const TqsForwardArgs& a = c.a;
    if (c.type == vxg::kBackendMetal && (!captures.empty() || !trace.empty()))
        vxg::synchronize_checked(vxg::active_backend());
    // Counted in floats, while block_bytes() counts bytes. A null capture is skipped but keeps its
    // block, so with 2 rows of width 8 capture 3 starts at float 48 whether or not capture 2
    // exists.
    const size_t block = size_t(a.n_rows) * size_t(a.n_embd);
    for (size_t i = 0; i < captures.size(); ++i)
        if (captures[i]) ggml_backend_tensor_get(captures[i], a.capture_hidden + i * block, 0, block_bytes(a));
    if (!trace.empty()) tqs_trace_report(trace, a.n_past, a.n_rows, a.n_embd);
}

void download_output(const TqsForwardArgs& a, ggml_tensor* out) {
    vxg::finalize_compute_with_download(out, a.out_dst(), out_bytes(a));
    vxg::host_read_barrier();
}

void set_mask(ggml_tensor* t, const std::vector<uint16_t>& host, bool set_async) {
    if (!t || host.empty()) return;
    if (set_async)
        vxg::decode_input_set_async(t, host.data(), host.size() * sizeof(uint16_t));
    else
        ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(uint16_t));
}

// Runs a kept graph again: refreshes rows, positions and masks, then computes, or in plan mode
// hands the slot's plan back. The caller has already matched key and shape, so tensor sizes and
// window lengths fit this call.
int replay(const Call& c, TqsDecodeCache& slot) {
    const TqsForwardArgs& a = c.a;
    vxg::host_read_barrier();
    set_tqs_row_inputs(a, slot.input, slot.positions, slot.write_rows, slot.ring_write_rows, true);
    fill_tqs_call_ring_mask(slot.ring_mask_host, a, c.w);
    slot.ring_mask_pos = a.n_past;
    // Read before the slot's position is overwritten below: the entries up to p0 are already
    // visible, both in the host copy and on the device.
    const int p0 = slot.global_mask_pos, G = slot.shape.global_len;
    // The global mask can be extended in place only for a single row that moves forward inside the
    // same window. A repeated or earlier position would need entries hidden again, and a block has
    // a mask row for each of its rows, so those cases refill the whole mask.
    const bool one_row = a.n_rows == 1 && p0 >= 0 && p0 < a.n_past && a.n_past < G &&
                         slot.global_mask_host.size() == size_t(G);
    if (one_row) {
        for (int p = p0 + 1; p <= a.n_past; ++p) slot.global_mask_host[size_t(p)] = kMaskVisible;
    } else {
        fill_tqs_global_mask(slot.global_mask_host, a, c.w);
    }
    slot.global_mask_pos = a.n_past;
    // The ring mask goes up whole each time, as it is refilled for every call rather than
    // extended.
    if (slot.ring_mask) set_mask(slot.ring_mask, slot.ring_mask_host, true);
    if (slot.global_mask && !slot.global_mask_host.empty()) {
        // Sends just the entries that became visible. From p0 = 10 to position 13 these are
        // entries 11 to 13: 6 bytes at byte offset 22.
        if (one_row)
            vxg::decode_input_set_range_async(slot.global_mask, slot.global_mask_host.data() + p0 + 1,
                                              size_t(p0 + 1) * sizeof(uint16_t),
                                              size_t(a.n_past - p0) * sizeof(uint16_t));
        else
            set_mask(slot.global_mask, slot.global_mask_host, true);
    }
    if (c.plan_mode) {
        if (!slot.plan.graph || slot.plan.ends.empty()) {
            // A slot that cannot serve its plan is dropped, so the next call with this key builds
            // afresh instead of hitting it again.
            slot.reset();
            return vxg::fail("Tarn-Sable forward: cached graph has no tensor-parallel plan.");
        }
        // Host destinations are not part of the shape and may differ from call to call, so the
        // kept plan is bound to this call's pointers each time.
        tqs_tp_bind_outputs(slot.plan, slot.output, a.out_dst(), out_bytes(a), slot.captures, a.capture_hidden,
                            a.n_embd, a.n_rows);
        *a.plan_out = &slot.plan;
        return vxg::succeed();
    }
    if (vxg::graph_compute_profiled(vxg::active_backend(), slot.graph, "tarn-sable forward") != GGML_STATUS_SUCCESS) {
        slot.reset();
        return vxg::fail("Tarn-Sable forward: cached graph execution failed.");
    }
    // The slot holds no trace tensors, so a replay reports none.
    download_extras(c, slot.captures, {});
    download_output(a, slot.output);
    return vxg::succeed();
}

// Copies the tensor handles and takes over the host masks of a graph that has been built. The
// context is already the slot's; buffer, pins and bind buffers are handed over by the caller right
// after.
void keep_in_slot(TqsDecodeCache& slot, const Call& c, TqsGraph& g) {
    slot.graph = g.graph;
    slot.input = g.input;
    slot.output = g.output;
    slot.positions = g.positions;
    slot.write_rows = g.write_rows;
    slot.ring_write_rows = g.ring_write_rows;
    slot.layer_masks = g.layer_masks;
    slot.global_mask = g.global_mask;
    slot.ring_mask = g.ring_mask;
    slot.global_mask_host = std::move(g.global_mask_host);
    slot.ring_mask_host = std::move(g.ring_mask_host);
    // -1 marks a mask that was not built, which also keeps replay() from trying to extend it.
    slot.global_mask_pos = slot.global_mask_host.empty() ? -1 : c.a.n_past;
    slot.ring_mask_pos = slot.ring_mask_host.empty() ? -1 : c.a.n_past;
    slot.captures = g.captures;
    slot.model_key = model_key(c.a);
    slot.cache_key = cache_key(c.a);
    slot.shape = shape_of(c);
    // Marks the build as finished. build_kept() clears a slot that comes back without this flag.
    slot.in_use = true;
}

// Builds, binds, allocates, uploads and (outside plan mode) runs the graph in ctx. With a
// slot the graph stays in it; otherwise (plan mode) the rank's pending record takes it.
int build_and_run(const Call& c, ggml_context* ctx, TqsDecodeCache* slot, vxg::PooledContextHandle* pooled) {
    const TqsForwardArgs& a = c.a;
    TqsGraph g;
    if (!build_tqs_graph(ctx, a, c.w, c.plan_mode, c.traced, g)) return 0;
    // The pins last for this scope unless take() passes them to the slot or the pending record,
    // whose graph goes on using the caches after the call.
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind_tqs_graph(bc, a, g);
    // A cache held only in call memory would lose the rows a plan or a replay writes.
    if (c.plan_mode && !bc.write_backs.empty()) return vxg::fail(kHeldCaches);

    vxg::BufferHandle buffer;
    if (slot) {
        // Left out in plan mode, where the graph is cut into segments at g.boundary further down.
        if (!c.plan_mode) vxg::optimize_graph_for_metal(ctx, g.graph);
        // A kept graph gets a buffer of its own for every tensor in the context, since later calls
        // reuse it.
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
        if (!buffer) return vxg::fail("Tarn-Sable forward: failed to allocate persist backend buffer.");
    } else if (c.plan_mode) {
        // The plan outlives the call: its tensors must not sit in the rank's reusable
        // buffers, which the rank's next call takes over.
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
        if (!buffer) return vxg::fail("Tarn-Sable forward: failed to allocate the prefill graph.");
    } else {
        // Must come before the allocation: the graph allocator may otherwise give an uploaded
        // tensor's memory to another node, and the data is written before the compute starts.
        for (const vxg::HostUpload& u : bc.uploads) ggml_set_input(u.tensor);
        if (!vxg::alloc_graph_reuse_gallocr(g.graph)) return vxg::fail("Tarn-Sable forward: failed to allocate the prefill graph.");
    }

    vxg::host_read_barrier();
    // The tensors have memory only from here on, so all uploads and input writes follow the
    // allocation and precede the compute.
    if (!vxg::perform_host_uploads(bc)) return vxg::fail("Tarn-Sable forward: failed to allocate the prefill graph.");
    set_tqs_row_inputs(a, g.input, g.positions, g.write_rows, g.ring_write_rows, false);
    set_mask(g.global_mask, g.global_mask_host, false);
    set_mask(g.ring_mask, g.ring_mask_host, false);

    if (!c.plan_mode) {
        if (vxg::graph_compute_checked(vxg::active_backend(), g.graph) != GGML_STATUS_SUCCESS)
            return vxg::fail("Tarn-Sable forward: graph execution failed.");
        // Caches that live in call memory receive their new rows only after a successful compute.
        // In plan mode such caches were refused above.
        vxg::write_back_call_caches(bc);
        download_extras(c, g.captures, g.trace);
        download_output(a, g.output);
    }
    vxg::TpRankPlan* plan = nullptr;
    if (slot) {
        // Only a graph whose written caches all stay with their host pointers is kept.
        if (!bc.write_backs.empty()) return vxg::succeed();
        // If the graph is not kept, the call has still succeeded: in_use stays false and
        // build_kept() clears the slot. From here on the slot takes over everything the graph
        // needs.
        keep_in_slot(*slot, c, g);
        // Gives up ownership here; otherwise the handle would free the buffer on return while the
        // slot still points to it.
        slot->buffer = buffer.release();
        slot->pins = pins.take();
        slot->owned = std::move(bc.buffers);
        if (!c.plan_mode) return vxg::succeed();
        plan = &slot->plan;
    } else if (c.plan_mode) {
        // A plan without a slot is run after this call returns, so context, buffers and pins all
        // move into the rank's record. It holds one plan at a time: forward() resets it at the
        // next plan-mode call on this rank.
        TqsTpPending& rec = g_tqs_tp_pending[vxg::g_active_rank];
        rec.ctx = std::move(*pooled);
        rec.buffer = std::move(buffer);
        for (vxg::BufferHandle& b : bc.buffers) rec.buffers.push_back(std::move(b));
        rec.pins = pins.take();
        plan = &rec.plan;
    } else {
        return vxg::succeed();
    }
    // Clears what an earlier use left in the plan before the new graph and boundaries go in.
    plan->reset();
    plan->graph = g.graph;
    plan->boundary = g.boundary;
    // If the segments cannot be made, the owner is reset as a whole, which drops the graph along
    // with its plan, and plan_out stays null as forward() left it.
    if (!vxg::tp_plan_segments(*plan, g.boundary)) {
        if (slot)
            slot->reset();
        else
            g_tqs_tp_pending[vxg::g_active_rank].reset();
        return 0;
    }
    tqs_tp_bind_outputs(*plan, g.output, a.out_dst(), out_bytes(a), g.captures, a.capture_hidden, a.n_embd,
                        a.n_rows);
    *a.plan_out = plan;
    return vxg::succeed();
}

// Builds into the pool slot claimed for this key. A shape mismatch lands in the key's own slot and
// replaces its graph; a new key may evict another.
int build_kept(const Call& c, TqsDecodeCachePool& pool) {
    TqsDecodeCache& slot = pool.claim(model_key(c.a), cache_key(c.a), c.a.n_rows);
    const uint64_t bytes = context_bytes(c);
    // The context holds only tensor descriptions (no_alloc is true); the data gets a backend
    // buffer later. A size of 0 counts as failure.
    slot.ctx = bytes ? ggml_init({size_t(bytes), nullptr, true}) : nullptr;
    if (!slot.ctx) return vxg::fail("Tarn-Sable forward: failed to init persist ggml context.");
    const int ok = build_and_run(c, slot.ctx, &slot, nullptr);
    // Covers every way out that kept nothing, failures as well as graphs with write-backs, so no
    // half-filled slot stays in the pool.
    if (!slot.in_use) slot.reset();
    return ok;
}

// Here the context is released on return unless a plan-mode build has moved the handle into the
// pending record.
int build_transient(const Call& c) {
    vxg::PooledContextHandle pooled;
    if (!pooled.init(context_bytes(c))) return vxg::fail("Tarn-Sable forward: failed to create ggml context.");
    return build_and_run(c, pooled.get(), nullptr, &pooled);
}

// Settles the mode, refuses bad arguments, then picks replay, kept build or transient build.
// Returns 1 on success and 0 on failure.
int forward(const TqsForwardArgs& a) {
    if (!vxg::ensure_backend()) return 0;
    Call c{a, {}, tqs_plan_mode(a), false, vxg::g_backend_type.load()};
    if (c.plan_mode) {
        *a.plan_out = nullptr;
        // Done before the refusal check, so a refused call leaves a null plan and no record of an
        // earlier one.
        g_tqs_tp_pending[vxg::g_active_rank].reset();
    }
    if (const char* refusal = tqs_forward_refusal(a, c.plan_mode, vxg::g_active_rank)) return vxg::fail(refusal);
    // Only after the refusal check, as the windows are derived from the arguments it vets.
    c.w = tqs_windows(a, c.type);
    // The type test is a range, so it relies on the order of the backend constants: a type added
    // between Metal and Vulkan would be kept too.
    const bool kept = a.n_rows <= kMaxKeptRows && c.type >= vxg::kBackendMetal && c.type <= vxg::kBackendVulkan;
    if (!kept) {
        c.traced = tqs_trace_wanted(a.n_past, c.plan_mode);
        return build_transient(c);
    }
    TqsDecodeCachePool& pool = g_tqs_pools[vxg::g_active_rank];
    TqsDecodeCache* hit = pool.candidate(model_key(a), cache_key(a), a.n_rows);
    // The key finds the slot and the shape decides whether its graph still fits. With a capacity
    // of 300, one-row calls share a global window of 256 up to position 255; at position 256 the
    // window becomes 300 and the graph is rebuilt.
    if (hit && hit->graph && hit->shape == shape_of(c)) return replay(c, *hit);
    // Asked only when a graph is about to be built, since trace copies are part of the graph and
    // replay() reports none.
    c.traced = tqs_trace_wanted(a.n_past, c.plan_mode);
    return build_kept(c, pool);
}

}  // namespace

}  // namespace vxg_tarn_sable

// C entry point: packs the flat argument list into one struct and runs forward(), whose 1 or 0 it
// returns.
extern "C" int VXGgml_TarnSableModelForward(
    float* hidden_data, int n_embd, int n_rows, int n_layers, const float* const* attn_norm, const void* const* wq,
    const void* const* wk, const void* const* wv, float eps, float post_eps, float rope_base, float rope_scale,
    float attn_scale, float logit_scale, float final_softcap, const void* const* attn_gate,
    const float* const* attn_q_norm, const float* const* attn_k_norm, const void* const* wo,
    const float* const* attn_post_norm, const float* const* ffn_norm, const void* const* ffn_gate_up,
    const void* const* ffn_down, const float* const* ffn_post_norm, void* const* k_caches, void* const* v_caches,
    const int* swa_layers, const int* wq_type, const int64_t* wq_ne0, const int64_t* wq_ne1,
    const int64_t* wq_bytes, const int* wk_type, const int64_t* wk_ne0, const int64_t* wk_ne1,
    const int64_t* wk_bytes, const int* wv_type, const int64_t* wv_ne0, const int64_t* wv_ne1,
    const int64_t* wv_bytes, const int* attn_gate_type, const int64_t* attn_gate_ne0, const int64_t* attn_gate_ne1,
    const int64_t* attn_gate_bytes, const int* wo_type, const int64_t* wo_ne0, const int64_t* wo_ne1,
    const int64_t* wo_bytes, const int* ffn_gate_up_type, const int64_t* ffn_gate_up_ne0,
    const int64_t* ffn_gate_up_ne1, const int64_t* ffn_gate_up_bytes, const int* ffn_down_type,
    const int64_t* ffn_down_ne0, const int64_t* ffn_down_ne1, const int64_t* ffn_down_bytes, int n_heads,
    int n_kv_heads, int head_dim, int kv_capacity, int ring_capacity, int n_past, int sliding_window, int kv_type,
    float* logits, int n_vocab, const void* output, int output_type, int64_t output_ne0, int64_t output_ne1,
    int64_t output_bytes, const float* output_norm, float* capture_hidden, const int* capture_layers,
    int n_capture, const void* tok_embd, int tok_embd_type, int64_t tok_embd_ne0, int64_t tok_embd_ne1,
    int64_t tok_embd_bytes, const int* token_ids, int logits_all, int tp_degree, void** plan_out) {
    using vxg_tarn_sable::TqsMatrix;
    // Filled by position, so the order must follow the fields of TqsForwardArgs. Neighbours of the
    // same type, such as two norm arrays, could be swapped without a compile error.
    const vxg_tarn_sable::TqsForwardArgs a{
        hidden_data, n_embd, n_rows, n_layers, attn_norm,
        TqsMatrix{wq, wq_type, wq_ne0, wq_ne1, wq_bytes}, TqsMatrix{wk, wk_type, wk_ne0, wk_ne1, wk_bytes},
        TqsMatrix{wv, wv_type, wv_ne0, wv_ne1, wv_bytes}, eps, post_eps, rope_base, rope_scale, attn_scale,
        logit_scale, final_softcap,
        TqsMatrix{attn_gate, attn_gate_type, attn_gate_ne0, attn_gate_ne1, attn_gate_bytes}, attn_q_norm,
        attn_k_norm, TqsMatrix{wo, wo_type, wo_ne0, wo_ne1, wo_bytes}, attn_post_norm, ffn_norm,
        TqsMatrix{ffn_gate_up, ffn_gate_up_type, ffn_gate_up_ne0, ffn_gate_up_ne1, ffn_gate_up_bytes},
        TqsMatrix{ffn_down, ffn_down_type, ffn_down_ne0, ffn_down_ne1, ffn_down_bytes}, ffn_post_norm, k_caches,
        v_caches, swa_layers, n_heads, n_kv_heads, head_dim, kv_capacity, ring_capacity, n_past, sliding_window,
        kv_type, logits, n_vocab, {output, output_type, output_ne0, output_ne1, output_bytes}, output_norm,
        capture_hidden, capture_layers, n_capture,
        {tok_embd, tok_embd_type, tok_embd_ne0, tok_embd_ne1, tok_embd_bytes}, token_ids, logits_all, tp_degree,
        plan_out};
    return vxg::guarded_entry(
        vxg::EntryName{vxg::UnknownErrorForm::kSentence, "Unknown error in Tarn-Sable forward."}, 0,
        [&] { return vxg_tarn_sable::forward(a); });
}
