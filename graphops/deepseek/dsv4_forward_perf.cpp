/*
 * Reports how long each micro-batch took and where its graph ran, on standard error. The verbosity
 * is an atomic integer filled from VX_DSV4_PERF on first use and replaced when a reread is asked
 * for. The printer takes the level as an argument, so one caller can read it once and use the same
 * value throughout.
 */
#include "deepseek/dsv4_forward_perf.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ggml-backend.h"

namespace vxg_dsv4 {

namespace {

// An unset variable gives 0, and so does text that atoi cannot read as a number.
int read_level() {
    const char* v = std::getenv("VX_DSV4_PERF");
    return v ? std::atoi(v) : 0;
}

std::atomic<int>& level_store() {
    static std::atomic<int> level{read_level()};
    return level;
}

}  // namespace

// Relaxed order is enough because no other data is published through this number.
int dsv4_perf_level() { return level_store().load(std::memory_order_relaxed); }

void dsv4_reread_perf_level() { level_store().store(read_level()); }

void dsv4_print_ubatch_perf(const graph_build_result& r, int64_t nt, int64_t p0, const ubatch_timing& t, bool reused,
                            int level) {
    if (level <= 1) return;
    const int nodes = ggml_graph_n_nodes(r.graph);
    std::fprintf(stderr,
                 "[dsv4] ubatch nt=%lld p0=%lld: build %.2fms alloc %.2fms inputs %.2fms compute %.2fms (nodes %d, "
                 "splits %d%s)\n",
                 (long long)nt, (long long)p0, t.build_ms, t.alloc_ms, t.inputs_ms, t.compute_ms, nodes,
                 ggml_backend_sched_get_n_splits(r.sched), reused ? ", reused" : "");
    if (level <= 2) return;
    ggml_backend_t previous = nullptr;
    for (int i = 0; i < nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(r.graph, i);
        ggml_backend_t b = ggml_backend_sched_get_tensor_backend(r.sched, node);
        // The index test makes node 0 print even when its backend is null, which would otherwise
        // equal the initial previous.
        if (i > 0 && b == previous) continue;
        previous = b;
        std::fprintf(stderr, "[dsv4]   node %5d %-16s op=%-14s -> %s\n", i, node->name, ggml_op_name(node->op),
                     b ? ggml_backend_name(b) : "?");
    }
}

}  // namespace vxg_dsv4
