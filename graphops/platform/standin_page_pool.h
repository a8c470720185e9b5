#pragma once
// Page memory of the Metal stand-in's buffers, kept for reuse after a buffer is freed, the
// way a GPU driver keeps its heap: a fresh mapping per call would take a page fault on the
// first touch of every page, which Metal buffers do not pay.

#include <cstddef>
#include <mutex>
#include <vector>

namespace vxg::platform::standin {

class PagePool {
public:
    // bytes: whole pages. A kept block of at least that size and at most twice it, else fresh
    // page-aligned memory; null when the host has none. *capacity receives the block's size.
    void* take(size_t bytes, size_t* capacity);
    // Keeps the block (most recent first) unless it is larger than kMaxBlock, then frees the
    // oldest blocks beyond kMaxKept bytes.
    void give(void* base, size_t capacity);
    // Frees every kept block.
    void clear();
    size_t kept_bytes();

    // Under AddressSanitizer freed memory must stay poisoned, so nothing is kept.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool kKeepsFreed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool kKeepsFreed = false;
#else
    static constexpr bool kKeepsFreed = true;
#endif
#else
    static constexpr bool kKeepsFreed = true;
#endif
    static constexpr size_t kMaxBlock = size_t(64) << 20;
    static constexpr size_t kMaxKept = size_t(256) << 20;

    static PagePool& instance();

private:
    struct Block {
        void* base;
        size_t capacity;
    };
    std::mutex mutex_;
    std::vector<Block> blocks_;  // oldest first
    size_t kept_ = 0;
};

}  // namespace vxg::platform::standin
