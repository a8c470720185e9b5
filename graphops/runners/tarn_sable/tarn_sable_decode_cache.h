#pragma once
// The kept graphs of short forward calls (at most 64 rows): eight slots per rank, found
// by model key (first input-norm weight), cache key (first key cache) and row count, and
// replayed while the shape they were built for still holds. Also the per-rank records
// that hold the transient graph behind a plan-mode call's plan.

#include <array>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runners/shared/tp_pending_graph.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_tarn_sable {

// Everything a kept graph must equal to serve a call besides its key. Beyond the
// geometry of the windows and the stages, the shape scalars, the capture layer list and
// the float arguments: any of them changes the graph itself.
struct TqsShape {
    int layers = 0, width = 0, rows = 0;
    int ring_len = 0, global_len = 0, ring_start = 0, ring_capacity = 0;
    bool head_in_graph = false, embed_in_graph = false, all_rows = false, plan_mode = false;
    int out_count = 0, capture_count = 0;
    int n_heads = 0, n_kv_heads = 0, head_dim = 0, kv_capacity = 0, kv_type = 0;
    std::vector<int> capture_layers;
    std::array<float, 7> floats{};

    bool operator==(const TqsShape&) const = default;
};

struct TqsDecodeCache {
    bool in_use = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *input = nullptr, *output = nullptr, *positions = nullptr, *write_rows = nullptr;
    ggml_tensor* ring_write_rows = nullptr;
    std::vector<ggml_tensor*> layer_masks;
    ggml_tensor *global_mask = nullptr, *ring_mask = nullptr;
    std::vector<uint16_t> global_mask_host, ring_mask_host;
    int32_t global_mask_pos = -1, ring_mask_pos = -1;
    std::vector<ggml_tensor*> captures;
    uint64_t model_key = 0, cache_key = 0;
    TqsShape shape;
    vxg::TpRankPlan plan;
    // Cached device buffers and the slot's own wraps of caller memory its graph reads.
    vxg::CachePins pins;
    std::vector<vxg::BufferHandle> owned;

    void reset();
};

struct TqsDecodeCachePool {
    static constexpr int kSlots = 8;
    std::array<TqsDecodeCache, kSlots> slots;
    std::array<uint64_t, kSlots> stamps{};
    uint64_t counter = 0;

    // The first in-use slot with the key, stamped as just used; null when none.
    TqsDecodeCache* candidate(uint64_t model_key, uint64_t cache_key, int rows);
    // The key's own slot, else a free one, else the smallest stamp; reset and stamped.
    TqsDecodeCache& claim(uint64_t model_key, uint64_t cache_key, int rows);
};

// One pool per rank; never destroyed (slots may hold buffers past the backend's end).
extern TqsDecodeCachePool* const g_tqs_pools;

// The transient graph of the rank's last plan-mode call.
using TqsTpPending = vxg::TpPendingGraph;

extern TqsTpPending* const g_tqs_tp_pending;

// The downloads of a plan: none on ranks other than 0; on rank 0 the output (when the
// tensor, destination and size are all set) and each capture that exists.
void tqs_tp_bind_outputs(vxg::TpRankPlan& plan, ggml_tensor* output, void* dst, size_t bytes,
                         const std::vector<ggml_tensor*>& captures, float* capture_dst, int width, int rows);

}  // namespace vxg_tarn_sable
