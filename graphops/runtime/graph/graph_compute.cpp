/*
 * Runs a graph in one call or, when profiling is on, one node at a time with a timing for each.
 * The tag filter is applied first, then the backend id is logged, then null arguments are refused.
 * Settings sit in function-local statics, so a change to the environment after their first use has
 * no effect.
 */
#include "runtime/graph/graph_compute.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-impl.h"
#include "runtime/core/backend_id_log.h"
#include "runtime/graph/compute.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/node_profile.h"
#include "runtime/core/phase_timer.h"

namespace vxg {

namespace {
const std::string& profile_tag_filter() {
    static const std::string filter = env_value("VX_GGML_NODE_PROFILE_TAG").value_or("");
    return filter;
}

int64_t profile_report_every() {
    static const int64_t every = [] {
        // Unset, zero and negative values all give 64.
        auto v = env_int("VX_GGML_NODE_PROFILE_EVERY");
        return v && *v > 0 ? *v : int64_t{64};
    }();
    return every;
}

ggml_status compute_node_by_node(ggml_backend_t backend, ggml_cgraph* graph, const char* tag) {
    const int n = ggml_graph_n_nodes(graph);
    std::vector<double> node_us(static_cast<size_t>(n), 0.0);
    synchronize_checked(backend);
    const double t0 = PhaseTimer::now();
    for (int i = 0; i < n; ++i) {
        // The view covers the half-open range [i, i + 1), which is one node.
        ggml_cgraph one = ggml_graph_view(graph, i, i + 1);
        const double start = PhaseTimer::now();
        const ggml_status status = graph_compute_checked(backend, &one);
        if (status != GGML_STATUS_SUCCESS) return status;
        // Waits for the node to finish, or the time would cover little more than its submission on
        // an asynchronous backend.
        synchronize_checked(backend);
        node_us[static_cast<size_t>(i)] = (PhaseTimer::now() - start) * 1000.0;
    }
    const double elapsed_us = (PhaseTimer::now() - t0) * 1000.0;
    // Reached only when each node succeeded, so a failed graph adds nothing to the statistics.
    node_profile_state().record(graph, node_us, elapsed_us, tag, profile_report_every(), stderr);
    return GGML_STATUS_SUCCESS;
}
}  // namespace

bool graph_node_profile_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("VX_GGML_NODE_PROFILE");
        return v && v[0] != '0';
    }();
    return on;
}

ggml_status graph_compute_profiled(ggml_backend_t backend, ggml_cgraph* graph, const char* tag) {
    const bool profiling = graph_node_profile_enabled();
    const std::string& filter = profile_tag_filter();
    // A null tag matches no filter. Returning here also keeps the graph out of the backend id log.
    if (profiling && !filter.empty() && (!tag || !std::strstr(tag, filter.c_str())))
        return backend && graph ? graph_compute_checked(backend, graph) : GGML_STATUS_FAILED;
    log_backend_id(backend, tag, graph);
    if (!backend || !graph) return GGML_STATUS_FAILED;
    if (!profiling) return graph_compute_checked(backend, graph);
    return compute_node_by_node(backend, graph, tag);
}

}  // namespace vxg
