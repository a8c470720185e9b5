#pragma once
// The process-wide tables of kept gated-delta-net layer graphs. Running calls share the
// entries they use, so an entry removed meanwhile is freed when its last call ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vxg_q35gdn {

// FNV-1a over 64-bit words, for keys made of integers and one float.
inline uint64_t fnv_mix(uint64_t h, uint64_t v) { return (h ^ v) * 1099511628211ull; }
inline uint64_t float_bits(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// A key of integers and one float, compared exactly.
template <class Int, size_t N>
struct IntsEpsKey {
    std::array<Int, N> f{};
    float eps = 0.0f;
    bool operator==(const IntsEpsKey& o) const { return f == o.f && eps == o.eps; }
};

template <class Key>
struct IntsEpsKeyHash {
    size_t operator()(const Key& k) const {
        uint64_t h = 1469598103934665603ull;
        for (auto v : k.f) h = fnv_mix(h, uint64_t(int64_t(v)));
        return size_t(fnv_mix(h, float_bits(k.eps)));
    }
};

template <class Key, class Entry, class Hash>
class SharedEntryTable {
public:
    using Ptr = std::shared_ptr<Entry>;

    Ptr find(const Key& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table_.find(key);
        return it == table_.end() ? nullptr : it->second;
    }

    // Inserts entry unless key is present; either way returns the table's entry. Before
    // inserting, removes every entry for which evict(key) holds.
    template <class Evict>
    Ptr insert(const Key& key, Ptr entry, Evict&& evict) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table_.find(key);
        if (it != table_.end()) return it->second;
        for (auto e = table_.begin(); e != table_.end();) e = evict(e->first) ? table_.erase(e) : std::next(e);
        table_.emplace(key, entry);
        return entry;
    }
    // Drops key's entry; a call still running on it keeps it alive.
    void erase(const Key& key) {
        Ptr gone;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = table_.find(key);
        if (it == table_.end()) return;
        gone = std::move(it->second);
        table_.erase(it);
    }
    Ptr insert(const Key& key, Ptr entry) {
        return insert(key, std::move(entry), [](const Key&) { return false; });
    }

    void clear() {
        std::unordered_map<Key, Ptr, Hash> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gone.swap(table_);
        }
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return table_.size();
    }

    template <class Pred>
    size_t count_if(Pred&& pred) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& kv : table_) n += pred(kv.first) ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex_;
    std::unordered_map<Key, Ptr, Hash> table_;
};

// Registers handler to run at exit, once per flag.
inline void register_exit_once(std::once_flag& once, void (*handler)()) {
    std::call_once(once, [handler] { std::atexit(handler); });
}

}  // namespace vxg_q35gdn

namespace vxg_q35gdn {

// Kept recurrent-prefill graphs for chunk length n (any n when negative).
size_t recurrent_prefill_graph_count(int n = -1);
// Kept tensor-parallel graphs of rank for chunk length n (any rank or n when negative).
size_t gdn_tp_graph_count(int rank = -1, int n = -1);

}  // namespace vxg_q35gdn
