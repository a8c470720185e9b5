/*
 * Keeps built graphs in per-rank slots for reuse and fills in what a plan downloads. A call first
 * asks for a candidate by key, and claims a slot when it has to build. Stamps from one rising
 * counter per pool record the order of use, which decides what is replaced when the pool is full.
 */
#include "runners/tarn_sable/tarn_sable_decode_cache.h"

#include "graphops/tarn_sable.h"
#include "runners/shared/keyed_slot_pool.h"

namespace vxg_tarn_sable {

TqsDecodeCachePool* const g_tqs_pools = new TqsDecodeCachePool[vxg::kMaxRanks];
TqsTpPending* const g_tqs_tp_pending = new TqsTpPending[vxg::kMaxRanks];

void TqsDecodeCache::reset() {
    // The graph and tensor pointers cleared below belong to what is released here, so none of them
    // may be used afterwards.
    vxg::release_kept_graph(buffer, ctx, owned, pins);
    in_use = false;
    graph = nullptr;
    input = output = positions = write_rows = ring_write_rows = nullptr;
    layer_masks.clear();
    global_mask = ring_mask = nullptr;
    global_mask_host.clear();
    ring_mask_host.clear();
    global_mask_pos = ring_mask_pos = -1;
    captures.clear();
    model_key = cache_key = 0;
    shape = TqsShape{};
    plan.reset();
}

namespace {
bool has_key(const TqsDecodeCache& s, uint64_t m, uint64_t c, int rows) {
    // Of the shape only the row count is compared; the caller still has to compare the rest before
    // replaying the graph.
    return s.in_use && s.model_key == m && s.cache_key == c && s.shape.rows == rows;
}
}  // namespace

TqsDecodeCache* TqsDecodeCachePool::candidate(uint64_t model_key, uint64_t cache_key, int rows) {
    for (int i = 0; i < kSlots; ++i)
        if (has_key(slots[size_t(i)], model_key, cache_key, rows)) {
            stamps[size_t(i)] = ++counter;
            return &slots[size_t(i)];
        }
    return nullptr;
}

TqsDecodeCache& TqsDecodeCachePool::claim(uint64_t model_key, uint64_t cache_key, int rows) {
    const size_t pick = vxg::pick_keyed_slot(
        slots, stamps, [&](const TqsDecodeCache& s) { return has_key(s, model_key, cache_key, rows); });
    // The slot comes back with in_use false and its keys zero, so candidate cannot find it until
    // the caller has filled them in.
    slots[pick].reset();
    stamps[pick] = ++counter;
    return slots[pick];
}

void tqs_tp_bind_outputs(vxg::TpRankPlan& plan, ggml_tensor* output, void* dst, size_t bytes,
                         const std::vector<ggml_tensor*>& captures, float* capture_dst, int width, int rows) {
    // Clearing first keeps a reused plan from downloading into an earlier call's memory.
    plan.output_tensor = nullptr;
    plan.output_host = nullptr;
    plan.output_bytes = 0;
    plan.extra_downloads.clear();
    if (vxg::g_active_rank != 0) return;
    if (output && dst && bytes) {
        plan.output_tensor = output;
        plan.output_host = dst;
        plan.output_bytes = bytes;
    }
    if (!capture_dst) return;
    const size_t block = size_t(rows) * size_t(width);
    // The index also counts missing captures, so each one keeps its place in the destination. With
    // 2 rows of width 4, capture 1 starts at float 8 even if capture 0 is null.
    for (size_t i = 0; i < captures.size(); ++i)
        if (captures[i]) plan.extra_downloads.push_back({captures[i], capture_dst + i * block, block * sizeof(float)});
}

}  // namespace vxg_tarn_sable

extern "C" void VXGgml_TarnSableResetDecodeCache(void) {
    for (int r = 0; r < vxg::kMaxRanks; ++r)
        for (auto& slot : vxg_tarn_sable::g_tqs_pools[r].slots) slot.reset();
}

extern "C" void VXGgml_TarnSableReleaseTpGraphs(void) {
    vxg::release_tp_pending_graphs(vxg_tarn_sable::g_tqs_tp_pending);
}
