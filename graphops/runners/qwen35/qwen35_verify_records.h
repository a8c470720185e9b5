#pragma once
// The process-wide tables of the Qwen 3.5 verification: sixteen kept verification graphs
// with their per-row state snapshots, and per owner (one sequence) and rank the
// double-buffered device state, its live record and the pending tensor-parallel plan.
// Everything here is guarded by the recursive verification mutex.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg_q35 {

// Sizes of one delta-net layer's block in an owner's state buffer:
// [recurrent half 0 | recurrent half 1 | conv half 0 | conv half 1].
struct Q35StateGeometry {
    uint64_t conv_bytes = 0, state_bytes = 0, stride = 0, aligned_state = 0, aligned_conv = 0;

    bool operator==(const Q35StateGeometry&) const = default;
};

Q35StateGeometry q35_state_geometry(uint64_t conv_bytes, uint64_t state_bytes, uint64_t alignment);

struct Q35CommitGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    bool built = false;
};

struct Q35VerifyCache {
    bool in_use = false;
    uint64_t owner = 0;
    int rank = 0;
    int n_rows = 0, window = 0, n_layers = 0, n_vocab = 0, n_logit_rows = 0;
    bool hidden_out = false;
    const void* model_key = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_gallocr_t galloc = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *x = nullptr, *pos = nullptr, *row = nullptr, *mask = nullptr, *logits = nullptr, *hidden = nullptr;
    std::vector<ggml_tensor*> captures;
    // Layers whose routed experts run on the CPU, and the graph's node ends around them.
    std::vector<vxg::HostMoeSegment> host_moe;
    std::vector<int> host_moe_ends;
    std::vector<int> capture_layers;
    int n_capture = 0;
    std::vector<bool> host_experts;
    // Per delta-net layer, in layer order.
    std::vector<ggml_tensor*> live_conv, live_state, conv_result, state_result;
    std::vector<ggml_tensor*> conv_snap, state_snap;
    // Layer i, snapshot k at i * K + k.
    std::vector<ggml_tensor*> conv_snap_views, state_snap_views;
    int k = 1;
    bool snapshots = false;
    Q35StateGeometry geometry;
    int input_half = 0;
    std::vector<const void*> bound_hosts;
    uint64_t bytes = 0;
    uint64_t stamp = 0;
    std::vector<Q35CommitGraph> commits;
    // Call-owned wraps and pinned device copies the graph reads.
    std::vector<vxg::BufferHandle> owned;
    vxg::CachePins pins;
};

// One rank's pending plan: the call's context and buffers, and the rank's plan.
struct Q35VerifyTpPending {
    vxg::PooledContextHandle ctx;
    std::vector<vxg::BufferHandle> buffers;
    vxg::CachePins pins;
    vxg::TpRankPlan plan;

    void reset();
};

struct Q35RankRecord {
    ggml_backend_buffer_t buffer = nullptr;
    uint64_t size = 0;
    ggml_backend_t backend = nullptr;
    bool live = false;
    const void* live_key = nullptr;
    int live_count = 0;
    Q35StateGeometry live_geometry;
    int live_half = 0;
    Q35VerifyTpPending pending;

    void clear_live();
};

struct Q35VerifyOwnerState {
    Q35VerifyCache* snapshot = nullptr;
    std::array<Q35RankRecord, vxg::kMaxRanks> ranks;
};

constexpr int kQ35VerifyEntries = 16;

struct Q35VerifyTables {
    std::array<Q35VerifyCache, kQ35VerifyEntries> entries;
    uint64_t counter = 0;
    std::unordered_map<uint64_t, std::unique_ptr<Q35VerifyOwnerState>> owners;
};

// Never destroyed: entries and state buffers may outlive the backend.
extern Q35VerifyTables* const g_q35vc;

std::recursive_mutex& q35_verify_mutex();

Q35VerifyOwnerState& get_q35v_owner(uint64_t owner);
// Null when the owner has no record.
Q35VerifyOwnerState* find_q35v_owner(uint64_t owner);
// 1 when the owner's buffer on rank holds bytes (kept or reallocated), 0 when it cannot.
int ensure_q35v_state_buf(uint64_t owner, Q35VerifyOwnerState& rec, int rank, uint64_t bytes);
void reset_q35v_cache_entry(Q35VerifyCache& e);
bool q35v_cache_has_uncommitted_snapshot(const Q35VerifyCache& e);

void reset_qwen35_verify_cache_owner(uint64_t owner);
void release_qwen35_verify_owner(uint64_t owner);
void reset_qwen35_verify_cache();

// Test-only counts of verification graphs built and replayed.
extern uint64_t g_q35_verify_builds, g_q35_verify_replays;

}  // namespace vxg_q35
