/*
 * Answers whether more slots of a given shape fit, device by device, stopping at the first
 * refusal. For each backend it adds up the slot's cache bytes and the compute buffers of the
 * cached graphs, then tests them against the caller's budget and, on an accelerator, against the
 * free memory less a reserve. The host index also pays for the token history. Overflow, missing
 * memory figures and exceptions count as a refusal.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/graph_build_result.h"

namespace vxg_dsv4 {

namespace {

constexpr uint64_t kGiB = uint64_t(1) << 30;

// The sum is charged to the budget on a CPU backend; an accelerator needs only the largest single
// buffer to fit in its free memory.
struct graph_bytes {
    uint64_t all = 0;
    uint64_t largest = 0;
    bool overflow = false;
};

graph_bytes cached_graph_bytes(const dsv4_model& m, ggml_backend_t backend) {
    graph_bytes g;
    if (!dsv4_sched_has_backend(m, backend)) return g;
    for (const owner<graph_build_result>& r : m.graph_cache) {
        if (!r || !r->sched) continue;
        const uint64_t b = ggml_backend_sched_get_buffer_size(r->sched, backend);
        if (__builtin_add_overflow(g.all, b, &g.all)) g.overflow = true;
        if (b > g.largest) g.largest = b;
    }
    return g;
}

size_t largest_history_capacity(const dsv4_model& m) {
    size_t c = 0;
    // Capacity, not size, because a history that was cut keeps its allocation.
    for (const auto& [id, slot] : m.slots)
        if (slot && slot->engram_history.capacity() > c) c = slot->engram_history.capacity();
    return c;
}

bool fits(const dsv4_model& m, const dsv4_slot& s, int retained, uint64_t budget, const char* tag, bool always_log) {
    const uint64_t reserve = dsv4_admission_reserve_bytes(std::getenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB"));
    for (int i = 0; i <= m.n_dev; ++i) {
        uint64_t cache_bytes = s.buffers[size_t(i)] ? ggml_backend_buffer_get_size(s.buffers[size_t(i)]) : 0;
        if (i == m.n_dev) {
            // Four bytes per position, for at least the full context: n_ctx 1024 gives 4096 bytes.
            const uint64_t rows = std::max<uint64_t>(uint64_t(std::max(m.n_ctx, 0)), largest_history_capacity(m));
            uint64_t history = 0;
            if (__builtin_mul_overflow(rows, uint64_t(4), &history)) return false;
            if (__builtin_add_overflow(cache_bytes, history, &cache_bytes)) return false;
        }
        ggml_backend_t backend = m.backends[size_t(i)];
        const graph_bytes g = cached_graph_bytes(m, backend);
        if (g.overflow) return false;
        ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
        if (!dev) return false;
        const bool accelerator = ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU;
        size_t free = 0, total = 0;
        if (accelerator) {
            ggml_backend_dev_memory(dev, &free, &total);
            if (total == 0) return false;
        }
        const uint64_t used = accelerator ? 0 : g.all;
        bool accepted = false;
        // Dividing the budget avoids a product that could overflow. With retained = 1 and a budget
        // of twice the cache the slot just fits; two bytes less and it does not. A budget of 0
        // refuses.
        if (budget != 0 && budget >= used) accepted = cache_bytes <= (budget - used) / (uint64_t(retained) + 1);
        if (accepted && accelerator) {
            const uint64_t f = free;
            // Each comparison guards the unsigned subtraction after it, so the order must stay.
            // One slot is measured against free memory here; the retained count acts only through
            // the budget.
            accepted = f >= cache_bytes && f - cache_bytes >= g.largest && f - cache_bytes - g.largest >= reserve;
        }
        if (always_log || !accepted)
            std::fprintf(stderr,
                         "[dsv41 %s] slot=%d device=%d accelerator=%d cache_bytes=%llu all_graph_bytes=%llu "
                         "largest_graph_bytes=%llu retained=%d budget_bytes=%llu free_bytes=%llu reserve_bytes=%llu "
                         "accepted=%d\n",
                         tag, s.id, i, accelerator ? 1 : 0, (unsigned long long)cache_bytes, (unsigned long long)g.all,
                         (unsigned long long)g.largest, retained, (unsigned long long)budget, (unsigned long long)free,
                         (unsigned long long)reserve, accepted ? 1 : 0);
        if (!accepted) return false;
    }
    return true;
}

}  // namespace

uint64_t dsv4_admission_reserve_bytes(const char* text) {
    if (!text) return kGiB;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    // strtoull accepts a minus sign and wraps the value, so "-1" has to be caught before the call.
    if (*p == '-') return kGiB;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 10);
    // The bound of 2^44 keeps the shift by 20 bits within 64 bits. An empty text stops at the
    // first test, and "512abc" at the second.
    if (end == p || *end != '\0' || errno == ERANGE || v >= (1ull << 44)) return kGiB;
    return uint64_t(v) << 20;
}

bool dsv4_slot_fits(const dsv4_model& m, const dsv4_slot& s, int retained, uint64_t budget, const char* tag,
                    bool always_log) {
    try {
        return retained >= 0 && fits(m, s, retained, budget, tag ? tag : "", always_log);
    } catch (...) {
        return false;
    }
}

}  // namespace vxg_dsv4
