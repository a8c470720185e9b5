#pragma once
// Registry of expert weights held for reuse by the CPU expert route. Lookups are not
// served yet (the cache stays empty); budget, statistics, invalidation and release work.

#include <cstdint>

namespace vxg {

struct HostMoeSegment;

int host_moe_cached_experts(const HostMoeSegment& segment, const float* input, const int* ids, const float* weights,
                            float* out, const char* tag);
void host_moe_expert_cache_on_drop(const void* host);
void host_moe_expert_cache_release();
void host_moe_expert_cache_stats(int64_t* reserved, int64_t* budget, int64_t* calls, int64_t* hits, int64_t* misses);

// VX_HOST_MOE_EXPERT_CACHE_MB in bytes; 0 when unset or malformed (exposed for tests).
int64_t host_moe_cache_budget_from(const char* value);

}  // namespace vxg
