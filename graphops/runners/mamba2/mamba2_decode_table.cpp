/*
 * Maps decode keys to shared entries under one mutex and hands out shared_ptr copies, so erasing a
 * key never frees an entry that a call still holds. The mutex covers the map only; work on an
 * entry's tensors is guarded by the entry's own mutex. The first insert also arranges for the
 * tables to be emptied at exit.
 */
#include "runners/mamba2/mamba2_decode_table.h"

#include <cstdlib>

#include "runners/mamba2/mamba2_prefill_cache.h"

namespace vxg_mamba2 {

std::shared_ptr<Mamba2Entry> Mamba2DecodeTable::find(const Mamba2DecodeCacheKey& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second;
}

std::shared_ptr<Mamba2Entry> Mamba2DecodeTable::insert_or_existing(const Mamba2DecodeCacheKey& key,
                                                                   const std::shared_ptr<Mamba2Entry>& fresh) {
    std::lock_guard<std::mutex> lock(mutex);
    // emplace leaves an existing entry in place, so racing callers all get the same one.
    auto [it, inserted] = table_.emplace(key, fresh);
    if (inserted) ensure_mamba2_prefill_cache_cleanup_registered();
    return it->second;
}

std::shared_ptr<Mamba2Entry> Mamba2DecodeTable::newest_resident(uint64_t state_key, int64_t conv_bytes,
                                                                int64_t ssm_bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<Mamba2Entry> best;
    for (const auto& [key, e] : table_) {
        if (key.state_key != state_key || !e->state_resident) continue;
        // Both sizes must match exactly, since the caller copies the entry's full byte counts into
        // its buffers.
        if (e->ssm_state_bytes != ssm_bytes || e->conv_state_bytes != conv_bytes) continue;
        if (!best || e->stamp > best->stamp) best = e;
    }
    return best;
}

void Mamba2DecodeTable::clear(uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    if (value == 0) {
        table_.clear();
        return;
    }
    // Key (5 << 32) | 1 goes with value 5; key 5 has upper half 0 and stays.
    for (auto it = table_.begin(); it != table_.end();)
        it = (it->first.state_key >> 32) == value ? table_.erase(it) : std::next(it);
}

size_t Mamba2DecodeTable::count() {
    std::lock_guard<std::mutex> lock(mutex);
    return table_.size();
}

Mamba2DecodeTable& mamba2_decode_table() {
    // Allocated and never deleted, so the table still exists when the exit handler runs, whatever
    // the order of static destruction.
    static auto* table = new Mamba2DecodeTable();
    return *table;
}

namespace {
void mamba2_exit_cleanup() {
    {
        // The scope releases the prefill lock before the decode table takes its own, so the two
        // are not held together.
        Mamba2PrefillCache& cache = mamba2_prefill_cache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.clear_locked();
    }
    mamba2_decode_table().clear(0);
}
}  // namespace

void ensure_mamba2_prefill_cache_cleanup_registered() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(mamba2_exit_cleanup); });
}

}  // namespace vxg_mamba2
