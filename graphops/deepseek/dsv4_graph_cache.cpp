/*
 * Finds or builds the compute graph for a micro-batch and keeps built graphs in a list on the
 * model, most recent first. A request is turned into plans, and the plans' counts and the modes
 * into a key that is looked up. A miss trims the list, runs the installed builder, allocates the
 * graph on a scheduler of its own and puts it at the front. The list and graph_cache_size have to
 * change together. Returned pointers stay owned by the list and dangle once their entry is evicted
 * or dropped.
 */
#include "deepseek/dsv4_graph_cache.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "deepseek/dsv4_graph_diag.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"

namespace vxg_dsv4 {

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Contexts are opened without data allocation, so these 96 MiB hold only tensor and graph records.
constexpr size_t kGraphMetaBytes = size_t(96) << 20;
constexpr size_t kGraphNodes = 32768;

// Guards g_builder alone: a build copies the function under the lock and runs the copy unlocked.
std::mutex g_builder_mutex;
graph_build_fn g_builder = dsv4_build_model_graph;

// Multiplying after each xor makes the order of the values count, so two swapped counts give
// different hashes.
uint64_t fold(uint64_t h, uint64_t v) { return (h ^ v) * kFnvPrime; }

void destroy_back(dsv4_model& m) {
    m.graph_cache.pop_back();
    m.graph_cache_size -= 1;
}

// A null backend, or one without a device, yields 0, which dsv4_trim_graph_cache takes as short of
// memory.
uint64_t free_memory(ggml_backend_t backend) {
    ggml_backend_dev_t d = backend ? ggml_backend_get_device(backend) : nullptr;
    size_t free = 0, total = 0;
    if (d) ggml_backend_dev_memory(d, &free, &total);
    return free;
}

// The record is held by a unique_ptr, so an early return frees what was made so far and adds
// nothing to the list. Scheduler and plans go into the record before the builder runs, because the
// record is its only way to reach them.
graph_build_result* build_graph(dsv4_model& m, int64_t nt, int64_t p0, micro_batch_plans&& plans, uint64_t key,
                                bool all_logits, int n_image_rows) {
    auto r = std::make_unique<graph_build_result>();
    // Trimming comes first so that evicted compute buffers are back on the device before the new
    // graph is allocated.
    dsv4_trim_graph_cache(m);
    ggml_init_params p{kGraphMetaBytes, nullptr, true};
    r->ctx = ggml_init(p);
    if (!r->ctx) return nullptr;
    r->graph = ggml_new_graph_custom(r->ctx, kGraphNodes, false);
    r->n_tokens = uint64_t(nt);
    r->key = key;
    r->owner_slot = m.active_slot ? m.active_slot->id : -1;
    r->csa_plan = std::move(plans.csa);
    r->hca_plan = std::move(plans.hca);
    r->lid_plan = std::move(plans.lid);
    r->all_logits = all_logits;
    r->n_image_rows = n_image_rows;
    r->sched =
        ggml_backend_sched_new(m.sched_backends.data(), m.sched_bufts.data(), m.n_sched, kGraphNodes, false, true);
    if (!r->sched) {
        std::fprintf(stderr, "[dsv4] sched creation failed\n");
        return nullptr;
    }
    graph_build_fn builder;
    {
        std::lock_guard<std::mutex> lock(g_builder_mutex);
        builder = g_builder;
    }
    try {
        if (!builder) throw std::runtime_error("no graph builder is installed");
        builder(m, r->ctx, r->graph, *r, nt, p0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[dsv4] graph build failed (nt=%lld): %s\n", (long long)nt, e.what());
        return nullptr;
    }
    if (!vxg_scheduler_alloc_graph(r->sched, r->graph)) {
        std::fprintf(stderr, "[dsv4] sched_alloc_graph failed (nt=%lld)\n", (long long)nt);
        return nullptr;
    }
    // ggml asserts that the backend belongs to the scheduler when asked for a buffer size, hence
    // the membership test. The sizes stored here set the thresholds of later trims.
    for (int i = 0; i < m.n_dev && i < kMaxDevices; ++i)
        if (dsv4_sched_has_backend(m, m.backends[size_t(i)]))
            r->compute_bytes[size_t(i)] = ggml_backend_sched_get_buffer_size(r->sched, m.backends[size_t(i)]);
    r->position = p0;
    dsv4_graph_diagnostics(m, *r, nt, p0);

    // The new entry goes to the front and the loop below stops at one entry, so the returned
    // pointer survives its own insertion even with a limit of 0. With a limit of 12, a thirteenth
    // graph pushes out the one at the back.
    graph_build_result* raw = r.get();
    m.graph_cache.emplace_front(r.release());
    m.graph_cache_size += 1;
    while (m.graph_cache_size > uint64_t(std::max(m.graph_cache_limit, 0)) && m.graph_cache.size() > 1) destroy_back(m);
    return raw;
}

}  // namespace

graph_build_result::~graph_build_result() {
    for (ggml_backend_event_t& e : events) {
        if (e) ggml_backend_event_free(e);
        e = nullptr;
    }
    // The scheduler goes before the context that holds the tensors it worked on. The graph was
    // created inside that context, so it is only set to null.
    if (sched) ggml_backend_sched_free(sched);
    sched = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    graph = nullptr;
    fused_descs.clear();
    batch_slots.clear();
    csa_plan = {};
    hca_plan = {};
    lid_plan = {};
    engram_ids.clear();
    engram_lookup.clear();
}

graph_build_fn dsv4_set_graph_builder(graph_build_fn fn) {
    std::lock_guard<std::mutex> lock(g_builder_mutex);
    std::swap(g_builder, fn);
    // After the swap the by-value parameter holds the former builder.
    return fn;
}

micro_batch_plans dsv4_micro_batch_plans(const dsv4_model& m, int64_t nt, int64_t p0) {
    const int64_t end = std::max(m.request_end, p0 + nt);
    // With request_end 10000 the cap is 8192, which gives V4 limits of 8192 / 4 = 2048 and 8192 /
    // 128 = 64, and V4.1 limits of 4096 and 8192.
    const int64_t cap = std::min<int64_t>(end, 8192);
    const int64_t csa_ratio = m.is_v41 ? 2 : 4, hca_ratio = m.is_v41 ? 1 : 128;
    micro_batch_plans p;
    p.csa = build_comp_plan(p0, nt, csa_ratio, !m.is_v41, m.draft_block + (m.is_v41 ? 2 : 8), m.fine_comp_rows,
                            cap / csa_ratio);
    p.hca = build_comp_plan(p0, nt, hca_ratio, false, m.draft_block + hca_ratio, m.coarse_comp_rows, cap / hca_ratio);
    p.lid = p.csa;
    return p;
}

// Takes in only counts, not the indices themselves, so plans of equal shape at different positions
// share a graph. dsv4_acquire_graph must therefore replace the plans on a hit.
uint64_t dsv4_plan_hash(const comp_plan& p) {
    uint64_t h = 0x14650fb0739d0383ull;
    h = fold(h, p.state_pos.size());
    h = fold(h, p.persist_src.size());
    h = fold(h, p.read_idxs.size());
    h = fold(h, p.write_idxs.size());
    h = fold(h, uint64_t(p.n_comp));
    return h;
}

uint64_t dsv4_graph_key(const dsv4_model& m, int64_t nt, int64_t p0, bool async, bool all_logits, int n_image_rows,
                        const micro_batch_plans& plans) {
    uint64_t key = 0xcbf29ce484222325ull;
    for (uint64_t v : {uint64_t(nt), dsv4_plan_hash(plans.csa), dsv4_plan_hash(plans.hca), dsv4_plan_hash(plans.lid)})
        key = fold(key, v);
    // No active slot adds 0 and leaves the key unchanged; slot 0 flips the lowest bit.
    key ^= uint64_t(int64_t(m.active_slot ? m.active_slot->id : -1) + 1);

    const int64_t end = std::max(m.request_end, p0 + nt);
    if (!m.is_v41 && m.fused_ops && end <= 4 * int64_t(m.indexer_top_k)) key ^= 0x9e3779b97f4a7c15ull;
    if (m.is_v41 && nt == 1 && m.gather && m.indexer_top_k > 0 && m.indexer_top_k < (p0 + 1) / 2) {
        // Rows from the first to the last of the candidate blocks' starts, plus one: 2048
        // candidates with blocks of 8 give 2047 * 8 + 1 = 16377. The compact mode is nested below
        // because it applies only on top of the gather mode.
        const int64_t span = (int64_t(m.candidate_top_k) - 1) * m.candidate_block_size + 1;
        if (m.candidate_source_layer < 0 || span >= m.indexer_top_k) {
            key ^= 0xbefca6a34d210597ull;
            if (m.compact_raw_gather && m.sliding_window >= 1 && p0 >= m.sliding_window - 1)
                key ^= 0xe41362d99b3ca810ull;
        }
    }
    // With nt 16, position 64 is micro-batch 4 and 80 is micro-batch 5, so neighbours of an async
    // run use two different graphs. The maximum avoids a division by zero.
    if (async && (p0 / std::max<int64_t>(nt, 1)) % 2 != 0) key ^= 0x517cc1b727220a95ull;
    if (all_logits) key ^= 0xd6e8feb86659fd93ull;
    if (n_image_rows != 0) key = ((key ^ 0x7adb9c312d4508e1ull) * kFnvPrime) ^ uint64_t(int64_t(n_image_rows));
    return key;
}

graph_build_result* dsv4_acquire_graph(dsv4_model& m, int64_t nt, int64_t p0, bool async, bool* reused, bool all_logits,
                                       int n_image_rows) {
    micro_batch_plans plans = dsv4_micro_batch_plans(m, nt, p0);
    const uint64_t key = dsv4_graph_key(m, nt, p0, async, all_logits, n_image_rows, plans);
    if (reused) *reused = false;
    for (auto it = m.graph_cache.begin(); it != m.graph_cache.end(); ++it) {
        if ((*it)->key != key) continue;
        // Splicing relinks the list node without moving the record, so pointers to it stay valid.
        m.graph_cache.splice(m.graph_cache.begin(), m.graph_cache, it);
        graph_build_result* r = m.graph_cache.front().get();
        if (reused) *reused = true;
        // The key covers counts only; without these updates the record would keep the position and
        // indices of its previous use.
        r->position = p0;
        r->csa_plan = std::move(plans.csa);
        r->hca_plan = std::move(plans.hca);
        r->lid_plan = std::move(plans.lid);
        return r;
    }
    return build_graph(m, nt, p0, std::move(plans), key, all_logits, n_image_rows);
}

void dsv4_trim_graph_cache(dsv4_model& m) {
    const uint64_t headroom = dsv4_graph_cache_settings().trim_headroom;
    const int n_dev = std::min(m.n_dev, kMaxDevices);
    if (headroom == 0 || m.graph_cache.empty() || n_dev <= 0) return;
    // Each device needs the headroom plus the largest compute buffer among the cached graphs: 64
    // MiB of headroom and buffers of 100 and 300 MiB give 364 MiB. The threshold is fixed before
    // evictions start, while first_short asks for the free memory anew each time.
    std::vector<uint64_t> threshold(size_t(n_dev), headroom);
    for (const owner<graph_build_result>& r : m.graph_cache)
        for (int i = 0; i < n_dev; ++i)
            threshold[size_t(i)] = std::max(threshold[size_t(i)], headroom + r->compute_bytes[size_t(i)]);
    auto first_short = [&]() {
        for (int i = 0; i < n_dev; ++i)
            if (free_memory(m.backends[size_t(i)]) < threshold[size_t(i)]) return i;
        return -1;
    };
    if (first_short() < 0) return;
    // Evicting frees buffers that queued work may still use, so the devices finish first.
    for (int i = 0; i < n_dev; ++i)
        if (m.backends[size_t(i)]) ggml_backend_synchronize(m.backends[size_t(i)]);
    int freed = 0;
    while (m.graph_cache.size() > 1 && first_short() >= 0) {
        destroy_back(m);
        ++freed;
    }
    if (freed > 0)
        std::fprintf(stderr,
                     "[dsv4] graph cache trimmed: freed %d least-recently-used entr%s to keep device memory for the "
                     "next graph (%zu cached)\n",
                     freed, freed == 1 ? "y" : "ies", size_t(m.graph_cache_size));
}

void dsv4_drop_slot_graphs(dsv4_model& m, int slot) {
    for (auto it = m.graph_cache.begin(); it != m.graph_cache.end();) {
        graph_build_result& r = **it;
        const bool member = std::any_of(r.batch_slots.begin(), r.batch_slots.end(),
                                        [slot](const bd_slot_state& b) { return b.slot_id == slot; });
        if (r.owner_slot != slot && !member) {
            ++it;
            continue;
        }
        // The graph may still be running, so its scheduler is drained before the record is
        // destroyed. Unlike a trim, this loop can empty the list.
        if (r.sched) ggml_backend_sched_synchronize(r.sched);
        it = m.graph_cache.erase(it);
        m.graph_cache_size -= 1;
    }
}

// Records sources and pins, reserves, puts both back and only then allocates. The reserve step
// splits the graph, which can point sources at copies on other backends, and ends by resetting the
// scheduler, which forgets the pins.
bool vxg_scheduler_alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    // Remembered per node, not per position: a backend's graph optimisation may reorder
    // the nodes during the reserve step.
    const int n = ggml_graph_n_nodes(graph);
    std::vector<std::pair<ggml_tensor*, std::array<ggml_tensor*, GGML_MAX_SRC>>> sources;
    std::vector<std::pair<ggml_tensor*, ggml_backend_t>> pins;
    auto restore_sources = [&]() {
        for (auto& [node, s] : sources)
            for (int j = 0; j < GGML_MAX_SRC; ++j) node->src[j] = s[size_t(j)];
    };
    try {
        sources.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            ggml_tensor* node = ggml_graph_node(graph, i);
            std::array<ggml_tensor*, GGML_MAX_SRC> s{};
            for (int j = 0; j < GGML_MAX_SRC; ++j) s[size_t(j)] = node->src[j];
            sources.emplace_back(node, s);
            if (ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched, node)) pins.emplace_back(node, b);
            for (ggml_tensor* src : s)
                if (src)
                    if (ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched, src)) pins.emplace_back(src, b);
        }
    } catch (const std::bad_alloc&) {
        restore_sources();
        return false;
    }
    const bool reserved = ggml_backend_sched_reserve(sched, graph);
    // Runs before the result is tested, so a failed reserve also leaves the nodes with their own
    // sources.
    restore_sources();
    if (!reserved) return false;
    for (const auto& [t, b] : pins) ggml_backend_sched_set_tensor_backend(sched, t, b);
    return ggml_backend_sched_alloc_graph(sched, graph);
}

bool dsv4_sched_has_backend(const dsv4_model& m, ggml_backend_t backend) {
    if (!backend) return false;
    for (int i = 0; i < m.n_sched && i < kMaxBackendIndices; ++i)
        if (m.sched_backends[size_t(i)] == backend) return true;
    return false;
}

int32_t dsv4_graph_cache_limit(const char* text) {
    // Null and text without a leading number both become 0 and so fall back to 12.
    const long v = text ? std::atol(text) : 0;
    if (v < 1) return 12;
    return int32_t(std::min<long>(v, INT32_MAX));
}

}  // namespace vxg_dsv4
