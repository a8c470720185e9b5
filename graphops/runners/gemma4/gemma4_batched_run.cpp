// One batched Gemma 4 decode call: replayed from the pool where the backend type keeps
// graphs and the slot matches, else built in a context of the slot's own (kept) or a
// pooled one (rebuilt on every call).
#include "runners/gemma4/gemma4_batched_graph.h"

#include "runners/gemma4/gemma4_decode_graph.h"
#include "runners/shared/graph_context.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_gemma4 {

namespace {

// Passed to vxg::graph_context_bytes with the family's node count, both for the pooled context and
// for a slot's own.
constexpr uint64_t kContextBytes = 33554432;

// One row of n_vocab floats per sequence, so 4 sequences over 1000 entries take 16000 bytes. Each
// factor is widened before multiplying so that the product is not formed in int.
size_t logit_bytes(const G4BatchedArgs& a) { return size_t(a.n_seqs) * size_t(a.m.n_vocab) * sizeof(float); }

// Flattens one window field layer by layer, with the sequences inside each layer: for 2 layers of
// 3 sequences, layer 1's sequence 2 lands at index 5. The signature of a call and the vectors kept
// in a slot both come from here, so they share one order and can be compared as they are.
std::vector<int32_t> per_seq(const std::vector<G4BatchedLayerPlan>& plan, int32_t G4SeqWindow::*field) {
    std::vector<int32_t> out;
    for (const G4BatchedLayerPlan& p : plan)
        for (const G4SeqWindow& w : p.seq) out.push_back(w.*field);
    return out;
}

// Serves a call from a kept graph without building or allocating: it writes the new inputs into
// the kept tensors, computes, and downloads the logits. The caller must already have matched the
// slot's key and signature, because nothing is compared again here.
int replay(const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan, G4BatchedDecodeCache& slot,
           const G4BatchedMessages& msg) {
    vxg::host_read_barrier();
    feed_g4_batched_inputs(a, plan, {slot.inp, slot.pos, slot.tok, slot.ple_in, &slot.rows, &slot.masks},
                           slot.values);
    // After a failed compute the slot is emptied, so the next call with this key builds a new
    // graph instead of replaying this one.
    if (vxg::graph_compute_checked(vxg::active_backend(), slot.graph) != GGML_STATUS_SUCCESS) {
        slot.reset();
        return vxg::fail(msg.replay);
    }
    vxg::finalize_compute_with_download(slot.logits, a.m.logits, logit_bytes(a));
    vxg::host_read_barrier();
    return vxg::succeed();
}

// Records what later calls need to find, match and feed this graph. It runs only after a
// successful compute. The context is already the slot's, and the caller hands over the buffer,
// pins and owned wraps right afterwards.
void keep_in_slot(G4BatchedDecodeCache& slot, const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan,
                  const std::vector<const void*>& key_list, const G4BatchedGraph& g) {
    slot.graph = g.graph;
    slot.inp = g.inp;
    slot.pos = g.pos;
    slot.logits = g.logits;
    slot.tok = g.tok;
    slot.ple_in = g.ple_in;
    // Must agree with the has_ple() rule that run_g4_batched puts in the signature, or the slot
    // would not match on the next identical call.
    slot.ple_dim = g.tok || g.ple_in ? a.m.ple_dim : 0;
    slot.token_mode = g.tok != nullptr;
    slot.rows = g4_batched_per_seq(g, &G4BatchedLayer::row);
    slot.masks = g4_batched_per_seq(g, &G4BatchedLayer::mask);
    slot.windows = per_seq(plan, &G4SeqWindow::window);
    slot.capacities = per_seq(plan, &G4SeqWindow::capacity);
    slot.key = a.m.key_weight();
    slot.key_list = key_list;
    slot.n_layers = a.m.n_layers;
    slot.n_embd = a.m.n_embd;
    slot.n_seqs = a.n_seqs;
    slot.n_vocab = a.m.n_vocab;
    slot.in_use = true;
}

// Builds and runs in ctx; with a slot the graph is the kept variant and stays there.
int build_and_run(const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan, ggml_context* ctx,
                  G4BatchedDecodeCache* slot, const std::vector<const void*>& key_list, const G4BatchedMessages& msg,
                  const G4BatchedFamily& family) {
    G4BatchedGraph g;
    if (!build_g4_batched_graph(ctx, a, plan, slot != nullptr, msg, family, g)) return 0;

    // Opened before binding and still open at the end, where a kept graph takes the pins over into
    // its slot.
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind_g4_batched_graph(bc, a, g);
    family.bind(bc);

    vxg::BufferHandle buffer;
    // A kept graph needs memory that lives as long as its slot, so it gets its own buffer. A
    // rebuilt graph first tries the shared reuse path and falls back to an own buffer, which the
    // local handle frees on return.
    if (slot) {
        buffer.reset(alloc_g4_own_buffer(ctx, g.graph));
        if (!buffer) return vxg::fail(msg.persist_alloc);
    } else if (!vxg::alloc_ctx_tensors_reuse(ctx, g.graph)) {
        buffer.reset(alloc_g4_own_buffer(ctx, g.graph));
        if (!buffer) return vxg::fail(msg.alloc);
    }

    vxg::host_read_barrier();
    // Uploads come after allocation because the context is created without tensor data, so until
    // then the tensors have no memory to write to.
    if (!vxg::perform_host_uploads(bc)) return vxg::fail(slot ? msg.persist_alloc : msg.alloc);
    const std::vector<ggml_tensor*> rows = g4_batched_per_seq(g, &G4BatchedLayer::row);
    const std::vector<ggml_tensor*> masks = g4_batched_per_seq(g, &G4BatchedLayer::mask);
    G4BatchedValues call_values;
    // A kept graph writes from the slot's values, which outlive this call; a rebuilt one uses the
    // local set. The row tensors are likewise fed only for the kept variant.
    G4BatchedValues& values = slot ? slot->values : call_values;
    feed_g4_batched_inputs(a, plan, {g.inp, g.pos, g.tok, g.ple_in, slot ? &rows : nullptr, &masks}, values);

    if (vxg::graph_compute_checked(vxg::active_backend(), g.graph) != GGML_STATUS_SUCCESS)
        return vxg::fail(msg.compute);
    // Caches that were computed away from their host memory are copied back here. Replay has no
    // such step, which is why a graph with write-backs is not kept.
    vxg::write_back_call_caches(bc);
    vxg::finalize_compute_with_download(g.logits, a.m.logits, logit_bytes(a));
    vxg::host_read_barrier();
    // Only a graph whose written caches all stay with their host pointers is kept.
    if (!slot || !bc.write_backs.empty()) return vxg::succeed();
    keep_in_slot(*slot, a, plan, key_list, g);
    // Ownership moves into the slot. Left in the locals, the buffer and wraps would be freed on
    // return while the kept graph still points into them.
    slot->buffer = buffer.release();
    slot->pins = pins.take();
    slot->owned = std::move(bc.buffers);
    return vxg::succeed();
}

}  // namespace

