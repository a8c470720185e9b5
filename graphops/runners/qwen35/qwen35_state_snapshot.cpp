// What the caller does with a verification's recurrent states: fetch one row's snapshot
// to the host, commit one on the device as the owner's live state, or drain the live
// state to the host; and the release and reset of owners and kept verification graphs.
#include <cstdlib>
#include <mutex>

#include "graphops/qwen35_verify.h"
#include "runners/qwen35/qwen35_verify_records.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/memory/buffer_placement.h"

namespace vxg_q35 {

namespace {

// A commit copies between tensors without converting them, so the type, all four extents and all
// four strides must agree between source and destination.
bool q35v_same_layout(const ggml_tensor* a, const ggml_tensor* b) {
    if (a->type != b->type) return false;
    for (int i = 0; i < 4; ++i)
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) return false;
    return true;
}

// The entry holding the owner's snapshot, or null.
Q35VerifyCache* linked_entry(uint64_t owner) {
    Q35VerifyOwnerState* o = find_q35v_owner(owner);
    if (!o || !o->snapshot) return nullptr;
    Q35VerifyCache* e = o->snapshot;
    // A recorded pointer counts only while its entry is in use and still carries this owner's id.
    // An entry that was reset or handed to another owner therefore reads as no snapshot.
    return e->in_use && e->owner == owner ? e : nullptr;
}

// A copy of src into dst in the commit context, over the same memory.
ggml_tensor* commit_copy(ggml_context* ctx, ggml_tensor* src, ggml_tensor* dst) {
    // ggml_dup_tensor keeps type and shape but gives packed strides, so only contiguous tensors
    // can be described again over the same memory. Both sides also need a buffer and an address to
    // bind to.
    if (!ggml_is_contiguous(src) || !ggml_is_contiguous(dst) || !src->buffer || !dst->buffer || !src->data ||
        !dst->data)
        return nullptr;
    ggml_tensor* s = ggml_dup_tensor(ctx, src);
    ggml_tensor* d = ggml_dup_tensor(ctx, dst);
    if (!vxg::place_tensor(src->buffer, s, src->data) || !vxg::place_tensor(dst->buffer, d, dst->data)) return nullptr;
    ggml_tensor* node = ggml_cpy(ctx, s, d);
    // ggml_cpy returns a view of d, and a view takes its buffer from its source, so d has to be
    // placed before this call.
    if (!vxg::backend_supports_op(node) || ggml_backend_view_init(node) != GGML_STATUS_SUCCESS) return nullptr;
    return node;
}

// The copies of one recurrent layer. The pointers are borrowed from the cache entry, which must
// outlive their use.
struct Pair {
    ggml_tensor *conv_src, *state_src, *conv_dst, *state_dst;
};

// One small graph of every layer's two copies, built once per (entry, row).
ggml_cgraph* q35v_commit_graph(Q35VerifyCache& e, int row, const std::vector<Pair>& pairs) {
    // There is one slot per snapshot row plus one for the state after the last row. With k = 3,
    // rows 0 to 2 use slots 0 to 2 and a negative row uses slot 3.
    if (e.commits.empty()) e.commits.resize(size_t(e.k) + 1);
    Q35CommitGraph& c = e.commits[size_t(row < 0 ? e.k : row)];
    // A built graph is returned without looking at pairs, so it holds only as long as the entry's
    // tensors keep their addresses.
    if (c.built) return c.graph;
    const size_t n_rec = pairs.size();
    // Each copy makes three tensors (source, destination and copy node), hence six per layer. The
    // graph capacity covers four leaves per layer: 3 layers give 18 tensors, 6 nodes and 12
    // leaves.
    const size_t bytes = ggml_graph_overhead_custom(4 * n_rec, false) + 6 * n_rec * ggml_tensor_overhead() + 1024;
    c.ctx = ggml_init({bytes, nullptr, true});
    if (!c.ctx) return nullptr;
    c.graph = ggml_new_graph_custom(c.ctx, 4 * n_rec, false);
    bool ok = true;
    for (const Pair& p : pairs) {
        for (auto [src, dst] : {std::pair{p.conv_src, p.conv_dst}, std::pair{p.state_src, p.state_dst}}) {
            ggml_tensor* node = ok ? commit_copy(c.ctx, src, dst) : nullptr;
            if (!node) {
                // The break leaves only the inner loop; the cleared flag stops later layers from
                // adding copies.
                ok = false;
                break;
            }
            ggml_build_forward_expand(c.graph, node);
        }
    }
    // Every copy must have become exactly one node, 6 for 3 layers. Otherwise the context is freed
    // and the slot cleared, so no stale graph pointer stays behind and a later call can build
    // again.
    if (!ok || ggml_graph_n_nodes(c.graph) != int(2 * n_rec)) {
        ggml_free(c.ctx);
        c = Q35CommitGraph{};
        return nullptr;
    }
    c.built = true;
    return c.graph;
}

// Copies one snapshot row of every layer to host buffers and uses the snapshot up. A missing
// snapshot, a k below 2, a row out of range or null arrays return 0 without a message; a wrong
// layer count reports one.
int fetch(unsigned row, void** conv_out, void** ssm_out, int n_rec, uint64_t owner) {
    Q35VerifyCache* e = linked_entry(owner);
    if (!e || e->k < 2 || row >= unsigned(e->k) || !conv_out || !ssm_out) return 0;
    if (size_t(n_rec) != e->conv_snap.size() || size_t(n_rec) != e->state_snap.size())
        return vxg::fail("Qwen3.5 state snapshot: recurrent layer count mismatch.");
    vxg::host_read_barrier();
    const uint64_t cb = e->geometry.conv_bytes, sb = e->geometry.state_bytes;
    // All layers are checked before the first read, so a missing tensor cannot leave the caller's
    // buffers half filled.
    for (int i = 0; i < n_rec; ++i)
        if (!e->conv_snap[size_t(i)] || !e->state_snap[size_t(i)]) return 0;
    for (int i = 0; i < n_rec; ++i) {
        // The rows of a layer lie packed in one tensor, so row 1 starts conv_bytes into it. A null
        // element in either output array skips that state for its layer.
        if (conv_out[i]) ggml_backend_tensor_get(e->conv_snap[size_t(i)], conv_out[i], size_t(row * cb), size_t(cb));
        if (ssm_out[i]) ggml_backend_tensor_get(e->state_snap[size_t(i)], ssm_out[i], size_t(row * sb), size_t(sb));
    }
    vxg::host_read_barrier();
    // Unlinking the snapshot makes a second fetch or a later commit return 0. The rank's live mark
    // goes too, so a drain cannot hand out device state after the caller has taken the host copy.
    find_q35v_owner(owner)->snapshot = nullptr;
    if (e->rank >= 0 && e->rank < vxg::kMaxRanks) find_q35v_owner(owner)->ranks[size_t(e->rank)].clear_live();
    return vxg::succeed();
}

// Makes one snapshot row, or with a negative row the state after the last row, the owner's live
// state on the device. The live record changes only once every copy has succeeded, so after a
// failure the snapshot stays linked.
int commit(int row, int n_rec, uint64_t owner) {
    Q35VerifyCache* e = linked_entry(owner);
    if (!e || e->rank < 0 || e->rank >= vxg::kMaxRanks || !e->snapshots) return 0;
    // With k = 3, rows 0 to 2 and any negative row pass, and row 3 is refused. With k = 1 only a
    // negative row is possible.
    if (!(row < 0 || (e->k > 1 && row < e->k))) return 0;
    if (size_t(n_rec) != e->live_conv.size() || size_t(n_rec) != e->live_state.size() ||
        size_t(n_rec) != e->conv_result.size())
        return vxg::fail("Qwen3.5 state commit: recurrent layer count mismatch.");
    Q35VerifyOwnerState& o = *find_q35v_owner(owner);
    Q35RankRecord& r = o.ranks[size_t(e->rank)];
    if (!r.buffer || !e->geometry.conv_bytes || !e->geometry.state_bytes || !e->geometry.stride)
        return vxg::fail("Qwen3.5 state commit: owner state buffer is unavailable.");
    // Every pair is collected and checked before anything is copied, so a mismatch in a late layer
    // cannot leave the live state partly overwritten.
    std::vector<Pair> pairs;
    for (int i = 0; i < n_rec; ++i) {
        // The views are stored layer by layer: with k = 3, layer 2 and row 1 are at index 2 * 3 +
        // 1 = 7. For a negative row the index is computed but not used.
        const size_t at = size_t(i) * size_t(e->k) + size_t(row);
        Pair p{row < 0 ? e->conv_result[size_t(i)] : (at < e->conv_snap_views.size() ? e->conv_snap_views[at] : nullptr),
               row < 0 ? e->state_result[size_t(i)] : (at < e->state_snap_views.size() ? e->state_snap_views[at] : nullptr),
               e->live_conv[size_t(i)], e->live_state[size_t(i)]};
        if (!p.conv_src || !p.state_src || !p.conv_dst || !p.state_dst) return 0;
        if (!q35v_same_layout(p.conv_src, p.conv_dst) || !q35v_same_layout(p.state_src, p.state_dst))
            return vxg::fail("Qwen3.5 state commit: snapshot/live layout mismatch.");
        pairs.push_back(p);
    }
    // A value starting with 0 turns the copy graph off, and one starting with 2 makes its absence
    // an error. Anything else, or no value, uses the graph on Metal and falls back to single
    // tensor copies.
    const char* env = std::getenv("VX_Q35_GPU_STATE_COMMIT");
    bool ran = false;
    if (vxg::g_backend_type.load() == vxg::kBackendMetal && !(env && env[0] == '0')) {
        vxg::ActiveRankScope scope(e->rank);
        if (ggml_cgraph* graph = q35v_commit_graph(*e, row, pairs)) {
            // An error counted while the graph runs marks the backend as failed even if the
            // returned status is success. A failure flagged earlier also stops the commit here.
            const int64_t errors = vxg::g_ggml_error_count.load();
            const ggml_status st = ggml_backend_graph_compute(vxg::active_backend(), graph);
            if (vxg::g_ggml_error_count.load() != errors) vxg::g_backend_compute_failed.store(true);
            if (st != GGML_STATUS_SUCCESS || vxg::g_backend_compute_failed.load())
                return vxg::fail("Qwen3.5 state commit: Metal copy graph failed.");
            ran = true;
        }
    }
    if (!ran) {
        if (env && env[0] == '2') return vxg::fail("Qwen3.5 state commit: the required Metal copy graph is unavailable.");
        for (const Pair& p : pairs) {
            ggml_backend_tensor_copy(p.conv_src, p.conv_dst);
            ggml_backend_tensor_copy(p.state_src, p.state_dst);
        }
    }
    // A later drain finds the state through this record: live_count must match its layer count,
    // and live_geometry and live_half locate the data in the rank's buffer.
    r.live = true;
    r.live_key = e->model_key;
    r.live_count = n_rec;
    r.live_geometry = e->geometry;
    r.live_half = e->input_half;
    o.snapshot = nullptr;
    return vxg::succeed();
}

// Reads the owner's live state to the host and ends its life on the device. The live mark is
// cleared only after every layer has been read, so a failed drain leaves it set.
int drain(void** conv_out, void** ssm_out, int n_rec, uint64_t owner) {
    Q35VerifyOwnerState* o = find_q35v_owner(owner);
    if (!conv_out || !ssm_out || !o) return 0;
    int d = -1;
    for (int i = 0; i < vxg::kMaxRanks; ++i) {
        if (!o->ranks[size_t(i)].live) continue;
        // With two live ranks nothing tells which state is current, so neither is read.
        if (d >= 0) return vxg::fail("Qwen3.5 state drain: multiple owner ranks claim live recurrent state.");
        d = i;
    }
    if (d < 0) return 0;
    Q35RankRecord& r = o->ranks[size_t(d)];
    if (r.live_count != n_rec || !r.buffer)
        return vxg::fail("Qwen3.5 state drain: recurrent layer count/buffer mismatch.");
    vxg::ActiveRankScope scope(d);
    // Work still queued on this rank's backend may be writing the state, so it has to finish
    // before the reads.
    if (ggml_backend_t b = vxg::active_backend()) ggml_backend_synchronize(b);
    const Q35StateGeometry& g = r.live_geometry;
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(r.buffer));
    for (int i = 0; i < n_rec; ++i) {
        vxg::ContextHandle ctx(ggml_init({2 * ggml_tensor_overhead(), nullptr, true}));
        if (!ctx) return vxg::fail("Qwen3.5 state drain: failed to create tensor descriptors.");
        ggml_tensor* st = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, int64_t(g.state_bytes / 4));
        ggml_tensor* cv = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, int64_t(g.conv_bytes / 4));
        // A layer's block holds two state halves, then two conv halves. With aligned_state 256 and
        // aligned_conv 64, half 1 has its state at byte 256 and its conv at 2 * 256 + 64 = 576.
        char* block = base + size_t(i) * g.stride;
        if (!vxg::place_tensor(r.buffer, st, block + size_t(r.live_half) * g.aligned_state) ||
            !vxg::place_tensor(r.buffer, cv, block + 2 * g.aligned_state + size_t(r.live_half) * g.aligned_conv))
            return vxg::fail("Qwen3.5 state drain: failed to bind tensor descriptors.");
        if (conv_out[i]) ggml_backend_tensor_get(cv, conv_out[i], 0, size_t(g.conv_bytes));
        if (ssm_out[i]) ggml_backend_tensor_get(st, ssm_out[i], 0, size_t(g.state_bytes));
    }
    if (ggml_backend_t b = vxg::active_backend()) ggml_backend_synchronize(b);
    r.clear_live();
    o->snapshot = nullptr;
    return vxg::succeed();
}

