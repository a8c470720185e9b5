#pragma once
// The kept decode graphs of the backend types that replay them: eight slots per rank,
// keyed by the model's first weight and first key cache, least recently used replaced.

#include <array>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/core/handles.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_gptoss {

struct GptOssDecodeCache {
    bool in_use = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* hidden_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* pos_in = nullptr;
    std::vector<ggml_tensor*> row_index_in;
    std::vector<ggml_tensor*> mask_in;
    std::vector<int32_t> window_start, window_len;
    std::vector<void*> k_data, v_data;
    const void* key_weight = nullptr;
    const void* key_k_cache = nullptr;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    bool folded = false;
    int32_t out_count = 0;
    std::vector<vxg::HostMoeSegment> host_moe;
    std::vector<int> host_moe_ends;
    vxg::TpRankPlan plan;
    // What the kept graph binds: cached weights and zero-copy wraps it owns.
    vxg::CachePins pins;
    std::vector<vxg::BufferHandle> owned;

    void reset();
};

struct GptOssDecodeCachePool {
    static constexpr int kSlots = 8;
    std::array<GptOssDecodeCache, kSlots> slots;
    std::array<int64_t, kSlots> stamps{};
    int64_t clock = 0;

    GptOssDecodeCache* find(const void* key_weight, const void* key_k_cache);
    GptOssDecodeCache& claim(const void* key_weight, const void* key_k_cache);
};

// Never destroyed: slots may hold device buffers past the backend's end at exit.
extern GptOssDecodeCachePool* const g_gptoss_dc_pools;

}  // namespace vxg_gptoss