// Picks one of three paths: a throwaway build when kept is false, a replay when key and signature
// both match, or a build into a claimed slot.
int run_g4_batched(const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan, bool kept,
                   const std::vector<const void*>& key_list, G4BatchedDecodeCachePool& pool,
                   const G4BatchedMessages& msg, const G4BatchedFamily& family) {
    if (!kept) {
        vxg::PooledContextHandle pooled;
        if (!pooled.init(vxg::graph_context_bytes(family.nodes, kContextBytes))) return vxg::fail(msg.pooled_ctx);
        return build_and_run(a, plan, pooled.get(), nullptr, key_list, msg, family);
    }
    const void* key = a.m.key_weight();
    const std::vector<int32_t> windows = per_seq(plan, &G4SeqWindow::window);
    const std::vector<int32_t> caps = per_seq(plan, &G4SeqWindow::capacity);
    const int ple_dim = a.m.has_ple() ? a.m.ple_dim : 0;
    G4BatchedDecodeCache* found = pool.find(key, key_list, a.n_seqs);
    if (found && g4_batched_slot_matches(*found, {a.m.n_layers, a.m.n_embd, a.m.n_vocab, ple_dim,
                                                  a.m.token_path(), windows, caps}))
        return replay(a, plan, *found, msg);
    // If the key was found but the signature differed, claim returns and clears that same slot, so
    // the new graph replaces the old one under its key.
    G4BatchedDecodeCache& slot = pool.claim(key, key_list, a.n_seqs);
    const uint64_t bytes = vxg::graph_context_bytes(family.nodes, kContextBytes);
    // The third field is no_alloc: the context holds only tensor and graph records, and the data
    // goes into a backend buffer later. A size of 0 is treated as a failed context.
    slot.ctx = bytes ? ggml_init({size_t(bytes), nullptr, true}) : nullptr;
    if (!slot.ctx) return vxg::fail(msg.persist_ctx);
    const int ok = build_and_run(a, plan, slot.ctx, &slot, key_list, msg, family);
    // A failed build, or one whose caches could not stay resident, leaves the slot empty.
    if (!slot.in_use) slot.reset();
    return ok;
}

}  // namespace vxg_gemma4
