/*
 * Hands out page-aligned blocks and keeps freed ones for the next request. take() looks among the
 * kept blocks before allocating, and give() puts a block back and evicts the oldest when too much
 * is kept. One mutex guards the list and its byte total, which change together; the system
 * allocator is called for blocks outside it.
 */
#include "platform/standin_page_pool.h"

#include <unistd.h>

#include <cstdlib>

namespace vxg::platform::standin {

namespace {

size_t page_size() {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

}  // namespace

void* PagePool::take(size_t bytes, size_t* capacity) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t best = blocks_.size();
        for (size_t i = blocks_.size(); i-- > 0;) {
            const size_t c = blocks_[i].capacity;
            // The smallest block that fits wins, and among equals the newest, as the scan runs
            // from the back and needs a strictly smaller one to switch. A 16-page block serves 8
            // pages (16 / 2 <= 8) but not 7.
            if (c >= bytes && c / 2 <= bytes && (best == blocks_.size() || c < blocks_[best].capacity)) best = i;
        }
        if (best != blocks_.size()) {
            const Block b = blocks_[best];
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(best));
            kept_ -= b.capacity;
            *capacity = b.capacity;
            return b.base;
        }
    }
    void* p = nullptr;
    if (posix_memalign(&p, page_size(), bytes) != 0) return nullptr;
    *capacity = bytes;
    return p;
}

void PagePool::give(void* base, size_t capacity) {
    if (!base) return;
    if (!kKeepsFreed || capacity > kMaxBlock) {
        std::free(base);
        return;
    }
    std::vector<void*> drop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back({base, capacity});
        kept_ += capacity;
        size_t n = 0;
        // At 256 MiB kept, another 64 MiB block makes 320, and blocks leave from the front until
        // at most 256 remain.
        while (kept_ > kMaxKept && n < blocks_.size()) {
            kept_ -= blocks_[n].capacity;
            drop.push_back(blocks_[n].base);
            ++n;
        }
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (void* p : drop) std::free(p);
}

void PagePool::clear() {
    std::vector<Block> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(blocks_);
        kept_ = 0;
    }
    for (const Block& b : all) std::free(b.base);
}

size_t PagePool::kept_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

PagePool& PagePool::instance() {
    static PagePool* pool = new PagePool();  // outlives buffers freed during exit
    return *pool;
}

}  // namespace vxg::platform::standin
