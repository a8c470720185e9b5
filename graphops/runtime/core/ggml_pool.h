#pragma once
// Process-wide pool of host memory blocks that hold ggml context metadata.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ggml_pool {

struct PoolEntry {
    void* ptr = nullptr;
    uint64_t size = 0;
};

constexpr uint64_t kBlockBytes = 32ull * 1024 * 1024;
constexpr size_t kMaxFreeBlocks = 32;
constexpr size_t kInitialBlocks = 8;

extern std::mutex g_pool_mutex;

PoolEntry acquire(size_t size);
void release(PoolEntry entry);
void ensure_initial_pool();

// Inspection for tests and diagnostics.
std::vector<PoolEntry> free_list_snapshot();
// Frees every free block (tests only; the pool otherwise keeps its blocks for the process).
void drain_for_tests();

}  // namespace ggml_pool