// Runs f while holding the verify mutex, which covers the owners and the cache entries. It is
// recursive, so a callee may take it again on the same thread.
template <class F>
auto locked(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(q35_verify_mutex());
    return f();
}

// The release and reset entry points return nothing; a failure leaves its message.
template <class F>
void locked_void(const char* name, F&& f) {
    vxg::guarded_void_entry(vxg::EntryName{vxg::UnknownErrorForm::kInOperation, name}, [&] { locked(f); });
}

}  // namespace

}  // namespace vxg_q35

using vxg::EntryName;
using vxg::UnknownErrorForm;

// The lock is taken inside the guard, so an exception releases it while unwinding, before the
// guard handles the error.
extern "C" int VXGgml_Qwen35FetchStateSnapshotOwned(unsigned row, void** conv_out, void** ssm_out, int n_rec,
                                                    uint64_t owner_id) {
    return vxg::guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 state snapshot fetch."},
                              0, [&] { return vxg_q35::locked([&] { return vxg_q35::fetch(row, conv_out, ssm_out, n_rec, owner_id); }); });
}

extern "C" int VXGgml_Qwen35CommitStateSnapshotOwned(int row, int n_rec, uint64_t owner_id) {
    return vxg::guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 state commit."}, 0,
                              [&] { return vxg_q35::locked([&] { return vxg_q35::commit(row, n_rec, owner_id); }); });
}

