#include "runtime/core/ggml_pool.h"

#include <cstdlib>

namespace ggml_pool {

std::mutex g_pool_mutex;

namespace {
// Kept for the whole process: the blocks outlive static destruction, and a list that
// stays reachable keeps leak checkers from reporting the pool as lost.
std::vector<PoolEntry>& free_list() {
    static auto* list = new std::vector<PoolEntry>();
    return *list;
}
}  // namespace

PoolEntry acquire(size_t size) {
    if (size == 0) return {};
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    auto& list = free_list();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->size >= size) {
            PoolEntry e = *it;
            list.erase(it);
            return e;
        }
    }
    const uint64_t bytes = size > kBlockBytes ? size : kBlockBytes;
    void* p = std::malloc(bytes);
    if (!p) return {};
    return {p, bytes};
}

void release(PoolEntry entry) {
    if (!entry.ptr) return;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    auto& list = free_list();
    if (list.size() >= kMaxFreeBlocks) {
        std::free(entry.ptr);
        return;
    }
    list.push_back(entry);
}

void ensure_initial_pool() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    auto& list = free_list();
    while (list.size() < kInitialBlocks) {
        void* p = std::malloc(kBlockBytes);
        if (!p) break;
        list.push_back({p, kBlockBytes});
    }
}

std::vector<PoolEntry> free_list_snapshot() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return free_list();
}

void drain_for_tests() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    for (auto& e : free_list()) std::free(e.ptr);
    free_list().clear();
}

}  // namespace ggml_pool
