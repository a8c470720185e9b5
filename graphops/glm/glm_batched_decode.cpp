// The batched-decode export: admission checks, the per-entry records, the cached or newly
// built batched graph, its inputs, the computation and the logits of every entry.
#include "glm/glm_batched_decode.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include "glm/glm_bd_log.h"
#include "glm/glm_forward.h"
#include "glm/glm_graph_builder.h"
#include "glm/glm_pool_inputs.h"
#include "glm/glm_slot.h"
#include "glm/glm_trace.h"
#include "graphops/glm.h"
#include "runtime/core/entry.h"

namespace vxg_glm {
namespace {

constexpr int kMaxBatch = 16;

// Entries must match in order, so slots 3, 5 do not match 5, 3. Positions are not compared because
// they are graph inputs; only the cache length and sparse choice derived from them shape the
// graph.
bool same_entries(const graph_build_result& g, const std::vector<bd_token>& e) {
    if (g.bd_tokens.size() != e.size() || g.n_tokens != int64_t(e.size())) return false;
    for (size_t i = 0; i < e.size(); ++i) {
        const bd_token& a = g.bd_tokens[i];
        if (a.slot != e[i].slot || a.n_kv != e[i].n_kv || a.sparse != e[i].sparse) return false;
    }
    return true;
}

// Decodes one token for each of 2 to 16 distinct slots in a single graph. Returns 1 on success and
// 0 for a refusal or failure alike. Row i of logits belongs to entry i and holds n_vocab floats.
int batched_decode(glm_model& m, int n, const int* slots, const int* tokens, const int* positions, float* logits) {
    if (n > kMaxBatch || n < 2 || slots == nullptr || tokens == nullptr || positions == nullptr || logits == nullptr) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        // Every slot is looked up here first, so the later at() calls, some of them outside the
        // try block, cannot throw.
        const auto it = m.slots.find(slots[i]);
        if (it == m.slots.end() || it->second->unusable) return 0;
    }
    if (m.n_rank > 1) return 0;
    if (bd_debug()) {
        std::fprintf(stderr, "[glm-bd] enter n=%d", n);
        for (int i = 0; i < n; ++i) std::fprintf(stderr, " (slot %d tok %d pos %d)", slots[i], tokens[i], positions[i]);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    for (int i = 0; i < n; ++i) {
        // An entry must continue its slot exactly: with n_past at 40, only position 40 is
        // accepted.
        if (int64_t(positions[i]) != m.slots.at(slots[i])->n_past) return 0;
        // Searches the earlier entries only. A repeated slot would pass the position check twice
        // and have two tokens claim the same position.
        if (std::find(slots, slots + i, slots[i]) != slots + i) return 0;
    }
    // A bad id would abort in get_rows; it is refused before any graph work.
    if (!tokens_in_vocab(m, tokens, n)) return 0;
    bd_log("checks passed\n");

    try {
        std::vector<bd_token> entries(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            bd_token& e = entries[size_t(i)];
            e.slot = slots[i];
            e.position = positions[i];
            // Valid positions run from 0 to n_ctx - 1; past that, the capped length from bd_n_kv
            // would no longer cover the token.
            if (e.position >= m.n_ctx) {
                bd_log("no graph\n");
                return 0;
            }
            e.n_kv = bd_n_kv(e.position, m.n_ctx);
            e.sparse = bd_sparse(m.hparams, e.position);
        }
        graph_build_result* g = find_batched_graph(m, entries);
        if (g != nullptr) {
            bd_log("graph %s\n", "reused");
        } else {
            g = build_batched_graph(m, entries, slots, n);
            if (g == nullptr) return 0;
            bd_log("graph %s\n", "built");
        }
        const int64_t n_vocab = m.hparams.n_vocab;
        // The copy loop reads n * n_vocab floats, so a smaller tensor is refused before computing.
        if (g->logits == nullptr || ggml_nelements(g->logits) < int64_t(n) * n_vocab) return 0;
        if (!set_batched_inputs(m, *g, tokens)) return 0;
        bd_log("inputs set\n");
        if (ggml_backend_sched_graph_compute_async(g->sched, g->graph) != GGML_STATUS_SUCCESS) return 0;
        // The asynchronous call can return before the backends finish, so the logits may be read
        // only after this wait.
        ggml_backend_sched_synchronize(g->sched);
        bd_log("computed\n");
        print_traces(*g);
        for (int i = 0; i < n; ++i) {
            // The destination advances in floats but the tensor offset is in bytes, hence the
            // sizeof in one and not the other. The slot's n_past moves on only here, after a
            // successful compute, so earlier refusals leave it unchanged.
            ggml_backend_tensor_get(g->logits, logits + size_t(i) * size_t(n_vocab), size_t(i) * size_t(n_vocab) * sizeof(float),
                                    size_t(n_vocab) * sizeof(float));
            m.slots.at(slots[i])->n_past = int64_t(positions[i]) + 1;
        }
        bd_log("done\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[glm] batched decode failed: %s\n", e.what());
        return 0;
    }
}

}  // namespace

// Rounds position + 1 up to a multiple of 256, capped at n_ctx: positions 0 to 255 give 256, and
// 256 gives 512 if n_ctx allows. The coarse steps let one cached graph serve many successive
// tokens.
int64_t bd_n_kv(int64_t position, int64_t n_ctx) { return std::min<int64_t>((position + 1 + 255) / 256 * 256, n_ctx); }

bool bd_sparse(const glm_hparams& hp, int64_t position) {
    // With a top_k of 2048 and a kpool of 4, this turns true at position 2051. The max keeps a
    // kpool of 0 from lowering the threshold.
    return position >= int64_t(hp.indexer_top_k) + std::max(hp.indexer_kpool - 1, 0);
}

graph_build_result* find_batched_graph(glm_model& model, const std::vector<bd_token>& entries) {
    for (auto it = model.graph_cache.begin(); it != model.graph_cache.end(); ++it) {
        if (!same_entries(**it, entries)) continue;
        // Moves the hit to the front without copying it, so the list runs from most to least
        // recently used. The loop's iterator is not advanced afterwards, because the function
        // returns.
        model.graph_cache.splice(model.graph_cache.begin(), model.graph_cache, it);
        graph_build_result* g = model.graph_cache.front().get();
        // set_batched_inputs takes positions from the graph and not from the caller, so a reused
        // graph must be given the new ones here or it would run with those of its last use.
        for (size_t i = 0; i < entries.size(); ++i) g->bd_tokens[i].position = entries[i].position;
        return g;
    }
    return nullptr;
}

// Builds a graph and keeps retrying while glm_reclaim_for_graph reports success. The protected ids
// are the batch's own slots, whose caches this graph is about to use. On success insert_graph
// takes ownership and the caller gets a plain pointer; null means no graph could be made.
graph_build_result* build_batched_graph(glm_model& model, const std::vector<bd_token>& entries,
                                        const int* protected_ids, int n) {
    // The node budget grows with entries times layers, as each entry has its own cache length,
    // masks and cache rows.
    const int64_t nodes = nodes_per_layer(256) * int64_t(entries.size()) * model.hparams.n_layer + 1024;
    for (;;) {
        auto r = std::make_unique<graph_build_result>();
        r->rank = -1;
        r->rank_local = false;
        r->n_tokens = r->n_outputs = int64_t(entries.size());
        r->want_logits = true;
        r->slot_id = -1;
        r->bd_tokens = entries;
        if (!new_graph_context(*r, nodes)) {
            bd_log("no graph\n");
            return nullptr;
        }
        r->sched = ggml_backend_sched_new(model.sched_backends, model.sched_bufts, model.n_sched_backends, size_t(nodes),
                                          false, model.op_offload);
        if (r->sched == nullptr) {
            bd_log("no graph\n");
            return nullptr;
        }
        graph_builder b(model, *r, *model.slots.at(entries[0].slot), r->n_tokens, 0, 0, false);
        if (model.hparams.is_glm5next) {
            b.build_batched_g5n();
        } else {
            b.build_batched();
        }
        if (ggml_backend_sched_alloc_graph(r->sched, r->graph)) {
            graph_build_result* out = r.get();
            insert_graph(model, std::move(r));
            return out;
        }
        // The failed attempt is dropped before reclaiming, and the next turn starts from a fresh
        // result, since the graph has to be described again for a new scheduler.
        r.reset();
        if (!glm_reclaim_for_graph(model, protected_ids, n)) {
            std::fprintf(stderr, "[glm] failed to allocate a batched graph for n=%d\n", int(entries.size()));
            bd_log("no graph\n");
            return nullptr;
        }
    }
}

bool set_batched_inputs(glm_model& model, graph_build_result& g, const int* tokens) {
    const std::vector<bd_token>& entries = g.bd_tokens;
    const size_t n = entries.size();
    std::vector<int32_t> toks(tokens, tokens + n), pos(n);
    for (size_t i = 0; i < n; ++i) pos[i] = int32_t(entries[i].position);
    forward_staging& s = model.staging;
    bool ok = true;
    // Place indices run from 0 to n_gpu inclusive, so two GPUs mean three places, capped at
    // kMaxPlaces. Once one upload fails, ok stays false and the remaining ones are skipped.
    for (int d = 0; d <= model.n_gpu && d < kMaxPlaces; ++d) {
        ok = ok && set_graph_input(g.inp_tokens[d], toks) && set_graph_input(g.inp_pos[d], pos);
    }
    // The staging buffers are shared by all entries, so one entry's values are set on every place
    // before the next entry is staged.
    for (size_t i = 0; i < n && ok; ++i) {
        const bd_token& e = entries[i];
        // One token's step inputs at its position give the entry's mask rows and its cache row.
        stage_step_inputs(s, &tokens[i], 1, e.position, e.n_kv, 1, model.flash_attn);
        if (model.hparams.is_glm5next) fill_pool_inputs(s.pool, model.hparams.indexer_kpool, e.n_kv, e.position, 1);
        for (int d = 0; d <= model.n_gpu && d < kMaxPlaces && ok; ++d) {
            ok = set_attention_inputs(s, model.flash_attn, e.kv_idx[d], e.kq_mask[d], e.lid_mask[d], e.pool_cells[d],
                                      e.pool_bias[d], e.trail_cells[d], e.trail_vals[d]);
        }
    }
    return ok;
}

}  // namespace vxg_glm

namespace {
constexpr vxg::EntryName kBatchedDecode{vxg::UnknownErrorForm::kInOperation, "VXGgml_GlmForwardBatchedDecode"};
}  // namespace

extern "C" int VXGgml_GlmForwardBatchedDecode(void* model, int n, const int* slots, const int* tokens,
                                              const int* positions, float* logits) {
    // Tested before the cast, since a reference must not be formed from a null pointer; the caller
    // sees the same 0 as for any other refusal.
    if (model == nullptr) return 0;
    vxg_glm::glm_model& m = *static_cast<vxg_glm::glm_model*>(model);
    return vxg::guarded_entry(kBatchedDecode, 0,
                              [&] { return vxg_glm::batched_decode(m, n, slots, tokens, positions, logits); });
}
