/*
 * Gives callers the active rank's kept graphs and resident state buffers, and issues the numbers
 * that tell successive graphs and buffers apart. Access goes through q4e_dev, which indexes by
 * g_active_rank, so the wanted rank must be active before a lookup. When q4e_seq_state replaces a
 * buffer it also assigns a new generation, which lets a graph that recorded the old one be
 * recognised as stale.
 */
#include "runners/qwen4exp/q4e_devs.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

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
    host_segments.clear();
    host_ends.clear();
    plan.reset();
    gathered = final_hidden = nullptr;
    qsa_inputs.clear();
    holders.clear();
    trace.clear();
    gdn_probes.clear();
    valid = false;
}

Q4eSeqStateEntry* q4e_seq_state(const void* holder, size_t bytes) {
    if (!holder) return nullptr;
    Q4eSeqStateEntry& e = q4e_dev().states[holder];
    // A large enough buffer comes back untouched, valid flag and generation included. After 4096
    // bytes, a request for 1024 reuses it, while 8192 replaces it without carrying the contents
    // over.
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
    // An entry left without a buffer fails the reuse test above, so the next call tries the
    // allocation again.
    return e.buffer ? &e : nullptr;
}

Q4eSeqStateEntry* q4e_seq_state_find(const void* holder) {
    auto& states = q4e_dev().states;
    auto it = states.find(holder);
    // An entry whose allocation failed holds nothing.
    return it == states.end() || !it->second.buffer ? nullptr : &it->second;
}

// With two devices, 1 stays 1, while -1 or 5 gives the active rank.
int q4e_resolve_device(int device) {
    return device >= 0 && device < kMaxRanks && device < g_device_count.load() ? device : g_active_rank;
}

namespace {

bool q4e_log_on() {
    static const bool on = [] {
        const char* v = std::getenv("VX_Q4E_LOG");
        return v && v[0] == '1';
    }();
    return on;
}

long g_counts[4][2] = {};

}  // namespace

void q4e_note(int kind, bool built) {
    if (!q4e_log_on()) return;
    // Column 0 counts builds and column 1 replays.
    ++g_counts[kind][built ? 0 : 1];
    long total = 0;
    for (auto& c : g_counts) total += c[0] + c[1];
    const long span = g_counts[kQ4eSpan][0] + g_counts[kQ4eSpan][1];
    if (total % 2000 == 0 || (kind == kQ4eSpan && span % 200 == 0))
        std::fprintf(stderr, "[q4e] ffn b=%ld r=%ld | gdn b=%ld r=%ld | attn b=%ld r=%ld | span b=%ld r=%ld\n",
                     g_counts[0][0], g_counts[0][1], g_counts[1][0], g_counts[1][1], g_counts[2][0], g_counts[2][1],
                     g_counts[3][0], g_counts[3][1]);
}

uint64_t q4e_next_graph_uid() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace vxg::q4e
