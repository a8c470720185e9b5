#pragma once
// Diagnostics of newly built DeepSeek graphs: the process-wide node dump, the graph
// statistics of the performance switch and the V4.1 tensor trace.

#include <cstdint>

#include "deepseek/dsv4_model.h"
#include "deepseek/graph_build_result.h"

namespace vxg_dsv4 {

// Settings read once per process.
struct graph_cache_settings {
    uint64_t trim_headroom = uint64_t(1) << 30;
    int perf = 0;
};
const graph_cache_settings& dsv4_graph_cache_settings();

// Runs after a successful build: installs the node dump or trace callback and prints
// the statistics the performance level asks for.
void dsv4_graph_diagnostics(const dsv4_model& m, graph_build_result& r, int64_t nt, int64_t p0);

// Scheduler evaluation callback of the node dump; user data is the scheduler.
bool dsv4_node_dump_cb(ggml_tensor* t, bool ask, void* user_data);

}  // namespace vxg_dsv4
