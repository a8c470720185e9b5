/*
 * Keeps one process-wide atomic counter; the release increment and acquire read let a thread that
 * sees the new number also see the writes made before it.
 */
#include "runtime/core/backend_generation.h"

#include <atomic>

namespace vxg {

namespace {
std::atomic<uint64_t> g_backend_generation{1};
}

uint64_t backend_generation() { return g_backend_generation.load(std::memory_order_acquire); }

void advance_backend_generation() { g_backend_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace vxg
