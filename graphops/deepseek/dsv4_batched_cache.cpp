// Member states, keys and the cached batched-decode graphs of a model.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include "deepseek/dsv4_batched.h"
#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model_graph.h"

namespace vxg_dsv4 {

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

// Runs on early returns and during exception unwinding alike, so a caller sets committed only once
// the whole batch has succeeded.
dsv41_batched_write_guard::~dsv41_batched_write_guard() {
    if (committed) return;
    for (dsv4_slot* s : slots)
        if (s) s->failed = true;
}

bd_slot_state dsv4_batched_member(const dsv4_model& m, int32_t slot_id, int64_t p) {
    bd_slot_state b;
    b.slot_id = slot_id;
    b.position = p;
    // Positions seen including this token, capped at 8192. At p = 99 the limit is 100, which gives
    // V4 100 / 4 = 25 fine rows and 100 / 128 = 0 coarse ones.
    const int64_t limit = std::min<int64_t>(p, 8191) + 1;
    const int64_t csa_ratio = m.is_v41 ? 2 : 4, hca_ratio = m.is_v41 ? 1 : 128;
    b.csa_plan = build_comp_plan(p, 1, csa_ratio, !m.is_v41, m.draft_block + (m.is_v41 ? 2 : 8), m.fine_comp_rows,
                                 limit / csa_ratio);
    b.hca_plan = build_comp_plan(p, 1, hca_ratio, false, m.draft_block + hca_ratio, m.coarse_comp_rows,
                                 limit / hca_ratio);
    b.lid_plan = m.is_v41 ? b.csa_plan
                          : build_comp_plan(p, 1, 4, true, m.draft_block + 8, m.fine_comp_rows, limit / 4);
    const int64_t top_k = m.indexer_top_k;
    // With top_k 4, V4 is dense up to position 15 and V4.1 up to position 7.
    b.dense = p < (m.is_v41 ? 2 : 4) * top_k;
    // The comparison is strict, so a V4.1 member can be neither dense nor gathered: with top_k 4,
    // position 8 gives 9 / 2 = 4 and stays out, while position 9 gives 5 and may gather.
    if (m.is_v41 && m.gather && top_k >= 1 && top_k < (p + 1) / 2) {
        // Counts all chosen candidate blocks but one as full, plus a single row. With
        // candidate_top_k 3 and block size 2 that is 2 * 2 + 1 = 5, enough for a top_k of 4. A
        // negative source layer bypasses this test.
        const int64_t span = (int64_t(m.candidate_top_k) - 1) * m.candidate_block_size + 1;
        b.gather = m.candidate_source_layer < 0 || span >= top_k;
        // Compacting needs a full sliding window, this token included, hence the - 1.
        b.compact = b.gather && m.compact_raw_gather && m.sliding_window >= 1 && p >= m.sliding_window - 1;
    }
    return b;
}

uint64_t dsv4_batched_key(const std::vector<bd_slot_state>& members) {
    const uint64_t P = kFnvPrime;
    uint64_t key = uint64_t(members.size()) ^ 0xbd5eedb47c8ed0deull;
    // Each round folds in the key so far, which makes member order count. The position itself is
    // not mixed in, so a batch one step further on can match a cached graph as long as its plan
    // hashes and flags stay the same.
    for (const bd_slot_state& b : members) {
        uint64_t k = ((key * P) ^ uint64_t(int64_t(b.slot_id) + 1)) * P;
        k = (dsv4_plan_hash(b.csa_plan) ^ k) * P;
        k = (dsv4_plan_hash(b.hca_plan) ^ k) * P;
        k = dsv4_plan_hash(b.lid_plan) ^ k;
        if (b.dense) k ^= 0x9e3779b97f4a7c15ull;
        if (b.gather) k = (k * P) ^ 0xbefca6a34d210597ull;
        if (b.compact) k = (k * P) ^ 0x2545f4914f6cdd1dull;
        key = k;
    }
    return key;
}

namespace {

graph_build_result* build_batched_graph(dsv4_model& m, std::vector<bd_slot_state>&& members, uint64_t key) {
    const int n = int(members.size());
    dsv4_trim_graph_cache(m);
    const bool large = n >= 9;
    // Metadata space in MiB, shifted to bytes. The context is created with no_alloc, so it holds
    // tensor and graph records, not tensor data.
    const size_t meta = size_t(large ? 176 : 96) << 20;
    const size_t nodes = large ? 65536 : 32768;
    auto r = std::make_unique<graph_build_result>();
    ggml_init_params p{meta, nullptr, true};
    r->ctx = ggml_init(p);
    if (!r->ctx) {
        std::fprintf(stderr, "[dsv4] batched graph build failed (n=%d): %s\n", n, "no graph context");
        return nullptr;
    }
    r->graph = ggml_new_graph_custom(r->ctx, nodes, false);
    r->n_tokens = uint64_t(n);
    r->key = key;
    r->owner_slot = -1;
    // Must be filled before the builder runs, since bd_member_at reads each member's state from
    // here.
    r->batch_slots = std::move(members);
    r->sched = ggml_backend_sched_new(m.sched_backends.data(), m.sched_bufts.data(), m.n_sched, nodes, false, true);
    if (!r->sched) {
        std::fprintf(stderr, "[dsv4] batched sched creation failed\n");
        return nullptr;
    }
    // A builder exception becomes a null result like the other failures, and the unique_ptr
    // releases the partial graph on each of these returns.
    try {
        graph_builder b(m, r->ctx, r->graph, *r, n, 0);
        if (m.is_v41)
            b.build_batched_v41();
        else
            b.build_batched();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[dsv4] batched graph build failed (n=%d): %s\n", n, e.what());
        return nullptr;
    }
    if (!vxg_scheduler_alloc_graph(r->sched, r->graph)) {
        std::fprintf(stderr, "[dsv4] batched sched_alloc_graph failed (n=%d)\n", n);
        return nullptr;
    }
    for (int i = 0; i < m.n_dev && i < kMaxDevices; ++i)
        if (dsv4_sched_has_backend(m, m.backends[size_t(i)]))
            r->compute_bytes[size_t(i)] = ggml_backend_sched_get_buffer_size(r->sched, m.backends[size_t(i)]);
    graph_build_result* raw = r.get();
    m.graph_cache.emplace_front(r.release());
    m.graph_cache_size += 1;
    // Evicts from the back, but the size check spares the graph just added even when the limit is
    // 0. The clamp keeps a negative limit from turning into a huge unsigned one.
    while (m.graph_cache_size > uint64_t(std::max(m.graph_cache_limit, 0)) && m.graph_cache.size() > 1) {
        m.graph_cache.pop_back();
        m.graph_cache_size -= 1;
    }
    return raw;
}

}  // namespace

graph_build_result* dsv4_acquire_batched_graph(dsv4_model& m, std::vector<bd_slot_state>&& members, bool* reused) {
    const uint64_t key = dsv4_batched_key(members);
    if (reused) *reused = false;
    for (auto it = m.graph_cache.begin(); it != m.graph_cache.end(); ++it) {
        graph_build_result& r = **it;
        if (r.key != key || r.batch_slots.size() != members.size()) continue;
        // Splicing relinks the list node without moving the graph, so r stays valid.
        m.graph_cache.splice(m.graph_cache.begin(), m.graph_cache, it);
        for (size_t i = 0; i < members.size(); ++i) {
            bd_slot_state& b = r.batch_slots[i];
            // Positions and plans are refreshed because the key does not pin the position. Slot
            // ids and mode flags stay as built, since the key already covers them.
            b.position = members[i].position;
            b.csa_plan = std::move(members[i].csa_plan);
            b.hca_plan = std::move(members[i].hca_plan);
            b.lid_plan = std::move(members[i].lid_plan);
        }
        if (reused) *reused = true;
        return &r;
    }
    return build_batched_graph(m, std::move(members), key);
}

}  // namespace vxg_dsv4
