#pragma once
// The process-wide table of resident decode states: one one-token graph per state key and
// shape, its state tensors advanced in place by every call. No budget, no eviction; a
// clear drops entries, and calls running on them keep them alive until they end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runners/mamba2/mamba2_entry.h"
#include "runners/mamba2/mamba2_keys.h"

namespace vxg_mamba2 {

class Mamba2DecodeTable {
public:
    Mamba2DecodeTable() { table_.max_load_factor(1.0f); }

    std::shared_ptr<Mamba2Entry> find(const Mamba2DecodeCacheKey& key);
    // The entry already under key if another call inserted one, else fresh, inserted.
    std::shared_ptr<Mamba2Entry> insert_or_existing(const Mamba2DecodeCacheKey& key,
                                                    const std::shared_ptr<Mamba2Entry>& fresh);
    // Among the resident states of state_key with these byte counts, the newest use.
    std::shared_ptr<Mamba2Entry> newest_resident(uint64_t state_key, int64_t conv_bytes, int64_t ssm_bytes);
    // Entries whose key has value as its upper 32 bits; 0: every entry.
    void clear(uint64_t value);
    size_t count();

    uint64_t next_stamp() { return counter_.fetch_add(1) + 1; }

    std::mutex mutex;

private:
    std::unordered_map<Mamba2DecodeCacheKey, std::shared_ptr<Mamba2Entry>, Mamba2DecodeCacheKeyHash> table_;
    std::atomic<uint64_t> counter_{0};
};

// The process's table (never destroyed; emptied by the exit clean-up).
Mamba2DecodeTable& mamba2_decode_table();

// Registers, once per process, the exit clean-up that empties the prefill table and then
// the decode table.
void ensure_mamba2_prefill_cache_cleanup_registered();

}  // namespace vxg_mamba2
