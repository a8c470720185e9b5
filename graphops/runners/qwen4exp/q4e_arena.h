#pragma once
// The Qwen4 experimental batched decode arenas: per rank four kept decode graphs whose
// state tensors hold the key/value rows, GDN, PLE and index states of a fixed set of
// sequence slots. A claimed slot is the newest copy of its sequence; its rows reach the
// host caches and its states the resident device states only when it is written back.
// Everything here runs with q4ab_mutex() held.

#include <array>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graphops/qwen4exp.h"
#include "runners/qwen4exp/q4e_binder.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/cache_pins.h"

namespace vxg::q4e {

// A write-back that failed, or one of a sequence whose state was lost.
class Q4abFlushFailure : public std::runtime_error {
public:
    explicit Q4abFlushFailure(const std::string& what) : std::runtime_error(what) {}
};

inline constexpr const char* kQ4abFenced =
    "qwen4exp arena: state lost during global cache reset; reset this conversation before reuse";

struct Q4abSlot {
    bool in_use = false;
    bool fenced = false;
    const void* key = nullptr;  // the first attention layer's key cache
    std::vector<void*> k_hosts, v_hosts;        // per attention layer
    std::vector<void*> conv_hosts, delta_hosts;  // per GDN layer
    std::vector<void*> qsa_hosts;                // per layer; null without an index
    void* ple_host = nullptr;
    // Only to drop the sequence's kept block and span graphs.
    const void *attn_records = nullptr, *gdn_records = nullptr, *ple_record = nullptr;
    int32_t host_rows = 0;
    uint64_t valid = 0;  // rows [0, valid) hold the sequence's keys and values
    int64_t synced = 0;  // of those, rows [0, synced) are also in the host caches
    bool dirty = false;  // GDN, PLE and index state newer than the resident states
    uint64_t stamp = 0;
};

struct Q4abGeometry {
    const void* model = nullptr;  // the first feed-forward norm weight
    int64_t layers = 0, H = 0, vocab = 0, slots = 0, D = 0, Hkv = 0, n = 0, channels = 0, conv_rows = 0, Dv = 0,
            Hv = 0, ple_rows = 0, hn = 0;
    // Every other value the build bakes in (records, widths, floats): a call that differs
    // in any of them builds anew instead of replaying a graph of other numbers.
    std::vector<uint64_t> baked;
    bool operator==(const Q4abGeometry&) const = default;
};

struct Q4abEntry {
    bool valid = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;  // the state tensors' buffer (the allocator's)
    ggml_gallocr_t galloc = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *tokens = nullptr, *embeddings = nullptr, *cache_pos = nullptr, *rope_pos = nullptr,
                *mask = nullptr, *ple_in = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    bool device_argmax = false;
    // Per layer; null for layers without that state.
    std::vector<ggml_tensor*> k, v, conv, delta, qsa_index;
    ggml_tensor* ple_state = nullptr;
    std::vector<VXGgmlQwen4ExpQsaArgs> qsa;           // per layer, zeroed without an index
    std::vector<std::vector<Q4eQsaInputs>> qsa_inputs;  // per layer, per slot
    std::vector<HostMoeSegment> segments;
    std::vector<int> segment_ends;
    std::vector<ggml_tensor*> traced;
    Q4abGeometry geometry;
    int64_t row_capacity = 0, slot_stride = 0;
    int cache_type = 1;
    std::vector<Q4abSlot> slots;
    std::vector<int32_t> row_spans;
    // Host staging, reused by every step.
    std::vector<int32_t> token_stage, rope_stage, argmax_stage;
    std::vector<int64_t> cache_stage;
    std::vector<float> embedding_stage, ple_stage, logits_stage;
    std::vector<uint16_t> mask_stage;
    std::vector<Q4eCachedBind> cached;
    CachePins pins;

    size_t row_bytes() const { return ggml_row_size(GGML_TYPE_F16, geometry.D); }
    int64_t row(int slot, int head, int64_t r) const { return slot * slot_stride + head * row_capacity + r; }
    size_t conv_bytes() const { return size_t(geometry.conv_rows) * size_t(geometry.channels) * 4; }
    size_t conv_padded() const { return (conv_bytes() + 255) / 256 * 256; }
    size_t delta_bytes() const { return size_t(geometry.Dv) * size_t(geometry.Dv) * size_t(geometry.Hv) * 4; }
    size_t ple_bytes() const { return size_t(geometry.hn) * size_t(geometry.ple_rows) * 4; }
    size_t index_row_bytes(int layer) const {
        const VXGgmlQwen4ExpQsaArgs& q = qsa[size_t(layer)];
        return ggml_row_size(q.index_cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32, q.index_width);
    }

    Q4abEntry() = default;
    Q4abEntry(const Q4abEntry&) = delete;
    Q4abEntry& operator=(const Q4abEntry&) = delete;
    // Frees the graph, its tensors and the arena buffer; the slots stay.
    void release_graph();
};

struct Q4abPool {
    static constexpr int kEntries = 4;
    std::array<Q4abEntry, kEntries> entries;
    std::array<uint64_t, kEntries> stamps{};
    uint64_t counter = 0;
};

using Q4abRegistry = std::unordered_map<const void*, std::pair<int, int>>;

// Per rank 0..15; never destroyed, since arenas may hold device buffers past the backend's end.
Q4abPool& q4ab_pool(int rank);
Q4abRegistry& q4ab_registry(int rank);
std::mutex& q4ab_mutex();

// Set while a write-back or a batched step runs on the thread: the hooks then do nothing.
extern thread_local bool g_q4ab_guard;
class Q4abGuardScope {
public:
    Q4abGuardScope() : saved_(g_q4ab_guard) { g_q4ab_guard = true; }
    ~Q4abGuardScope() { g_q4ab_guard = saved_; }
    Q4abGuardScope(const Q4abGuardScope&) = delete;
    Q4abGuardScope& operator=(const Q4abGuardScope&) = delete;

private:
    bool saved_;
};

// Writes the slot's unsynced rows and dirty states back, then frees it; throws
// Q4abFlushFailure (the slot then stays claimed).
void q4ab_flush_and_drop_slot(Q4abEntry& e, int slot);
void q4ab_flush_entry(Q4abEntry& e);
// Frees a slot without write-back and forgets its addresses on the active rank.
void q4ab_unregister_slot(Q4abSlot& s);
// Registers every address of a claimed slot on the active rank.
void q4ab_register_slot(const Q4abSlot& s, int entry, int slot);

// bytes between two backend buffers, device to device.
bool q4ab_dev_copy(ggml_backend_buffer_t src, const void* src_at, ggml_backend_buffer_t dst, void* dst_at,
                   size_t bytes);

}  // namespace vxg::q4e
