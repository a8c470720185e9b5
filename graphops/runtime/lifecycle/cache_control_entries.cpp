// Tearing down, rebuilding and emptying the runtime: the life-cycle and cache-control
// entry points. Family resets run through cache_control_order.
#include <mutex>

#include "graphops/cache_control.h"
#include "graphops/mps_conv.h"
#include "runtime/core/backend.h"
#include "runtime/core/backend_generation.h"
#include "runtime/lifecycle/cache_control_order.h"
#include "runtime/memory/cache_entries.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/core/last_error.h"
#include "runtime/graph/reuse_buffers.h"
#include "runtime/graph/reuse_gallocr.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/upload_redirect.h"

namespace vxg {

namespace {
// One error name serves the life-cycle entry points below, so a failure is reported under this
// label and not under the single call.
const EntryName kLifecycle{UnknownErrorForm::kEntrySuffix, "VXGgml cache control"};

// clear_active_rank_caches finds its rank through g_active_rank, so the loop sets that before each
// call. The kMaxRanks bound matters because active_rank_index turns an index past the end into 0,
// which would clear rank 0 again.
void clear_every_rank(CacheClearMode mode, int count) {
    ActiveRankScope scope(g_active_rank);
    for (int r = 0; r < count && r < kMaxRanks; ++r) {
        g_active_rank = r;
        clear_active_rank_caches(mode);
    }
}

// Nothing may still run on any rank when its buffers and backend go.
void wait_for_every_rank(int count) {
    for (int r = 0; r < count && r < kMaxRanks; ++r) synchronize_checked(g_device_states[r].backend);
    // The flag falls after the loop, once the backends of all counted ranks have been
    // synchronized.
    g_pending_gpu_work.store(false);
}

// The caller holds g_lifecycle_mutex. The order is: wait for the devices, drop family state, drop
// redirects and cached buffers, drop the rest of the family state, and last retire the backends,
// because buffers must be gone before the backend they came from.
void shutdown_locked() {
    // Read once, because the count is set back to 1 at the end while the loops must cover the same
    // ranks throughout.
    const int n = g_device_count.load();
    wait_for_every_rank(n);
    reset_families_before_shutdown_clears_caches();
    forget_cache_keys();
    clear_every_rank(CacheClearMode::kEverything, n);
    free_reuse_compute_buffer();
    free_reuse_gallocr();
    reset_families_on_shutdown();
    {
        ActiveRankScope scope(g_active_rank);
        for (int r = 0; r < n && r < kMaxRanks; ++r) {
            g_active_rank = r;
            retire_active_backend();
            active_state().device_index = -1;
        }
    }
    // Per-thread state kept for the old backends must not be reused with new ones.
    advance_backend_generation();
    // A ggml CPU backend keeps a pointer to its thread pool, so the pools are freed after the
    // backends are retired.
    for (ggml_threadpool_t pool : take_cpu_pools()) ggml_threadpool_free(pool);
    g_device_count.store(1);
    g_pending_gpu_work.store(false);
}
}  // namespace

}  // namespace vxg

using namespace vxg;

extern "C" {

// The backend stays up. Families drop their graphs first, since those may refer to the cached
// buffers freed in the last step.
void VXGgml_ClearHostBufferCache(void) {
    guarded_void_entry(kLifecycle, [] {
        host_read_barrier();
        reset_families_on_clear_host_buffer_cache();
        forget_cache_keys();
        clear_every_rank(CacheClearMode::kKeepOffloadRegistrations, g_device_count.load());
    });
}

void VXGgml_Shutdown(void) {
    guarded_void_entry(kLifecycle, [] {
        std::lock_guard<std::recursive_mutex> lock(g_lifecycle_mutex);
        shutdown_locked();
    });
}

// Returns 1 without building anything if no backend type was ever set. Otherwise it tears down and
// starts the same type again, returning 0 if that fails.
int VXGgml_RecreateBackend(void) {
    return guarded_entry(kLifecycle, 0, [] {
        std::lock_guard<std::recursive_mutex> lock(g_lifecycle_mutex);
        clear_last_error();
        const int type = g_backend_type.load();
        if (type == 0) return 1;
        shutdown_locked();
        {
            std::lock_guard<std::mutex> init(g_backend_init_mutex);
            // Cleared under the init mutex so that ensure_backend below builds a new backend
            // instead of taking the old one as ready.
            g_backend_initialized = false;
        }
        // The failure flag and the log belong to the old backend and must not count against the
        // new one.
        g_backend_compute_failed.store(false);
        {
            std::lock_guard<std::mutex> log(g_ggml_error_log_mutex);
            g_ggml_failure_log.clear();
        }
        return ensure_backend(type) ? 1 : 0;
    });
}

// Frees the reusable compute memory but leaves the backend and the cached host buffers in place.
// The family reset comes first, while that memory still exists.
void VXGgml_ReleaseReuseComputeBuffers(void) {
    guarded_void_entry(kLifecycle, [] {
        host_read_barrier();
        reset_families_on_release_reuse();
        free_reuse_compute_buffer();
        free_reuse_gallocr();
        vxg_mps_conv2d_release();
    });
}

// Works in two stages: each rank drops its entry for host, then the families are told. The wide
// decode-cache resets run only if some rank really held an entry.
void VXGgml_InvalidateHostBuffer(void* host) {
    guarded_void_entry(kLifecycle, [&] {
        bool dropped = false;
        {
            ActiveRankScope scope(g_active_rank);
            for (int r = 0; r < g_device_count.load() && r < kMaxRanks; ++r) {
                g_active_rank = r;
                // The call stands left of the || on purpose. With dropped already true from rank
                // 0, the reverse order would skip the call for rank 1 and leave its copy behind.
                dropped = invalidate_cached_buffer(host) || dropped;
            }
        }
        // A reused address must not upload the old bytes through a stale redirect.
        forget_cache_key(host);
        notify_families_host_invalidated(host);
        if (dropped) reset_families_on_host_dropped(host);
    });
}

}  // extern "C"
