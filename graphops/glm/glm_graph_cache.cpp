/*
 * Finds the cached graph whose shape fits a ubatch, or builds and allocates one and puts it at the
 * front of the model's list. A miss first tries one graph per tensor-parallel rank when the model
 * is set for that form, then falls back to a single graph under the backend scheduler. When
 * allocation fails, either form drops its record, frees a reclaimable slot and builds again until
 * it fits or no slot can go. Callers get raw pointers into records the list owns, so eviction,
 * dropping a slot's graphs or the fallback can end a pointer handed out earlier.
 */
#include "glm/glm_graph_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "glm/glm_graph_builder.h"
#include "glm/glm_slot.h"

namespace vxg_glm {
namespace {

using record_ptr = std::unique_ptr<graph_build_result>;

// 1 and 256 give 256, 257 gives 512 and 0 stays 0. The coarse step lets a growing sequence keep
// one graph over many decodes.
int64_t round_up_256(int64_t v) { return (v + 255) / 256 * 256; }

// The past length itself is not compared: a hit may come from another position that rounds to the
// same row counts and the same sparse choice. Whatever else changes the nodes has to be a field
// here, in copy_key and in the key acquire_graph fills, or a graph of the wrong shape would be
// reused.
bool same_key(const graph_build_result& a, const graph_build_result& b) {
    return a.n_tokens == b.n_tokens && a.n_kv == b.n_kv && a.n_outputs == b.n_outputs &&
           a.want_logits == b.want_logits && a.sparse == b.sparse && a.slot_id == b.slot_id &&
           a.want_hidden == b.want_hidden && a.mtp == b.mtp && a.n_embd_rows == b.n_embd_rows &&
           a.row_n_kv == b.row_n_kv;
}

void copy_key(graph_build_result& to, const graph_build_result& from) {
    to.n_tokens = from.n_tokens;
    to.n_kv = from.n_kv;
    to.row_n_kv = from.row_n_kv;
    to.n_outputs = from.n_outputs;
    to.want_logits = from.want_logits;
    to.sparse = from.sparse;
    to.slot_id = from.slot_id;
    to.want_hidden = from.want_hidden;
    to.mtp = from.mtp;
    to.n_embd_rows = from.n_embd_rows;
}

record_ptr keyed_record(const graph_build_result& key) {
    auto r = std::make_unique<graph_build_result>();
    copy_key(*r, key);
    r->rank = -1;
    r->rank_local = false;
    return r;
}

// The graph forms this engine builds so far.
bool buildable(const glm_model& model, int mtp) { return mtp == 0 || (mtp == 1 && model.has_mtp); }

enum class rank_outcome { ok, failed, alloc_failed };

// For rank 0, r and key are the same object, so copy_key assigns the fields to themselves and
// later writes to r show in key as well. Clearing want_hidden is harmless there, because
// acquire_graph takes this path only when it is already false.
rank_outcome build_rank(glm_model& model, glm_slot& slot, graph_build_result& r, const graph_build_result& key,
                        int rank, int64_t n_past) {
    copy_key(r, key);
    // Ranks above 0 build without logits. Rank 0 keeps the requested value, which same_key needs
    // to find the record again.
    r.want_logits = rank == 0 && key.want_logits;
    r.want_hidden = false;
    r.rank_local = true;
    r.rank = rank;
    r.plan.reset();
    if (!new_graph_context(r, graph_node_budget(model, key.n_tokens, 0, true))) return rank_outcome::failed;
    graph_builder b(model, r, slot, key.n_tokens, n_past, key.n_kv, key.sparse);
    b.build();
    r.plan.graph = r.graph;
    r.plan.boundary = r.boundaries;  // each cut's tensor is the one its reduction sums
    if (!vxg::tp_plan_segments(r.plan, r.boundaries)) {
        std::fprintf(stderr, "[glm] failed to segment rank %d TP graph\n", rank);
        return rank_outcome::failed;
    }
    // Ranks wrap around the GPUs: with two GPUs, rank 3 runs on backend 1. Without a GPU they
    // share backend 0.
    ggml_backend_t backend = model.backends[model.n_gpu < 1 ? 0 : rank % model.n_gpu];
    for (int i = 0; i < ggml_graph_n_nodes(r.graph); ++i) {
        ggml_tensor* node = ggml_graph_node(r.graph, i);
        // This form has no scheduler to move an operation to another backend, so one unsupported
        // node rejects the whole graph before memory is spent on it.
        if (!ggml_backend_supports_op(backend, node)) {
            std::fprintf(stderr, "[glm] rank %d backend cannot execute TP graph node %s (%s)\n", rank, node->name,
                         ggml_op_name(node->op));
            return rank_outcome::failed;
        }
    }
    r.gallocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (r.gallocr != nullptr && ggml_gallocr_alloc_graph(r.gallocr, r.graph)) return rank_outcome::ok;
    std::fprintf(stderr, "[glm] failed to allocate rank %d TP graph for nt=%lld n_kv=%lld\n", rank,
                 (long long)key.n_tokens, (long long)key.n_kv);
    // Only a graph that did not fit is worth retrying after a slot is freed; a missing allocator
    // ends the attempt.
    return r.gallocr != nullptr ? rank_outcome::alloc_failed : rank_outcome::failed;
}

// Rank-local graphs for every rank into r; true when all exist with equal segment counts.
bool build_segmented(glm_model& model, glm_slot& slot, record_ptr& r, int64_t n_past) {
    for (;;) {
        rank_outcome last = build_rank(model, slot, *r, *r, 0, n_past);
        for (int k = 1; last == rank_outcome::ok && k < model.n_rank; ++k) {
            auto rk = keyed_record(*r);
            last = build_rank(model, slot, *rk, *r, k, n_past);
            if (last == rank_outcome::ok) r->rank_graphs.push_back(std::move(rk));
        }
        if (last == rank_outcome::ok) {
            bool equal = true;
            // A mismatch leaves last at ok, so the check below returns false without a retry and
            // the caller falls back.
            for (const record_ptr& g : r->rank_graphs) equal &= g->plan.ends.size() == r->plan.ends.size();
            if (equal) return true;
        }
        if (last != rank_outcome::alloc_failed) return false;
        // The new record copies the key first, then the old one is destroyed with the rank graphs
        // built so far, so their memory is back before a slot is given up.
        r = keyed_record(*r);
        const int keep = slot.id;
        if (!glm_reclaim_for_graph(model, &keep, 1)) return false;
    }
}

// The switch lasts: with tp_segmented off, later acquisitions go straight to the combined form.
// Clearing the list invalidates the graphs handed out before.
void give_up_segmented(glm_model& model) {
    std::fprintf(stderr, "[glm] segmented TP graph is unavailable; switching to combined scheduler fallback\n");
    model.tp_segmented = false;
    model.tp_comm.reset();
    model.graph_cache.clear();
}

// The record's graph of the combined scheduler form; false when it cannot be made.
bool build_combined(glm_model& model, glm_slot& slot, graph_build_result& r, int64_t n_past, int64_t nodes) {
    if (!new_graph_context(r, nodes)) return false;
    r.sched = ggml_backend_sched_new(model.sched_backends, model.sched_bufts, model.n_sched_backends, size_t(nodes),
                                     false, model.op_offload);
    if (r.sched == nullptr) return false;
    graph_builder b(model, r, slot, r.n_tokens, n_past, r.n_kv, r.sparse);
    b.build();
    return true;
}

}  // namespace

bool new_graph_context(graph_build_result& r, int64_t nodes) {
    const size_t bytes = ggml_graph_overhead_custom(size_t(nodes), false) + size_t(nodes) * ggml_tensor_overhead();
    // The last argument turns off data allocation, so the context holds just graph and tensor
    // headers. Tensor data comes later from the rank's allocator or the scheduler.
    r.ctx = ggml_init({bytes, nullptr, true});
    if (r.ctx == nullptr) return false;
    r.graph = ggml_new_graph_custom(r.ctx, size_t(nodes), false);
    return r.graph != nullptr;
}

void insert_graph(glm_model& model, record_ptr r) {
    model.graph_cache.push_front(std::move(r));
    // At least one record is kept even for a capacity of 0, so the graph just inserted survives
    // and the pointer acquire_graph returns stays valid.
    const size_t cap = size_t(std::max(model.graph_cache_cap, 1));
    while (model.graph_cache.size() > cap) model.graph_cache.pop_back();
}

// Allocators and scheduler go before the context, which holds the tensor headers they worked on.
graph_build_result::~graph_build_result() {
    while (!rank_graphs.empty()) rank_graphs.pop_back();
    if (gallocr != nullptr) ggml_gallocr_free(gallocr);
    if (sched != nullptr) ggml_backend_sched_free(sched);
    if (ctx != nullptr) ggml_free(ctx);
}

int64_t nodes_per_layer(int64_t fallback) {
    if (const char* v = std::getenv("VX_GLM_NODES_PER_LAYER")) {
        // Text that is not a number parses as 0 and falls through to the fallback. The variable is
        // read on each call, so a change applies to the next build.
        const long long n = std::atoll(v);
        if (n > 0) return n;
    }
    return fallback;
}

// The combined graph holds the nodes of all ranks, a rank-local one just its own. Three layers on
// two ranks reserve 3 * 256 * 2 + 1024 = 2560 nodes combined and 3 * 256 + 1024 = 1792 per rank.
// Four tokens on glm5next raise the layer share to 1024, as products are taken per token there.
int64_t graph_node_budget(const glm_model& model, int64_t n_tokens, int mtp, bool rank_local) {
    const int64_t per_layer =
        nodes_per_layer(model.hparams.is_glm5next && n_tokens >= 2 && n_tokens <= 8 ? 256 * n_tokens : 256);
    const int64_t trunk = model.hparams.n_layer;
    if (rank_local) return trunk * per_layer + 1024;
    const int64_t layers = mtp != 0 ? 1 : trunk;
    return layers * per_layer * std::max(model.n_rank, 1) + 1024;
}

graph_build_result* acquire_graph(glm_model& model, glm_slot& slot, int64_t n_tokens, int64_t n_past,
                                  int64_t n_outputs, bool want_logits, bool* reused, bool want_hidden, int mtp,
                                  int64_t n_embd_rows) {
    const glm_hparams& hp = model.hparams;
    graph_build_result key;
    key.n_tokens = n_tokens;
    key.n_kv = std::min<int64_t>(round_up_256(n_past + n_tokens), model.n_ctx);
    if (hp.is_glm5next && n_tokens >= 2 && n_tokens <= 8) {
        for (int64_t i = 0; i < n_tokens; ++i) {
            // With n_past 254, three tokens and a large enough context, the rows get 256, 256 and
            // 512; with n_past 255 they get 256, 512 and 512. n_kv is 512 in both cases, so these
            // counts are what keeps the two graphs apart.
            key.row_n_kv.push_back(std::min<int64_t>(round_up_256(n_past + i + 1), model.n_ctx));
        }
    }
    key.n_outputs = n_outputs;
    key.want_logits = want_logits;
    // With a top-k of 4 and no pooling, 4 total tokens stay dense and the fifth turns sparse. A
    // pool of 3 moves the limit by 2, so 7 is the first sparse length.
    key.sparse = mtp == 0 && n_past + n_tokens > int64_t(hp.indexer_top_k) + std::max(hp.indexer_kpool - 1, 0);
    key.slot_id = slot.id;
    key.want_hidden = want_hidden;
    key.mtp = mtp;
    key.n_embd_rows = n_embd_rows;

    for (auto it = model.graph_cache.begin(); it != model.graph_cache.end(); ++it) {
        if (!same_key(**it, key)) continue;
        // Splicing relinks the list node without moving the record, so pointers to it stay valid
        // while it becomes the last to be evicted.
        model.graph_cache.splice(model.graph_cache.begin(), model.graph_cache, it);
        if (reused != nullptr) *reused = true;
        return model.graph_cache.front().get();
    }
    if (reused != nullptr) *reused = false;
    if (!buildable(model, mtp)) return nullptr;

    record_ptr r = keyed_record(key);
    if (!want_hidden && model.tp_segmented && mtp == 0) {
        if (build_segmented(model, slot, r, n_past)) {
            graph_build_result* out = r.get();
            insert_graph(model, std::move(r));
            return out;
        }
        give_up_segmented(model);
        r = keyed_record(key);
    }
    const int64_t nodes = graph_node_budget(model, n_tokens, mtp, false);
    for (;;) {
        if (r == nullptr) r = keyed_record(key);
        if (!build_combined(model, slot, *r, n_past, nodes)) return nullptr;
        if (ggml_backend_sched_alloc_graph(r->sched, r->graph)) {
            graph_build_result* out = r.get();
            insert_graph(model, std::move(r));
            return out;
        }
        // The failed graph is released before a slot is sacrificed; the key is kept apart, so the
        // next pass can start from a fresh record.
        r.reset();
        const int keep = slot.id;
        if (!glm_reclaim_for_graph(model, &keep, 1)) {
            std::fprintf(stderr, "[glm] failed to allocate a graph for nt=%lld n_kv=%lld\n", (long long)n_tokens,
                         (long long)key.n_kv);
            return nullptr;
        }
    }
}

// Frees at most one slot per call, so callers loop and give up no more sequences than the graph
// needs. A null protected_ids or a negative n protects just the active slot.
bool glm_reclaim_for_graph(glm_model& model, const int* protected_ids, int n) {
    auto& list = model.reclaimable_slots;
    const int active = model.active_slot != nullptr ? model.active_slot->id : -1;
    for (size_t i = 0; i < list.size();) {
        const int id = list[i];
        const bool kept = id == active || (protected_ids != nullptr && std::find(protected_ids, protected_ids + std::max(n, 0), id) !=
                                                                            protected_ids + std::max(n, 0));
        if (kept) {
            ++i;
            continue;
        }
        if (model.slots.find(id) == model.slots.end()) {
            // Erasing shifts the next id into position i, so the index must not advance.
            list.erase(list.begin() + std::ptrdiff_t(i));
            continue;
        }
        // The function returns right after this, so the index is not used again on a list that
        // freeing may have changed.
        slot_free(model, id);
        model.reclaimed_slots.push_back(id);
        std::fprintf(stderr, "[glm] freed retained sequence slot %d for a graph that did not fit\n", id);
        return true;
    }
    return false;
}

// A batched graph can touch several slots while slot_id names one, so its tokens are searched too.
// Rank graphs go with the record that owns them.
void drop_slot_graphs(glm_model& model, int slot_id) {
    model.graph_cache.remove_if([&](const record_ptr& g) {
        if (g->slot_id == slot_id) return true;
        return std::any_of(g->bd_tokens.begin(), g->bd_tokens.end(), [&](const bd_token& t) { return t.slot == slot_id; });
    });
}

uint64_t largest_cached_graph_bytes(const glm_model& model, int d) {
    uint64_t largest = 0;
    auto rank_bytes = [&](const graph_build_result& g) {
        if (g.gallocr == nullptr) return;
        // Must match the rank-to-backend mapping in build_rank, or bytes would be charged to the
        // wrong device.
        const int place = model.n_gpu < 1 ? 0 : std::max(g.rank, 0) % model.n_gpu;
        // The allocator was made with a single buffer type, so index 0 covers it.
        if (place == d) largest = std::max<uint64_t>(largest, ggml_gallocr_get_buffer_size(g.gallocr, 0));
    };
    for (const record_ptr& g : model.graph_cache) {
        if (g->sched != nullptr && d < model.n_backends && model.backends[d] != nullptr) {
            largest = std::max<uint64_t>(largest, ggml_backend_sched_get_buffer_size(g->sched, model.backends[d]));
        }
        rank_bytes(*g);
        for (const record_ptr& rg : g->rank_graphs) rank_bytes(*rg);
    }
    return largest;
}

}  // namespace vxg_glm
