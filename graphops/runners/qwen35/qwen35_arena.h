#pragma once
// The Qwen 3.5 batched decode arenas: per rank four kept graphs whose key/value and
// state tensors hold a fixed number of sequence slots (plus one scratch slot that idle
// lanes write into). A sequence keeps its slot across steps; its rows and states reach
// its host buffers only when the slot is written back. Everything here runs with
// qab_mutex() held.

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/memory/cache_pins.h"

namespace vxg_q35arena {

struct QabSlot {
    bool in_use = false;
    const void* key = nullptr;                 // the first attention layer's k_cache
    std::vector<void*> k_hosts, v_hosts;       // per attention layer
    std::vector<void*> conv_hosts, ssm_hosts;  // per delta-net layer
    int64_t host_rows = 0;
    int64_t valid = 0;   // arena rows 0 .. valid - 1 are current
    int64_t synced = 0;  // of those, rows 0 .. synced - 1 are also in the host caches
    bool state_loaded = false, dirty = false;
    uint64_t stamp = 0;
};

struct QabEntry {
    bool valid = false;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor *tok_in = nullptr, *rows_in = nullptr, *pos_in = nullptr, *index_in = nullptr, *mask_in = nullptr;
    ggml_tensor *logits_out = nullptr, *argmax_out = nullptr;
    bool device_argmax = false;
    // Per layer; null for layers of the other kind.
    std::vector<ggml_tensor*> k_arena, v_arena, conv_arena, ssm_arena;
    const void* key_norm = nullptr;
    int n_layers = 0, n_embd = 0, n_vocab = 0, lanes = 0, head_dim = 0, n_kv_heads = 0;
    int64_t conv_channels = 0;
    int d_conv1 = 0, head_k_dim = 0, n_v_heads = 0;
    int64_t rows = 0, stride = 0;
    int kv_type = 0;
    bool hidden_mode = false;
    std::vector<QabSlot> slots;
    std::vector<int> windows;  // type 3: the rows each lane's attention reads
    std::vector<int32_t> tok_stage, pos_stage;
    std::vector<float> rows_stage, logits_stage;
    std::vector<int64_t> index_stage;
    std::vector<uint16_t> mask_stage;
    std::vector<int32_t> argmax_stage;
    vxg::CachePins pins;  // cached weights the kept graph reads stay alive while it does

    size_t row_bytes() const { return ggml_row_size(ggml_type(kv_type), head_dim); }
    int64_t row(int slot, int head, int64_t r) const { return int64_t(slot) * stride + int64_t(head) * rows + r; }
    size_t conv_bytes() const { return size_t(4) * size_t(d_conv1) * size_t(conv_channels); }
    size_t state_bytes() const { return size_t(4) * size_t(head_k_dim) * size_t(head_k_dim) * size_t(n_v_heads); }
    // Frees the graph and memory; the slots stay.
    void release_graph();
};

struct QabPool {
    static constexpr int kEntries = 4;
    std::array<QabEntry, kEntries> entries;
    std::array<uint64_t, kEntries> stamps{};
    uint64_t counter = 0;
};

using QabRegistry = std::unordered_map<const void*, std::pair<int, int>>;

// Per rank; never destroyed, since arenas may hold device buffers past the backend's end.
QabPool& qab_pool(int rank);
QabRegistry& qab_registry(int rank);
std::mutex& qab_mutex();

// Set while a flush or a batched step runs on the thread: the hooks then do nothing.
extern thread_local bool g_qab_guard;
class QabGuardScope {
public:
    QabGuardScope() : saved_(g_qab_guard) { g_qab_guard = true; }
    ~QabGuardScope() { g_qab_guard = saved_; }
    QabGuardScope(const QabGuardScope&) = delete;
    QabGuardScope& operator=(const QabGuardScope&) = delete;

private:
    bool saved_;
};

// Writes the slot's device-only rows and advanced states back, then frees it.
void qab_flush_and_drop_slot(QabEntry& e, int slot);
// Frees a slot without write-back and forgets its addresses on the active rank.
void qab_unregister_slot(QabSlot& s);
void qab_flush_entry(QabEntry& e);

}  // namespace vxg_q35arena
