#include "runners/qwen4exp/q4e_devs.h"

#include <atomic>

#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"

namespace vxg::q4e {

Q4eDev* const g_q4e_devs = new Q4eDev[kMaxRanks];

Q4eDev& q4e_dev() { return g_q4e_devs[g_active_rank]; }

void Qwen4ExpFfnCache::reset_graph() {
    if (galloc) ggml_gallocr_free(galloc);
    galloc = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    graph = nullptr;
    graph_uid = 0;
    input = output = nullptr;
    conv_in = conv_out = delta_in = delta_out = nullptr;
    mask = positions = rows = nullptr;
    T = 0;
    hn = 0;
    record = nullptr;
    signature.clear();
    cached.clear();
    padded_len = -1;
    state_generation = 0;
    span_attn = span_gdn = span_ple = nullptr;
    pins.release();
    valid = false;
}

Q4eSeqStateEntry* q4e_seq_state(const void* holder, size_t bytes) {
    if (!holder) return nullptr;
    Q4eSeqStateEntry& e = q4e_dev().states[holder];
    if (e.buffer && e.bytes >= bytes) return &e;
    if (e.buffer) ggml_backend_buffer_free(e.buffer);
    e.buffer = nullptr;
    e.valid = false;
    e.bytes = bytes;
    ggml_backend_t backend = active_backend();
    if (!backend) return nullptr;
    e.buffer = ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), bytes);
    static std::atomic<uint64_t> next_generation{1};
    e.generation = next_generation.fetch_add(1);
    return e.buffer ? &e : nullptr;
}

Q4eSeqStateEntry* q4e_seq_state_find(const void* holder) {
    auto& states = q4e_dev().states;
    auto it = states.find(holder);
    // An entry whose allocation failed holds nothing.
    return it == states.end() || !it->second.buffer ? nullptr : &it->second;
}

int q4e_resolve_device(int device) {
    return device >= 0 && device < kMaxRanks && device < g_device_count.load() ? device : g_active_rank;
}

uint64_t q4e_next_graph_uid() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace vxg::q4e
