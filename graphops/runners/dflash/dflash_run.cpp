/*
 * Takes a DFlash graph from an empty metadata context through allocation, upload and first run to
 * its hand-over to a pool slot. The steps go init, allocate, compute, keep, since each relies on
 * what the one before left behind. With a slot, the graph lives in the slot's own context and a
 * dedicated buffer; without one it borrows a pooled context and the shared graph allocator. A
 * later call can then run the kept graph through df_replay alone.
 */
#include "runners/dflash/dflash_run.h"

#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/graph/graph_reorder.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/graph/reuse_gallocr.h"

namespace vxg_dflash {

namespace {
constexpr size_t kContextBytes = 33554432;
}  // namespace

DfBuild::~DfBuild() {
    // A build that did not end in the slot leaves it empty.
    if (slot_ && !kept_done_) slot_->reset();
}

int DfBuild::fail(const char* what) const { return vxg::fail(std::string(prefix_) + what); }

bool DfBuild::init() {
    if (slot_) {
        slot_->ctx = ggml_init({kContextBytes, nullptr, true});
        if (!slot_->ctx) return fail("failed to init context.");
        return true;
    }
    if (!pooled_.init(kContextBytes)) return fail("failed to create context.");
    return true;
}

ggml_context* DfBuild::ctx() const { return slot_ ? slot_->ctx : pooled_.get(); }

bool df_room(ggml_context* c, int64_t tensors, int64_t nodes) {
    const int64_t free_bytes = int64_t(ggml_get_mem_size(c)) - int64_t(ggml_used_mem(c));
    const int64_t graph = nodes > 0 ? int64_t(ggml_graph_overhead_custom(size_t(nodes), false)) : 0;
    // The division is tested first, so a huge tensor count is turned away before the product below
    // could overflow.
    return tensors <= free_bytes / int64_t(ggml_tensor_overhead()) &&
           tensors * int64_t(ggml_tensor_overhead()) + graph <= free_bytes;
}

bool DfBuild::allocate(ggml_cgraph* graph) {
    if (vxg::g_backend_type.load() == vxg::kBackendMetal) vxg::optimize_graph_for_metal(ctx(), graph);
    if (slot_) {
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx(), vxg::active_backend()));
        if (!buffer_) return fail("failed to allocate persist buffer.");
    } else {
        // Comes before the allocation, because the graph allocator looks at the input flags while
        // it places tensors.
        binder.mark_uploads_as_inputs();
        if (!vxg::alloc_graph_reuse_gallocr(graph)) return fail("failed to allocate graph.");
    }
    vxg::host_read_barrier();
    if (!vxg::perform_host_uploads(binder.bc))
        return fail(slot_ ? "failed to allocate persist buffer." : "failed to allocate graph.");
    return true;
}

bool DfBuild::compute(ggml_cgraph* graph) {
    if (vxg::graph_compute_checked(vxg::active_backend(), graph) != GGML_STATUS_SUCCESS) {
        vxg::g_backend_compute_failed.store(true);
        return fail("graph execution failed.");
    }
    vxg::write_back_call_caches(binder.bc);
    return true;
}

DfCache* DfBuild::keep(ggml_cgraph* graph, const void* a, const void* b, int n) {
    if (!slot_ || !binder.bc.write_backs.empty()) return nullptr;
    slot_->graph = graph;
    // Buffers and pins move into the slot here, so the end of this build does not release memory
    // the kept graph still uses.
    slot_->buffer = buffer_.release();
    slot_->pins = pins_.take();
    slot_->owned = std::move(binder.bc.buffers);
    slot_->key_a = a;
    slot_->key_b = b;
    slot_->key_n = n;
    slot_->in_use = true;
    kept_done_ = true;
    return slot_;
}

bool df_replay(const char* prefix, const char* label, DfCache& slot) {
    if (vxg::graph_compute_profiled(vxg::active_backend(), slot.graph, label) != GGML_STATUS_SUCCESS) {
        // An emptied slot makes the next call build afresh instead of running the failed graph
        // again.
        slot.reset();
        vxg::fail(std::string(prefix) + "cached graph execution failed.");
        return false;
    }
    return true;
}

}  // namespace vxg_dflash
