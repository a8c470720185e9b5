/*
 * Holds built prefill graphs within a byte budget. Lookups and inserts stamp an entry from one
 * rising counter, eviction drops the lowest stamp until the newcomer fits, and total_ follows the
 * sizes of the entries held. The table's methods take no lock themselves; the caller holds the
 * mutex across them.
 */
#include "runners/mamba2/mamba2_prefill_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "runtime/core/env_settings.h"

namespace vxg_mamba2 {

uint64_t parse_mamba2_prefill_budget(const char* value) {
    if (!value || !*value) return kDefaultPrefillBudget;
    char* end = nullptr;
    errno = 0;
    // A number too large for long long comes back as the largest one, which the check on mib below
    // turns into the highest possible budget.
    const long long v = std::strtoll(value, &end, 10);
    if (end == value || v < 0) return kDefaultPrefillBudget;
    const uint64_t mib = static_cast<uint64_t>(v);
    if (mib > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
    return mib * kMiB;
}

std::shared_ptr<Mamba2Entry> Mamba2PrefillCache::find_locked(const Mamba2PrefillCacheKey& key) {
    auto it = table_.find(key);
    if (it == table_.end()) return nullptr;
    it->second->stamp = ++counter_;
    return it->second;
}

bool Mamba2PrefillCache::insert_locked(const Mamba2PrefillCacheKey& key, const std::shared_ptr<Mamba2Entry>& entry,
                                       uint64_t budget) {
    // Checked before evicting, so a refused insert costs no other entry its place.
    if (table_.count(key)) return false;
    evict_for_locked(entry->size, budget);
    entry->stamp = ++counter_;
    table_.emplace(key, entry);
    total_ += entry->size;
    return true;
}

void Mamba2PrefillCache::evict_for_locked(uint64_t bytes, uint64_t budget) {
    // Each round scans for the lowest stamp. If bytes alone exceeds the budget, the loop ends with
    // an empty table.
    while (!table_.empty() && total_ + bytes > budget) {
        auto oldest = table_.begin();
        for (auto it = table_.begin(); it != table_.end(); ++it)
            if (it->second->stamp < oldest->second->stamp) oldest = it;
        total_ -= std::min(total_, oldest->second->size);
        table_.erase(oldest);
    }
}

void Mamba2PrefillCache::clear_locked() {
    table_.clear();
    total_ = 0;
}

Mamba2PrefillCache& mamba2_prefill_cache() {
    static auto* cache = new Mamba2PrefillCache();
    return *cache;
}

uint64_t mamba2_prefill_budget() {
    static const uint64_t budget = [] {
        const auto value = vxg::env_value("VX_MAMBA2_PREFILL_CACHE_MB");
        return parse_mamba2_prefill_budget(value ? value->c_str() : nullptr);
    }();
    return budget;
}

void mamba2_prefill_cache_evict_for_locked(uint64_t bytes, uint64_t budget) {
    mamba2_prefill_cache().evict_for_locked(bytes, budget);
}

}  // namespace vxg_mamba2