extern "C" int VXGgml_Qwen35DrainDeviceStateOwned(void** conv_out, void** ssm_out, int n_rec, uint64_t owner_id) {
    return vxg::guarded_entry(EntryName{UnknownErrorForm::kSentence, "Unknown error in Qwen3.5 state drain."}, 0, [&] {
        return vxg_q35::locked([&] { return vxg_q35::drain(conv_out, ssm_out, n_rec, owner_id); });
    });
}

extern "C" void VXGgml_Qwen35ReleaseVerifyOwner(uint64_t owner_id) {
    vxg_q35::locked_void("Qwen3.5 verify owner release.", [&] { vxg_q35::release_qwen35_verify_owner(owner_id); });
}

extern "C" void VXGgml_Qwen35ResetVerifyCacheOwner(uint64_t owner_id) {
    vxg_q35::locked_void("Qwen3.5 verify owner reset.", [&] { vxg_q35::reset_qwen35_verify_cache_owner(owner_id); });
}

extern "C" void VXGgml_Qwen35ResetVerifyCache(void) {
    vxg_q35::locked_void("Qwen3.5 verify cache reset.", [] { vxg_q35::reset_qwen35_verify_cache(); });
}

extern "C" void VXGgml_Qwen35ReleaseVerifyTpGraphs(void) {
    vxg_q35::locked_void("Qwen3.5 verify release.", [] {
        // Each release must remove its owner from the map for this loop to end. Taking the first
        // element anew each time avoids holding an iterator to an erased one.
        auto& owners = vxg_q35::g_q35vc->owners;
        while (!owners.empty()) vxg_q35::release_qwen35_verify_owner(owners.begin()->first);
        for (vxg_q35::Q35VerifyCache& e : vxg_q35::g_q35vc->entries) vxg_q35::reset_q35v_cache_entry(e);
    });
}

extern "C" void VXGgml_Qwen35ReleaseVerifyGraphsPreserveState(void) {
    vxg_q35::locked_void("Qwen3.5 verify graph release.", [] {
        vxg_q35::reset_qwen35_verify_cache();
        for (auto& [id, o] : vxg_q35::g_q35vc->owners)
            for (int i = 0; i < vxg::kMaxRanks; ++i) {
                // A rank's pending work is reset with that rank active. The live marks and state
                // buffers of the owners are not touched here.
                vxg::ActiveRankScope scope(i);
                o->ranks[size_t(i)].pending.reset();
            }
    });
}

extern "C" void VXGgml_Qwen35ResetVerifyCacheForHostPointer(const void* host) {
    if (!host) return;
    vxg_q35::locked_void("Qwen3.5 verify host reset.", [&] {
        for (vxg_q35::Q35VerifyCache& e : vxg_q35::g_q35vc->entries) {
            if (!e.in_use) continue;
            for (const void* p : e.bound_hosts)
                if (p == host) {
                    // The reset may change the list being walked, so the inner loop must stop at
                    // once. The outer loop goes on, because several entries can be bound to the
                    // same host pointer.
                    vxg_q35::reset_q35v_cache_entry(e);
                    break;
                }
        }
    });
}
