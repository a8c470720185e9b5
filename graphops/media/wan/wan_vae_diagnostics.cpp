/*
 * Finds where non-finite values first appear in a computed graph. Sliced computing runs the
 * caller's nodes in order through small temporary graphs, and after each synchronised slice the
 * scan looks for the first bad node and appends it, with its sources, to a file. The trace report
 * does a similar search over the whole graph after it has run. Both rely on the same two steps:
 * deciding whether a node's bytes are still its own, then downloading and counting them. The
 * backend must have finished the nodes before either reads them, and the scan state is shared by
 * the process under a mutex.
 */
#include "media/wan/wan_vae_diagnostics.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/core/env_settings.h"
#include "runtime/graph/compute.h"

namespace vxg::wan {

namespace {

// These ops compute nothing: they are leaves or other shapes of a source's bytes. readable() skips
// them as results and also as overwriters, since a view overlaps its source without changing it.
bool is_view_op(const ggml_tensor* t) {
    switch (t->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE: return true;
        default: return false;
    }
}

bool has_data(const ggml_tensor* t) { return t->buffer && t->data; }

// Compares half-open byte ranges, so neighbours such as [0,64) and [64,128) do not overlap.
bool overlaps(const ggml_tensor* a, const ggml_tensor* b) {
    const auto* a0 = static_cast<const uint8_t*>(a->data);
    const auto* b0 = static_cast<const uint8_t*>(b->data);
    return a0 < b0 + ggml_nbytes(b) && b0 < a0 + ggml_nbytes(a);
}

// Whether node i holds its own values when [i, end) has run: a computed F32 or F16
// tensor whose bytes no later node of the range has overwritten.
bool readable(ggml_cgraph* g, int i, int end) {
    const ggml_tensor* t = ggml_graph_node(g, i);
    if (!has_data(t) || is_view_op(t) || ggml_nelements(t) < 1) return false;
    // wan_count_nonfinite can read just these two types.
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) return false;
    // The graph allocator hands a node's memory to later nodes once its last reader has run, and
    // in-place ops write over their source. A node overwritten this way would be blamed for
    // another's values. The check compares node pairs, so its cost grows with the square of the
    // range.
    for (int j = i + 1; j < end; ++j) {
        const ggml_tensor* o = ggml_graph_node(g, j);
        if (has_data(o) && !is_view_op(o) && overlaps(t, o)) return false;
    }
    return true;
}

const char* buffer_name(const ggml_tensor* t) { return t->buffer ? ggml_backend_buffer_name(t->buffer) : "none"; }

// int64_t is plain long on some platforms, while %lld needs long long.
long long ll(int64_t v) { return static_cast<long long>(v); }

void print_scan_report(FILE* f, ggml_cgraph* g, int i, int lo, int hi, long long bad) {
    const ggml_tensor* t = ggml_graph_node(g, i);
    std::fprintf(f,
                 "[wan-vae-slice] FIRST corrupt node %d (slice [%d,%d)) %s '%s' %s ne=[%lld,%lld,%lld,%lld] "
                 "nb=[%zu,%zu,%zu,%zu] data=%p buf=%s nan=%lld/%lld\n",
                 i, lo, hi, ggml_op_name(t->op), t->name, ggml_type_name(t->type), ll(t->ne[0]), ll(t->ne[1]),
                 ll(t->ne[2]), ll(t->ne[3]), t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, buffer_name(t), bad,
                 ll(ggml_nelements(t)));
    for (int s = 0; s < 3; ++s) {
        const ggml_tensor* src = t->src[s];
        if (!src) continue;
        // For a view, view_src names the tensor that owns the memory, which tells where the bytes
        // came from; otherwise the source stands for itself.
        const ggml_tensor* base = src->view_src ? src->view_src : src;
        std::fprintf(f,
                     "[wan-vae-slice]   src%d %s '%s' %s ne=[%lld,%lld,%lld,%lld] nb=[%zu,%zu,%zu,%zu] data=%p "
                     "buf=%s (view of %s '%s')\n",
                     s, ggml_op_name(src->op), src->name, ggml_type_name(src->type), ll(src->ne[0]), ll(src->ne[1]),
                     ll(src->ne[2]), ll(src->ne[3]), src->nb[0], src->nb[1], src->nb[2], src->nb[3], src->data,
                     buffer_name(src), ggml_op_name(base->op), base->name);
    }
}

// The scan file, read once; emptied after the first report.
struct ScanState {
    // Guards path, which the first report clears while other threads may be scanning.
    std::mutex mutex;
    std::string path;
    ScanState() {
        if (auto v = env_value("VX_WAN_VAE_SLICE_SCAN")) path = *v;
    }
};

ScanState& scan_state() {
    // Built on the first call, so the variable is read when the first slice is scanned and later
    // changes go unnoticed.
    static ScanState s;
    return s;
}

// Needs a synchronised slice. Nodes overwritten within [lo, hi) are skipped, so smaller slices
// leave more nodes to check; with a slice of 1 no later node can hide one.
void scan_slice(ggml_cgraph* g, int lo, int hi) {
    ScanState& st = scan_state();
    // Held for the whole scan, so two threads cannot both write a first report.
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.path.empty()) return;
    for (int i = lo; i < hi; ++i) {
        if (!readable(g, i, hi)) continue;
        const long long bad = wan_count_nonfinite(ggml_graph_node(g, i));
        // Covers both 0, all finite, and -1, not readable.
        if (bad <= 0) continue;
        if (FILE* f = std::fopen(st.path.c_str(), "a")) {
            print_scan_report(f, g, i, lo, hi, bad);
            std::fclose(f);
        }
        // Cleared even when the file could not be opened: the first bad node ends scanning for the
        // process.
        st.path.clear();
        return;
    }
}

}  // namespace

