/*
 * Computes a graph in order while handing its 2D convolutions to a separate convolution service on
 * Metal. The runner cuts the node list at each convolution, lets ggml compute the stretches
 * between, and for a convolution copies kernel and input to the host, calls the service and writes
 * the result back into the node. A convolution that does not qualify, or that the service refuses,
 * is computed by ggml as a one-node range. Ranges must run in node order, since later nodes read
 * earlier results.
 */
#include "runtime/conv/fast_conv_runner.h"

#include <climits>
#include <cstdio>
#include <vector>

#include "ggml-impl.h"
#include "graphops/mps_conv.h"
#include "platform/metal_backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/core/phase_timer.h"

namespace vxg {

namespace {

bool fits_int(const ggml_tensor* t) {
    for (int d = 0; d < 4; ++d)
        if (t->ne[d] > INT_MAX) return false;
    return true;
}

// A view may carry no buffer of its own, in which case the tensor it views must have one.
bool has_storage(const ggml_tensor* t) { return t->data != nullptr && (t->buffer || (t->view_src && t->view_src->buffer)); }

bool eligible(ggml_backend_t backend, const ggml_tensor* node) {
    const ggml_tensor* kernel = node->src[0];
    const ggml_tensor* input = node->src[1];
    if (!kernel || !input) return false;
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return false;
    if (input->type != GGML_TYPE_F32 || node->type != GGML_TYPE_F32) return false;
    if (!ggml_is_contiguous(kernel) || !ggml_is_contiguous(input) || !ggml_is_contiguous(node)) return false;
    const int32_t* p = node->op_params;  // s0, s1, p0, p1, d0, d1
    // The service receives one stride and one padding and no dilation, so both axes must agree and
    // dilation must be 1.
    if (p[0] != p[1] || p[2] != p[3] || p[4] != 1 || p[5] != 1) return false;
    // Kernel depth must equal the input channels, which rules out grouped kernels; output channels
    // and batch size must match the node.
    if (kernel->ne[2] != input->ne[2] || node->ne[2] != kernel->ne[3] || node->ne[3] != input->ne[3]) return false;
    // The service takes int extents, and the host copies need the tensors' storage.
    if (!fits_int(kernel) || !fits_int(input) || !fits_int(node)) return false;
    if (!has_storage(kernel) || !has_storage(input) || !has_storage(node)) return false;
    return platform::backend_is_metal(backend);
}

bool convolve_on_service(ggml_tensor* node) {
    const ggml_tensor* kernel = node->src[0];
    const ggml_tensor* input = node->src[1];
    // Raw bytes, because the kernel may be F16 or F32; the flag passed to the service tells which.
    // The flat copies rely on the contiguity checked by eligible.
    std::vector<uint8_t> kernel_bytes(ggml_nbytes(kernel));
    std::vector<float> input_values(static_cast<size_t>(ggml_nelements(input)));
    std::vector<float> output(static_cast<size_t>(ggml_nelements(node)));
    ggml_backend_tensor_get(kernel, kernel_bytes.data(), 0, kernel_bytes.size());
    ggml_backend_tensor_get(input, input_values.data(), 0, input_values.size() * sizeof(float));
    const int32_t* p = node->op_params;
    const bool ok = vxg_mps_conv2d(kernel_bytes.data(), kernel->type == GGML_TYPE_F16 ? 1 : 0, int(kernel->ne[0]),
                                   int(kernel->ne[1]), int(kernel->ne[2]), int(kernel->ne[3]), input_values.data(),
                                   int(input->ne[0]), int(input->ne[1]), int(input->ne[3]), p[0], p[2],
                                   output.data(), int(node->ne[0]), int(node->ne[1]));
    // The node is written only on success, so after a refusal the caller can still compute it with
    // ggml.
    if (ok) ggml_backend_tensor_set(node, output.data(), 0, output.size() * sizeof(float));
    return ok;
}

// An empty or zero total gives 0 rather than a division by zero.
double percent(double part, double total) { return total > 0.0 ? part * 100.0 / total : 0.0; }

// Figures for the profile line. conv_ms also includes convolutions that ggml computed, and
// fallbacks counts those.
struct FastConvStats {
    bool profiling = false;
    int convolutions = 0;
    int fallbacks = 0;
    double conv_ms = 0.0;
    double rest_ms = 0.0;
};

// Computes the view [begin, end); with profiling its time goes to *bucket.
ggml_status compute_range(ggml_backend_t backend, ggml_cgraph* graph, int begin, int end, bool profiling,
                          double* bucket) {
    const double t = PhaseTimer::now();
    ggml_cgraph view = ggml_graph_view(graph, begin, end);
    const ggml_status status = graph_compute_checked(backend, &view);
    if (status != GGML_STATUS_SUCCESS) return status;
    if (profiling) {
        // Waits so that the measured time covers the device's work and not just its submission.
        // Without profiling this wait is left out.
        synchronize_checked(backend);
        *bucket += PhaseTimer::now() - t;
    }
    return status;
}

}  // namespace

bool fast_conv_enabled(bool) {
    ggml_backend_t backend = active_backend();
    if (!backend || !platform::backend_is_metal(backend)) return false;
    // Evaluated once, at the first call that finds a Metal backend; later changes to the
    // environment variable have no effect.
    static const bool enabled = env_switch_default_on("VX_VAE_MPS_CONV") && vxg_mps_conv2d_available();
    return enabled;
}

ggml_status graph_compute_fast_conv(ggml_cgraph* graph, const char* tag) {
    ggml_backend_t backend = active_backend();
    if (!backend || !graph) return GGML_STATUS_FAILED;
    const int n = ggml_graph_n_nodes(graph);
    FastConvStats stats;
    stats.profiling = graph_node_profile_enabled();
    const double t0 = PhaseTimer::now();
    // First node not yet computed. With 10 nodes and convolutions at 3 and 7, the ranges are
    // [0,3), 3, [4,7), 7 and [8,10).
    int start = 0;
    for (int i = 0; i < n; ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        if (node->op != GGML_OP_CONV_2D) continue;
        // False for back-to-back convolutions, which leave nothing to compute between them.
        if (start < i) {
            const ggml_status s = compute_range(backend, graph, start, i, stats.profiling, &stats.rest_ms);
            if (s != GGML_STATUS_SUCCESS) return s;
        }
        // The host reads the convolution's inputs.
        synchronize_checked(backend);
        // Taken after the wait, so unfinished work of earlier nodes is not charged to the
        // convolution.
        const double t = PhaseTimer::now();
        if (eligible(backend, node) && convolve_on_service(node)) {
            ++stats.convolutions;
            if (stats.profiling) stats.conv_ms += PhaseTimer::now() - t;
        } else {
            const ggml_status s = compute_range(backend, graph, i, i + 1, stats.profiling, &stats.conv_ms);
            if (s != GGML_STATUS_SUCCESS) return s;
            if (stats.profiling) {
                ++stats.convolutions;
                ++stats.fallbacks;
            }
        }
        start = i + 1;
    }
    // The nodes after the last convolution, or the whole graph if it has none. Unless profiling is
    // on, this function does not wait for them, so a caller must synchronise before reading
    // results.
    if (start < n) {
        const ggml_status s = compute_range(backend, graph, start, n, stats.profiling, &stats.rest_ms);
        if (s != GGML_STATUS_SUCCESS) return s;
    }
    if (stats.profiling) {
        const double total = PhaseTimer::now() - t0;
        std::printf(
            "[fast-conv] %s: %d nodes, %d convolutions (%d fell back to ggml) | vendor conv %.0f ms (%.1f%%) | rest "
            "of graph %.0f ms (%.1f%%) | total %.0f ms\n",
            tag ? tag : "graph", n, stats.convolutions, stats.fallbacks, stats.conv_ms,
            percent(stats.conv_ms, total), stats.rest_ms, percent(stats.rest_ms, total), total);
        std::fflush(stdout);
    }
    return GGML_STATUS_SUCCESS;
}

}  // namespace vxg
