#pragma once
// The model's cache of built graphs: a most-recently-used list found again by a 64-bit
// key over everything that changes a graph's shape, bounded by a count and trimmed when
// a device runs short of memory before a new graph is built.

#include <cstdint>
#include <functional>

#include "deepseek/dsv4_comp_plan.h"
#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

// Fills a fresh record's context and graph for nt tokens from p0 of the active slot;
// throws on failure. The model graph's builder is installed from the start; without
// one, builds fail.
using graph_build_fn = std::function<void(dsv4_model& m, ggml_context* ctx, ggml_cgraph* graph, graph_build_result& r,
                                          int64_t nt, int64_t p0)>;
// Returns the builder it replaces.
graph_build_fn dsv4_set_graph_builder(graph_build_fn fn);

// The three compression plans of a micro-batch, in the order csa, hca, lid.
struct micro_batch_plans {
    comp_plan csa, hca, lid;
};
micro_batch_plans dsv4_micro_batch_plans(const dsv4_model& m, int64_t nt, int64_t p0);

// The five shape counts of a plan, folded.
uint64_t dsv4_plan_hash(const comp_plan& p);
uint64_t dsv4_graph_key(const dsv4_model& m, int64_t nt, int64_t p0, bool async, bool all_logits, int n_image_rows,
                        const micro_batch_plans& plans);

// The cached graph for this micro-batch, built on a miss; null when building fails.
// *reused tells whether it came from the cache.
graph_build_result* dsv4_acquire_graph(dsv4_model& m, int64_t nt, int64_t p0, bool async, bool* reused, bool all_logits,
                                       int n_image_rows);
// Evicts least recently used graphs (never the last) while a device is short of memory.
void dsv4_trim_graph_cache(dsv4_model& m);
// Destroys every cached graph owned by the slot or having it among its batch members.
void dsv4_drop_slot_graphs(dsv4_model& m, int slot);

// Allocates the graph on the scheduler, keeping the backend pins already set and the
// nodes' own sources across the scheduler's reserve step.
bool vxg_scheduler_alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph);

// Whether the backend is one of the model's scheduler backends.
bool dsv4_sched_has_backend(const dsv4_model& m, ggml_backend_t backend);

// The graph-count limit from its setting's text: values of 1 or more, else 12.
int32_t dsv4_graph_cache_limit(const char* text);

// The trim headroom and diagnostic switches are read once per process; tests read them
// again after changing the environment.
void dsv4_reread_graph_cache_settings();

}  // namespace vxg_dsv4
