#pragma once
// The process-wide table of kept prefill graphs, one per key, held to a byte budget by
// dropping the least recently used. Running calls share the entries they use, so an
// entry dropped meanwhile lives until its last call ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runners/mamba2/mamba2_entry.h"
#include "runners/mamba2/mamba2_keys.h"

namespace vxg_mamba2 {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultPrefillBudget = 1024 * kMiB;

// The budget that a value of VX_MAMBA2_PREFILL_CACHE_MB means: unset or empty, no
// digits or negative give the default; otherwise that many MiB (trailing text ignored).
uint64_t parse_mamba2_prefill_budget(const char* value);

class Mamba2PrefillCache {
public:
    Mamba2PrefillCache() { table_.max_load_factor(1.0f); }

    // All below with mutex held.
    // The entry of key, stamped as the newest use; null when absent.
    std::shared_ptr<Mamba2Entry> find_locked(const Mamba2PrefillCacheKey& key);
    // Inserts unless key is present (false then), first evicting for the entry's size.
    bool insert_locked(const Mamba2PrefillCacheKey& key, const std::shared_ptr<Mamba2Entry>& entry, uint64_t budget);
    // Drops least recently used entries while total + bytes exceeds budget.
    void evict_for_locked(uint64_t bytes, uint64_t budget);
    void clear_locked();

    uint64_t total_locked() const { return total_; }
    size_t count_locked() const { return table_.size(); }

    std::mutex mutex;

private:
    std::unordered_map<Mamba2PrefillCacheKey, std::shared_ptr<Mamba2Entry>, Mamba2PrefillCacheKeyHash> table_;
    uint64_t total_ = 0;
    uint64_t counter_ = 0;
};

// The process's table (never destroyed; emptied by the exit clean-up).
Mamba2PrefillCache& mamba2_prefill_cache();

// The budget from VX_MAMBA2_PREFILL_CACHE_MB, read on first use.
uint64_t mamba2_prefill_budget();

// Eviction in the process's table; its mutex must be held.
void mamba2_prefill_cache_evict_for_locked(uint64_t bytes, uint64_t budget);

}  // namespace vxg_mamba2
