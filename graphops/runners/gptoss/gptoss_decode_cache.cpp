/*
 * Looks up, recycles and frees the kept decode graphs, one pool for each rank. A hit in find
 * restamps its slot from the pool's clock, which is what claim goes by when it must replace one.
 * claim returns an emptied slot with in_use still false, so the caller has to set the keys and
 * in_use before find can return it.
 */
#include "runners/gptoss/gptoss_decode_cache.h"

#include "graphops/gptoss.h"
#include "runners/gptoss/gptoss_prefill_tp.h"
#include "runners/shared/keyed_slot_pool.h"

namespace vxg_gptoss {

GptOssDecodeCachePool* const g_gptoss_dc_pools = new GptOssDecodeCachePool[vxg::kMaxRanks];

void GptOssDecodeCache::reset() {
    vxg::release_kept_graph(buffer, ctx, owned, pins);
    in_use = false;
    // Only pointers are dropped from here on; the memory went with the release above.
    graph = nullptr;
    hidden_in = out = pos_in = nullptr;
    row_index_in.clear();
    mask_in.clear();
    window_start.clear();
    window_len.clear();
    k_data.clear();
    v_data.clear();
    host_moe.clear();
    host_moe_ends.clear();
    key_weight = key_k_cache = nullptr;
    n_layers = hidden = out_count = 0;
    folded = false;
    plan.reset();
}

GptOssDecodeCache* GptOssDecodeCachePool::find(const void* key_weight, const void* key_k_cache) {
    for (int i = 0; i < kSlots; ++i) {
        GptOssDecodeCache& s = slots[size_t(i)];
        if (s.in_use && s.key_weight == key_weight && s.key_k_cache == key_k_cache) {
            stamps[size_t(i)] = ++clock;
            return &s;
        }
    }
    return nullptr;
}

GptOssDecodeCache& GptOssDecodeCachePool::claim(const void* key_weight, const void* key_k_cache) {
    const size_t pick = vxg::pick_keyed_slot(slots, stamps, [&](const GptOssDecodeCache& s) {
        return s.key_weight == key_weight && s.key_k_cache == key_k_cache;
    });
    slots[pick].reset();
    stamps[pick] = ++clock;
    return slots[pick];
}

}  // namespace vxg_gptoss

extern "C" void VXGgml_GptOssResetDecodeCache(void) {
    for (int r = 0; r < vxg::kMaxRanks; ++r)
        for (auto& slot : vxg_gptoss::g_gptoss_dc_pools[r].slots) slot.reset();
    // The prefill's tensor-parallel state is dropped along with the decode slots.
    vxg_gptoss::gptoss_prefill_tp_reset_all();
}
