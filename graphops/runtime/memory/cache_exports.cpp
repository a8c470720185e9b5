// Exported budgets, offload registration and host synchronisation of the device-copy
// caches. Each all-rank step runs under that rank's cache mutex.
#include "graphops/caches.h"
#include "runtime/memory/cache_entries.h"
#include "runtime/memory/cache_sync.h"
#include "runtime/core/entry.h"
#include "runtime/memory/offload_lru.h"

using namespace vxg;

namespace {
constexpr const char* kSyncFailed = "Failed to synchronize cached GGML device buffer back to host memory.";
constexpr const char* kSyncRangeFailed =
    "Failed to synchronize a range of a cached GGML device buffer back to host memory.";
constexpr const char* kUploadRangeFailed = "Failed to upload a range of host memory into a cached GGML device buffer.";

// Runs step once for each rank while holding that rank's cache mutex. The mutex is not recursive,
// so step must not call anything that locks it again.
template <class F>
void each_rank_locked(F&& step) {
    for_each_rank([&](int32_t) {
        DeviceState& st = active_state();
        std::lock_guard<std::mutex> lock(st.cache_mutex);
        step(st);
    });
}

int ranges_on_all_ranks(void* host, const int64_t* offsets, const int64_t* lengths, int count, bool download,
                        const char* failure) {
    bool ok = true;
    // The call stands left of the &&, so a failure on one rank does not keep the later ranks from
    // being handled. The result is success only if all of them succeeded.
    for_each_rank([&](int32_t) { ok = cached_buffer_ranges(host, offsets, lengths, count, download) && ok; });
    return ok ? succeed() : fail(failure);
}
}  // namespace

extern "C" {

// Registers the address on each rank. Null is ignored, and a second registration changes nothing
// because the addresses are kept in a set.
void VXGgml_RegisterOffloadable(void* host) {
    if (!host) return;
    guarded_void_entry(EntryName{UnknownErrorForm::kEntrySuffix, "VXGgml_RegisterOffloadable"},
                       [&] { each_rank_locked([&](DeviceState& st) { st.offloadable.insert(host); }); });
}

void VXGgml_SetOffloadableBudget(int64_t bytes) {
    guarded_void_entry(EntryName{UnknownErrorForm::kEntrySuffix, "VXGgml_SetOffloadableBudget"}, [&] {
        each_rank_locked([&](DeviceState& st) {
            // Zero and negative values are both stored as 0.
            st.offloadable_budget = bytes > 0 ? bytes : 0;
            // A positive budget takes effect at once by evicting under the lock already held.
            // Setting 0 evicts nothing, so wraps that are resident stay.
            if (bytes > 0) offloadable_evict_to_budget_locked();
        });
    });
}

// Forgets registrations, LRU order and budget but frees no buffer: the entries in host_buffers
// stay cached and are simply no longer tracked for offloading.
void VXGgml_ClearOffloadableState(void) {
    guarded_void_entry(EntryName{UnknownErrorForm::kEntrySuffix, "VXGgml_ClearOffloadableState"}, [] {
        each_rank_locked([](DeviceState& st) {
            st.offloadable.clear();
            st.offloadable_lru.clear();
            st.offloadable_lru_index.clear();
            // This counter is the sum over the LRU, so it has to go to 0 together with the list.
            st.offloadable_resident_bytes = 0;
            st.offloadable_budget = 0;
        });
    });
}

// Just stores the limit, with negative values taken as 0. Copies already on the device are not
// evicted here, and a later cache clear sets the budget back to 0.
void VXGgml_SetDeviceCopyBudget(int64_t bytes) {
    guarded_void_entry(EntryName{UnknownErrorForm::kEntrySuffix, "VXGgml_SetDeviceCopyBudget"}, [&] {
        each_rank_locked([&](DeviceState& st) { st.device_copy_budget = bytes > 0 ? bytes : 0; });
    });
}

// Covers the calling thread's active rank, not the sum of all ranks. It adds up the entries
// themselves instead of reading device_copy_resident_bytes, and it leaves out wraps.
int64_t VXGgml_DeviceCopyCacheResidentBytes(void) {
    DeviceState& st = active_state();
    std::lock_guard<std::mutex> lock(st.cache_mutex);
    int64_t sum = 0;
    for (const auto& [host, e] : st.host_buffers)
        if (e.kind == kCachedCopy) sum += static_cast<int64_t>(e.buffer_bytes);
    return sum;
}

int VXGgml_SyncHostBuffer(void* host, size_t bytes) {
    return guarded_entry(EntryName{UnknownErrorForm::kEntrySuffix, "VXGgml_SyncHostBuffer"}, 0, [&] {
        // Every rank must succeed: one that refused the size would otherwise be hidden
        // by ranks that had nothing to copy.
        bool ok = true, visited = false;
        for_each_rank([&](int32_t) {
            visited = true;
            ok = sync_cached_buffer_to_host(host, bytes) && ok;
        });
        // Without the visited flag, a loop that reached no rank would leave ok true and report a
        // sync that did not happen.
        return visited && ok ? succeed() : fail(kSyncFailed);
    });
}

// Copies the given ranges from the device back to host memory: the true argument selects the
// download direction. Offsets and lengths are parallel arrays of count elements.
int VXGgml_SyncHostBufferRanges(void* host, const int64_t* offsets, const int64_t* lengths, int count) {
    return guarded_entry(EntryName{UnknownErrorForm::kEntrySuffix, "VXGgml_SyncHostBufferRanges"}, 0,
                         [&] { return ranges_on_all_ranks(host, offsets, lengths, count, true, kSyncRangeFailed); });
}

// The opposite direction, from host memory into the cached device buffers. It suits a caller that
// changed part of a buffer and wants to keep the cached entry, where VXGgml_InvalidateHostBuffer
// would drop it.
int VXGgml_UploadHostBufferRanges(void* host, const int64_t* offsets, const int64_t* lengths, int count) {
    return guarded_entry(EntryName{UnknownErrorForm::kEntrySuffix, "VXGgml_UploadHostBufferRanges"}, 0,
                         [&] { return ranges_on_all_ranks(host, offsets, lengths, count, false, kUploadRangeFailed); });
}

}  // extern "C"
