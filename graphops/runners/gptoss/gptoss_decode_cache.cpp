#include "runners/gptoss/gptoss_decode_cache.h"

#include "graphops/gptoss.h"
#include "runners/gptoss/gptoss_prefill_tp.h"

namespace vxg_gptoss {

GptOssDecodeCachePool* const g_gptoss_dc_pools = new GptOssDecodeCachePool[vxg::kMaxRanks];

void GptOssDecodeCache::reset() {
    if (buffer) ggml_backend_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    owned.clear();
    pins.release();
    in_use = false;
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
    int pick = -1;
    for (int i = 0; i < kSlots && pick < 0; ++i) {
        const GptOssDecodeCache& s = slots[size_t(i)];
        if (s.in_use && s.key_weight == key_weight && s.key_k_cache == key_k_cache) pick = i;
    }
    for (int i = 0; i < kSlots && pick < 0; ++i)
        if (!slots[size_t(i)].in_use) pick = i;
    if (pick < 0) {
        pick = 0;
        for (int i = 1; i < kSlots; ++i)
            if (stamps[size_t(i)] < stamps[size_t(pick)]) pick = i;
    }
    GptOssDecodeCache& s = slots[size_t(pick)];
    s.reset();
    stamps[size_t(pick)] = ++clock;
    return s;
}

}  // namespace vxg_gptoss

extern "C" void VXGgml_GptOssResetDecodeCache(void) {
    for (int r = 0; r < vxg::kMaxRanks; ++r)
        for (auto& slot : vxg_gptoss::g_gptoss_dc_pools[r].slots) slot.reset();
    vxg_gptoss::gptoss_prefill_tp_reset_all();
}
