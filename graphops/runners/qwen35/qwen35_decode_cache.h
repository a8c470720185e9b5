#pragma once
// The kept Qwen 3.5 decode graphs of the backend types that replay graphs: eight slots
// for the process, keyed by the model's first norm weight and first key cache, guarded
// by one recursive mutex that every Qwen 3.5 decode path takes.

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_q35 {

struct Q35DecodeCache {
    bool in_use = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *tok = nullptr, *out = nullptr, *pos = nullptr, *row = nullptr, *mask = nullptr;
    // Delta-net layers and their state tensors (parallel lists), refilled on reseed.
    std::vector<int> rec_layers;
    std::vector<ggml_tensor*> conv_states, ssm_states;
    // Key/value write nodes whose destination moves with the position (Metal).
    std::vector<ggml_tensor*> movable;
    const void* key_norm = nullptr;
    const void* key_kv = nullptr;
    const void* tok_embd = nullptr;
    int tok_type = -1;
    int64_t tok_ne0 = 0, tok_rows = 0, tok_bytes = 0;
    bool token_mode = false;
    int n_layers = 0, n_embd = 0, window = 0;
    bool folded = false;
    int n_out = 0;
    std::vector<bool> host_experts;
    vxg::TpRankPlan plan;
    // Layers whose routed experts run on the CPU, and the graph's node ends around them.
    std::vector<vxg::HostMoeSegment> host_moe;
    std::vector<int> host_moe_ends;
    vxg::CachePins pins;
    std::vector<vxg::BufferHandle> owned;

    void reset();
};

struct Q35DecodeCachePool {
    static constexpr int kSlots = 8;
    std::array<Q35DecodeCache, kSlots> slots;
    std::array<uint64_t, kSlots> stamps{};
    uint64_t counter = 0;

    Q35DecodeCache* find(const void* norm_key, const void* kv_key);
    Q35DecodeCache& claim(const void* norm_key, const void* kv_key);
};

// Never destroyed: slots may hold device buffers past the backend's end.
extern Q35DecodeCachePool* const g_q35dc;

// The process-wide recursive decode mutex.
std::recursive_mutex& q35_decode_mutex();

// Test-only count of decode graphs built (kept or transient).
extern uint64_t g_q35_decode_builds;

}  // namespace vxg_q35

// Resets every kept decode graph keyed by the key cache kv.
extern "C" void vxg_q35_drop_decode_graphs_for_kv(const void* kv);
