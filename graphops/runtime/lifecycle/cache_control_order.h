#pragma once
// The one place where the cache-control entry points reach the model families, in the
// fixed order each entry point needs. A family that keeps graphs, device copies or
// key/value windows adds its reset to the lists in cache_control_order.cpp.

#include <string>
#include <vector>

namespace vxg {

void reset_families_on_clear_host_buffer_cache();
void reset_families_before_shutdown_clears_caches();
void reset_families_on_shutdown();
void reset_families_on_release_reuse();
// Every invalidation of a host pointer, whether or not a rank held a copy of it.
void notify_families_host_invalidated(const void* host);
// Invalidation of a host pointer some rank held a copy of.
void reset_families_on_host_dropped(const void* host);

// Test hook: while set, each step appends its name to the list.
void trace_cache_control_for_tests(std::vector<std::string>* trace);

}  // namespace vxg