long long wan_count_nonfinite(const ggml_tensor* t) {
    // The download copies n packed elements from offset 0, which match the tensor's elements only
    // when there are no gaps between them.
    if (!has_data(t) || !ggml_is_contiguous(t)) return -1;
    const int64_t n = ggml_nelements(t);
    long long bad = 0;
    if (t->type == GGML_TYPE_F32) {
        std::vector<uint32_t> v(static_cast<size_t>(n));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(uint32_t));
        // With the sign bit masked off, 0x7f7fffff is the largest finite float; infinity
        // (0x7f800000) and every NaN lie above it. The integer test also holds under compiler
        // flags that assume no NaN.
        for (uint32_t bits : v) bad += (bits & 0x7fffffffu) > 0x7f7fffffu;
    } else if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> v(static_cast<size_t>(n));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(ggml_fp16_t));
        for (ggml_fp16_t h : v) {
            // Widening keeps infinities and NaNs as such, and the largest finite half, 65504,
            // stays finite, so the same bit test applies.
            const float f = ggml_fp16_to_fp32(h);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            bad += (bits & 0x7fffffffu) > 0x7f7fffffu;
        }
    } else {
        return -1;
    }
    return bad;
}

// The graph must already be allocated, and slice must be positive or the loop would not advance.
// 10 nodes with a slice of 4 run as [0,4), [4,8) and [8,10).
bool wan_vae_sliced_compute(ggml_cgraph* graph, int slice, bool nosync) {
    ggml_backend_t backend = active_backend();
    const int n = ggml_graph_n_nodes(graph);
    for (int start = 0; start < n; start += slice) {
        const int end = std::min(start + slice, n);
        // Room for one graph of slice + 8 nodes plus 1 MiB to spare. With no_alloc set, the
        // context holds bookkeeping and no tensor data; the nodes stay owned by the caller's
        // graph.
        ggml_init_params params{ggml_graph_overhead_custom(size_t(slice) + 8, false) + (size_t(1) << 20), nullptr,
                                true};
        ggml_context* ctx = ggml_init(params);
        if (!ctx) return false;
        ggml_cgraph* part = ggml_new_graph_custom(ctx, size_t(slice) + 8, false);
        // Appends just this node. ggml_build_forward_expand would pull in its sources too and
        // compute earlier slices again.
        for (int i = start; i < end; ++i) ggml_graph_add_node(part, ggml_graph_node(graph, i));
        if (graph_compute_checked(backend, part) != GGML_STATUS_SUCCESS) {
            ggml_free(ctx);
            return false;
        }
        // The scan reads tensor data, so it depends on the wait; nosync therefore turns off both.
        if (!nosync) {
            synchronize_checked(backend);
            scan_slice(graph, start, end);
        }
        ggml_free(ctx);
    }
    return true;
}

// Reads its variable on each call, unlike the scan. The range is the whole graph, so nodes whose
// memory was reused before the end are left out; a sliced scan can still catch those.
void wan_vae_trace_report(ggml_cgraph* g) {
    const std::optional<std::string> path = env_value("VX_WAN_VAE_TRACE");
    if (!path || path->empty()) return;
    FILE* f = std::fopen(path->c_str(), "a");
    if (!f) return;
    const int n = ggml_graph_n_nodes(g);
    int reported = 0;
    for (int i = 0; i < n && reported < 12; ++i) {
        if (!readable(g, i, n)) continue;
        const ggml_tensor* t = ggml_graph_node(g, i);
        const long long bad = wan_count_nonfinite(t);
        if (bad <= 0) continue;
        ++reported;
        std::fprintf(f, "[wan-vae-trace] node %d %s '%s' %s ne=[%lld,%lld,%lld,%lld] nan=%lld/%lld\n", i,
                     ggml_op_name(t->op), t->name, ggml_type_name(t->type), ll(t->ne[0]), ll(t->ne[1]), ll(t->ne[2]),
                     ll(t->ne[3]), bad, ll(ggml_nelements(t)));
        for (int s = 0; s < 2; ++s) {
            const ggml_tensor* src = t->src[s];
            if (!src) continue;
            std::fprintf(f, "[wan-vae-trace]   src%d %s '%s' %s ne=[%lld,%lld,%lld,%lld] buf=%s\n", s,
                         ggml_op_name(src->op), src->name, ggml_type_name(src->type), ll(src->ne[0]), ll(src->ne[1]),
                         ll(src->ne[2]), ll(src->ne[3]), buffer_name(src));
        }
    }
    if (reported == 0) std::fprintf(f, "[wan-vae-trace] no NaN in any of %d nodes\n", n);
    std::fclose(f);
}

}  // namespace vxg::wan
