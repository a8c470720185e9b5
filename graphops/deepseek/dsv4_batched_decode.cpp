// VXGgml_Dsv4ForwardBatchedDecode: every member advances by one token, or none does.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "deepseek/dsv4_batched.h"
#include "deepseek/dsv4_engram_stage.h"
#include "deepseek/dsv4_entry.h"
#include "deepseek/dsv4_graph_diag.h"
#include "deepseek/dsv4_slot.h"
#include "graphops/dsv4.h"

namespace vxg_dsv4 {

namespace {

constexpr int kMinMembers = 2, kMaxMembers = 16;

// -2 unless every member is a distinct, healthy slot at the position given for it with
// room for one more token; 0 otherwise.
int member_checks(dsv4_model& m, int n, const int32_t* slots, const int32_t* n_past, std::vector<dsv4_slot*>& out) {
    out.clear();
    for (int i = 0; i < n; ++i) {
        dsv4_slot* s = dsv4_find_slot(m, slots[i]);
        // A slot whose n_past has reached n_ctx is full and refused. The position must match
        // exactly, so a caller with a stale view of the slot gets -2 instead of writing at the
        // wrong place.
        if (!s || s->n_past != n_past[i] || int64_t(s->n_past) >= int64_t(m.n_ctx) || s->failed) return -2;
        for (int j = 0; j < i; ++j)
            if (slots[j] == slots[i]) return -2;
        out.push_back(s);
    }
    return 0;
}

// V4.1: hashes each member's token against its history (registering the member first,
// as the history grows) and stages the rows layer by layer, then member by member.
void stage_batched_engram(dsv4_model& m, graph_build_result& r, const int32_t* tokens,
                          const std::vector<dsv4_slot*>& members, dsv41_batched_write_guard& guard) {
    const size_t n = members.size();
    const size_t layers = m.engram.layers.size();
    // Ids per member and layer: one for every n-gram length from 2 to max_ngram, times the head
    // count. The guard keeps a max_ngram of 0 from going negative.
    const size_t per = size_t(m.engram.max_ngram > 0 ? m.engram.max_ngram - 1 : 0) * size_t(m.engram.head_count);
    std::vector<int32_t> ids(layers * n * per);
    for (size_t i = 0; i < n; ++i) {
        // If hashing throws at member i, members 0 to i are marked failed while the later ones,
        // whose histories were not touched, stay usable.
        guard.slots.push_back(members[i]);
        const std::vector<int32_t> own =
            m.engram.hash_tokens(tokens + i, 1, size_t(r.batch_slots[i].position), members[i]->engram_history);
        // Regroups from layer-major per member to layer, then member. With n = 3 and per = 4,
        // member 2 at layer 1 goes to (1 * 3 + 2) * 4 = 20 and comes from own[4]. Ids that own
        // does not supply stay 0.
        for (size_t l = 0; l < layers; ++l)
            for (size_t k = 0; k < per && l * per + k < own.size(); ++k) ids[(l * n + i) * per + k] = own[l * per + k];
    }
    dsv41_stage_engram(m, r, ids.data(), int64_t(n), nullptr, 0);
}

int batched_decode(dsv4_model& m, int n, const int32_t* tokens, const std::vector<dsv4_slot*>& members,
                   float* logits) {
    const int perf = dsv4_graph_cache_settings().perf;
    const auto start = std::chrono::steady_clock::now();
    std::vector<bd_slot_state> states;
    states.reserve(size_t(n));
    for (dsv4_slot* s : members) states.push_back(dsv4_batched_member(m, s->id, s->n_past));
    bool reused = false;
    graph_build_result* r = dsv4_acquire_batched_graph(m, std::move(states), &reused);
    // The guard does not exist yet, so a failed build returns -3 without marking any member
    // failed.
    if (!r) return -3;

    dsv41_batched_write_guard guard;
    dsv4_write_batched_inputs(m, *r, tokens);
    if (m.is_v41 && !m.engram.layers.empty()) stage_batched_engram(m, *r, tokens, members, guard);
    // Replaces whatever staging registered with the full list, V4 included, because the compute
    // below may write every member's caches.
    guard.slots = members;

    if (ggml_backend_sched_graph_compute(r->sched, r->graph) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "[dsv4] batched graph compute failed\n");
        return -3;
    }
    // Copies n consecutive rows of n_vocab floats, in the order the slots were listed.
    ggml_backend_tensor_get(r->logits, logits, 0, size_t(n) * size_t(m.n_vocab) * sizeof(float));
    guard.committed = true;
    if (perf >= 2) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "[dsv4] batched decode n=%d: %.2fms (nodes %d, splits %d%s)\n", n, ms,
                     ggml_graph_n_nodes(r->graph), ggml_backend_sched_get_n_splits(r->sched),
                     reused ? ", reused" : "");
    }
    // Advancing comes last, so a failed compute leaves every n_past at its old value.
    for (dsv4_slot* s : members) s->n_past += 1;
    return 0;
}

}  // namespace

}  // namespace vxg_dsv4

// Returns 0 on success, -1 for malformed arguments, -2 for a model or member that cannot take part
// and -3 when execution fails. The order of checks decides which code wins: a bad token gives -1
// even on a model without fused ops. The -1 and -2 exits leave slot state unchanged.
extern "C" int VXGgml_Dsv4ForwardBatchedDecode(void* model, int n, const int32_t* slots, const int32_t* tokens,
                                               const int32_t* n_past, float* logits) {
    using namespace vxg_dsv4;
    dsv4_model* m = static_cast<dsv4_model*>(model);
    if (!m || !slots || !tokens || !n_past || !logits || n < kMinMembers || n > kMaxMembers) return -1;
    if (m->slots.empty()) return -1;
    // Before anything else: an id outside the vocabulary must never reach a row lookup.
    for (int i = 0; i < n; ++i)
        if (tokens[i] < 0 || tokens[i] >= m->n_vocab) return -1;
    if (!m->fused_ops || m->has_dspark) return -2;
    std::vector<dsv4_slot*> members;
    if (member_checks(*m, n, slots, n_past, members) != 0) return -2;
    return dsv4_entry(
        -3, [&] { return batched_decode(*m, n, tokens, members, logits); }, "[dsv4] batched decode failed: %s\n",
        "[dsv4] batched decode failed with an unknown execution exception\n");
}
