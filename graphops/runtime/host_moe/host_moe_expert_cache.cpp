/*
 * Does the bookkeeping for cached expert weights: a list of entries known by the host pointers of
 * their gate, up and down weights, the bytes they reserve, and a budget taken from the
 * environment. Dropping a host pointer removes the entries that use it, and release clears them
 * all. One mutex guards the list and the byte count, which must change together.
 */
#include "runtime/host_moe/host_moe_expert_cache.h"

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "graphops/host_moe.h"
#include "runtime/graph/compute.h"
#include "runtime/core/env_settings.h"
#include "runtime/core/handles.h"

namespace vxg {

namespace {
struct CacheEntry {
    ggml_backend_t backend = nullptr;
    const void* gate = nullptr;
    const void* up = nullptr;
    const void* down = nullptr;
    size_t bytes = 0;
    std::vector<float> host_a;
    std::vector<float> host_b;
    ContextHandle ctx;
    ggml_gallocr_t galloc = nullptr;

    // Waits for the backend first, since it may still be using the allocator's buffers. The body
    // runs before the members are destroyed, so ctx is still alive here.
    ~CacheEntry() {
        if (galloc) {
            synchronize_checked(backend);
            ggml_gallocr_free(galloc);
        }
    }
};

std::mutex g_cache_mutex;
// The list is never deleted, so no entry destructor calls a backend during process exit.
std::list<std::unique_ptr<CacheEntry>>& entries() {
    static auto* list = new std::list<std::unique_ptr<CacheEntry>>();
    return *list;
}
size_t g_reserved = 0;

size_t cache_budget() {
    // Read once; later changes of the variable have no effect.
    static const size_t budget = [] {
        auto v = env_value("VX_HOST_MOE_EXPERT_CACHE_MB");
        return static_cast<size_t>(host_moe_cache_budget_from(v ? v->c_str() : nullptr));
    }();
    return budget;
}

bool diagnostics_on() {
    static const bool on = env_switch_default_off("VX_HOST_MOE_EXPERT_CACHE_DIAGNOSTICS");
    return on;
}
}  // namespace

int64_t host_moe_cache_budget_from(const char* value) {
    if (!value || !*value) return 0;
    uint64_t mb = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        mb = mb * 10 + static_cast<uint64_t>(*p - '0');
        // 2^43 MB is 2^63 bytes, one more than int64_t holds. Testing after each digit also keeps
        // mb * 10 from overflowing. As an example, 512 gives 536870912, while 512M gives 0.
        if (mb >= (1ull << 43)) return 0;
    }
    return static_cast<int64_t>(mb * 1048576ull);
}

int host_moe_cached_experts(const HostMoeSegment&, const float*, const int*, const float*, float*, const char*) {
    return 0;
}

void host_moe_expert_cache_on_drop(const void* host) {
    if (!host) return;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto& list = entries();
    for (auto it = list.begin(); it != list.end();) {
        const CacheEntry& e = **it;
        // The walk goes on after a match, as several entries may share one host pointer.
        if (e.gate == host || e.up == host || e.down == host) {
            // Held at 0, since the unsigned count would otherwise wrap round to a huge value.
            g_reserved = e.bytes > g_reserved ? 0 : g_reserved - e.bytes;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

void host_moe_expert_cache_release() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    // Logged before the clear, while g_reserved still has its value.
    if (diagnostics_on() && g_reserved != 0)
        std::fprintf(stderr, "[HOSTMOE-CACHE] calls=%llu hits=%llu misses=%llu reserved=%zu budget=%zu release\n", 0ull,
                     0ull, 0ull, g_reserved, cache_budget());
    entries().clear();
    g_reserved = 0;
}

void host_moe_expert_cache_stats(int64_t* reserved, int64_t* budget, int64_t* calls, int64_t* hits, int64_t* misses) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (reserved) *reserved = static_cast<int64_t>(g_reserved);
    if (budget) *budget = static_cast<int64_t>(cache_budget());
    if (calls) *calls = 0;
    if (hits) *hits = 0;
    if (misses) *misses = 0;
}

}  // namespace vxg

extern "C" int VXGgml_HostMoeExpertCacheStats(int64_t* reserved, int64_t* budget, int64_t* calls, int64_t* hits,
                                               int64_t* misses) {
    // The inner function skips null pointers, but this one needs all five and writes nothing when
    // one is missing.
    if (!reserved || !budget || !calls || !hits || !misses) return 0;
    vxg::host_moe_expert_cache_stats(reserved, budget, calls, hits, misses);
    return 1;
}
