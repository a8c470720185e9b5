/*
 * Runs and synchronises ggml backends between two reads of a global error counter, so that errors
 * ggml only logs end up in g_backend_compute_failed, which is set but not cleared here.
 */
#include "runtime/graph/compute.h"

#include "runtime/graph/held_graph_resources.h"
#include "runtime/graph/norm_guard.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

ErrorCountCheck::ErrorCountCheck() : start_(g_ggml_error_count.load()) {}

ErrorCountCheck::~ErrorCountCheck() {
    if (errors_logged()) g_backend_compute_failed.store(true);
}

bool ErrorCountCheck::errors_logged() const { return g_ggml_error_count.load() != start_; }

ggml_status graph_compute_checked(ggml_backend_t backend, ggml_cgraph* graph) {
    if (!graph_norm_epsilons_valid(graph)) return GGML_STATUS_FAILED;
    ErrorCountCheck check;
    return ggml_backend_graph_compute(backend, graph);
}

void synchronize_checked(ggml_backend_t backend) {
    if (!backend) return;
    {
        // The inner block ends the check, and so sets the failure flag, before held resources are
        // released.
        ErrorCountCheck check;
        ggml_backend_synchronize(backend);
    }
    // Downloads left in flight have landed, so the graphs they read may go.
    release_held_resources(backend);
}

}  // namespace vxg
