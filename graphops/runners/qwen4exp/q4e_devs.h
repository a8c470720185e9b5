#pragma once
// Per-rank holdings of the family: four tables of kept graphs (feed-forward, GDN,
// attention, token span) and the resident device states keyed by host buffer.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runners/qwen4exp/q4e_binder.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/cache_pins.h"
#include "runtime/tensor_parallel/tp_plan.h"

namespace vxg::q4e {

// One kept graph.
struct Qwen4ExpFfnCache {
    bool valid = false;
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    uint64_t graph_uid = 0;
    ggml_gallocr_t galloc = nullptr;
    ggml_tensor* input = nullptr;
    ggml_tensor* output = nullptr;
    int32_t T = 0;
    int32_t hn = 0;
    const void* record = nullptr;
    // Every other value the build baked in: a call that differs in any of them rebuilds.
    std::vector<uint64_t> signature;
    ggml_tensor *conv_in = nullptr, *conv_out = nullptr, *delta_in = nullptr, *delta_out = nullptr;
    std::vector<Q4eCachedBind> cached;
    uint64_t use_count = 0;  // replay attempts since load; kept across resets
    ggml_tensor *mask = nullptr, *positions = nullptr, *rows = nullptr;
    int32_t padded_len = -1;
    // The generation of the resident state buffer the graph reads and writes (0: none);
    // a regrown state rebuilds.
    uint64_t state_generation = 0;
    // A kept span's record arrays (attention, GDN) and PLE record: dropping a sequence's
    // graphs matches span slots on them.
    const void *span_attn = nullptr, *span_gdn = nullptr, *span_ple = nullptr;
    CachePins pins;
    // Token span: host expert segments and their ends, the plan of a tensor-parallel span,
    // the gathered embedding rows, the final hidden beside the logits, the plan inputs of
    // each indexed block size, the resident states the graph reads and the trace lists.
    std::vector<HostMoeSegment> host_segments;
    std::vector<int> host_ends;
    TpRankPlan plan;
    ggml_tensor* gathered = nullptr;
    ggml_tensor* final_hidden = nullptr;
    std::vector<Q4eQsaInputs> qsa_inputs;
    std::vector<const void*> holders;
    std::vector<ggml_tensor*> trace, gdn_probes;

    Qwen4ExpFfnCache() = default;
    Qwen4ExpFfnCache(const Qwen4ExpFfnCache&) = delete;
    Qwen4ExpFfnCache& operator=(const Qwen4ExpFfnCache&) = delete;
    // An unkept build's graph goes with it, also when its builder threw.
    ~Qwen4ExpFfnCache() { reset_graph(); }

    void reset_graph();
    void reset() { reset_graph(); }
};

struct Q4eSeqStateEntry {
    ggml_backend_buffer_t buffer = nullptr;
    size_t bytes = 0;
    bool valid = false;
    // Unique per allocation: a kept graph over an earlier buffer is told apart even when
    // the allocator hands out the same addresses again.
    uint64_t generation = 0;
};

constexpr int kQ4eSlots = 128;
enum Q4eKind { kQ4eFfn = 0, kQ4eGdn = 1, kQ4eAttn = 2, kQ4eSpan = 3 };

struct Q4eDev {
    std::array<std::array<Qwen4ExpFfnCache, kQ4eSlots>, 4> slots;
    std::unordered_map<const void*, Q4eSeqStateEntry> states;
    Q4eDev() { states.max_load_factor(1.0f); }
};

// 16 ranks; never destroyed (slots may hold device buffers past the backend's end).
extern Q4eDev* const g_q4e_devs;

// The calling rank's record.
Q4eDev& q4e_dev();

// The calling rank's entry for holder, created or grown to at least bytes; a grown entry
// is not valid. Null for a null holder or a failed allocation (the entry stays, without
// buffer).
Q4eSeqStateEntry* q4e_seq_state(const void* holder, size_t bytes);
// The entry with a buffer, or null; creates nothing.
Q4eSeqStateEntry* q4e_seq_state_find(const void* holder);

// device when it names a rank (0..15, below the device count), else the active rank.
int q4e_resolve_device(int device);

// Counts a build or replay of kind while VX_Q4E_LOG is on, with a summary line now and then.
void q4e_note(int kind, bool built);

// Fresh value for every new graph.
uint64_t q4e_next_graph_uid();

}  // namespace vxg::q4e
