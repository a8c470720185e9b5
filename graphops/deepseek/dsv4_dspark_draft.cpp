// The DSpark draft entry point: one block of draft tokens after the active slot's
// position, from a per-slot draft graph kept in the model's graph list. The draft reads
// the slot's caches and writes nothing into them.

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "deepseek/dsv4_entry.h"
#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"
#include "graphops/dsv4.h"

namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::graph_build_result;

// Mixed into the slot id to form the key of a draft graph. The is_draft test in draft_graph still
// rules out another kind of graph with an equal key.
constexpr uint64_t kDraftKeySalt = 0xf117ae5de4f9bdeaull;
constexpr size_t kDraftMetaBytes = size_t(32) << 20;
constexpr size_t kDraftNodes = 8192;

// Finds or builds the active slot's draft graph and moves it to the front of the list. A graph can
// serve later positions because tokens, positions and mask are inputs that write_draft_inputs
// refills before each run. Null means the build failed.
graph_build_result* draft_graph(dsv4_model& m) {
    const vxg_dsv4::dsv4_slot& s = *m.active_slot;
    const uint64_t key = uint64_t(int64_t(s.id) + 1) ^ kDraftKeySalt;
    for (auto it = m.graph_cache.begin(); it != m.graph_cache.end(); ++it) {
        if ((*it)->key != key || !(*it)->is_draft) continue;
        m.graph_cache.splice(m.graph_cache.begin(), m.graph_cache, it);
        return m.graph_cache.front().get();
    }
    auto r = std::make_unique<graph_build_result>();
    // The last field is no_alloc: this context holds only tensor and graph records, and the
    // scheduler allocates the data.
    ggml_init_params p{kDraftMetaBytes, nullptr, true};
    r->ctx = ggml_init(p);
    if (!r->ctx) return nullptr;
    r->graph = ggml_new_graph_custom(r->ctx, kDraftNodes, false);
    r->n_tokens = uint64_t(m.dspark_block_size);
    r->key = key;
    r->is_draft = true;
    r->owner_slot = s.id;
    r->sched =
        ggml_backend_sched_new(m.sched_backends.data(), m.sched_bufts.data(), m.n_sched, kDraftNodes, false, true);
    if (!r->sched) return nullptr;
    vxg_dsv4::graph_builder b(m, r->ctx, r->graph, *r, m.dspark_block_size, s.n_past);
    b.build_dspark_draft();
    if (!vxg_dsv4::vxg_scheduler_alloc_graph(r->sched, r->graph)) {
        std::fprintf(stderr, "[dsv4] DSpark draft graph alloc failed\n");
        return nullptr;
    }
    r->position = s.n_past;
    // The list and its count change only here, after allocation has succeeded, so a failed build
    // leaves both as they were.
    m.graph_cache.emplace_front(r.release());
    m.graph_cache_size += 1;
    return m.graph_cache.front().get();
}

// Needs a graph whose buffers are allocated. The block is the given token followed by noise
// tokens, at positions n_past onwards.
void write_draft_inputs(const dsv4_model& m, graph_build_result& r, int token) {
    const int64_t B = m.dspark_block_size, R = m.ring_rows, n_past = m.active_slot->n_past;
    std::vector<int32_t> tokens(static_cast<size_t>(B), m.dspark_noise_token);
    std::vector<int32_t> positions(static_cast<size_t>(B));
    tokens[0] = token;
    for (int64_t i = 0; i < B; ++i) positions[size_t(i)] = int32_t(n_past + i);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    // One mask row: R ring columns, then B columns for the block's own keys, in the order
    // build_dspark_attention joins them. The block columns stay zero, so each block token sees the
    // whole block, later tokens included.
    std::vector<ggml_fp16_t> row(size_t(R + B), zero);
    for (int64_t ring = 0; ring < R; ++ring) {
        // back is how far a ring row lies behind the newest position, and held is the position it
        // contains. With R = 8 and n_past = 10, row 1 gives back 0 and held 9, row 2 gives back 7
        // and held 2. The second modulo is needed because C++ remainders can be negative: at
        // n_past = 3, row 5 gives -3, then back 5 and held -3, a row not yet written, which is
        // masked.
        const int64_t back = (((n_past - 1 - ring) % R) + R) % R;
        const int64_t held = n_past - 1 - back;
        row[size_t(ring)] = held >= 0 && back < m.sliding_window ? zero : ninf;
    }
    std::vector<ggml_fp16_t> mask;
    mask.reserve(size_t((R + B) * B));
    // All B rows are equal, so the window is measured from the last committed position and not
    // from each block token.
    for (int64_t i = 0; i < B; ++i) mask.insert(mask.end(), row.begin(), row.end());
    ggml_backend_tensor_set(r.draft_tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(r.draft_positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(r.draft_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

}  // namespace

// Returns the block size on success and 0 on any refusal or failure. Both output arrays need room
// for dspark_block_size entries and are written only after the compute has succeeded.
extern "C" int VXGgml_Dsv4DsparkDraft(void* model, int token, int32_t* out_tokens, float* out_confidence) {
    dsv4_model* m = static_cast<dsv4_model*>(model);
    // The null tests come first because the later ones read through these pointers. A slot with
    // n_past 0 has no committed keys to draft from.
    if (!m || !m->active_slot || token < 0 || token >= m->n_vocab || !out_tokens || !out_confidence ||
        !m->has_dspark || m->dspark_block_size < 1 || m->active_slot->failed || m->active_slot->n_past <= 0)
        return 0;
    return vxg_dsv4::dsv4_entry(
        0,
        [&] {
            graph_build_result* r = draft_graph(*m);
            if (!r) return 0;
            write_draft_inputs(*m, *r, token);
            if (ggml_backend_sched_graph_compute(r->sched, r->graph) != GGML_STATUS_SUCCESS) {
                std::fprintf(stderr, "[dsv4] DSpark draft compute failed\n");
                return 0;
            }
            const size_t B = size_t(m->dspark_block_size);
            ggml_backend_tensor_get(r->draft_out_tokens, out_tokens, 0, B * sizeof(int32_t));
            ggml_backend_tensor_get(r->draft_out_confidence, out_confidence, 0, B * sizeof(float));
            return m->dspark_block_size;
        },
        "[dsv4] DSpark draft failed: %s\n", "[dsv4] DSpark draft failed with an unknown execution exception\n");
}
