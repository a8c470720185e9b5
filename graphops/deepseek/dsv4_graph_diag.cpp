/*
 * Reads environment switches and turns them into diagnostics for a freshly built graph.
 * dsv4_graph_diagnostics hooks a callback into the scheduler, either the node dump or the V4.1
 * trace, and then prints the statistics that the performance level asks for. The callbacks run
 * later, while the graph computes, so the build result and the open dump file must still be there
 * at that time. The settings are cached behind a mutex, while the dump file and its line counter
 * are shared by the whole process until dsv4_reread_graph_cache_settings resets them.
 */
#include "deepseek/dsv4_graph_diag.h"

#include "deepseek/dsv4_graph_cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace vxg_dsv4 {

namespace {

// The headroom is given in MiB and shifted to bytes, so 512 becomes 536870912. A negative or unset
// value keeps the struct's default of 1 GiB.
graph_cache_settings read_settings() {
    graph_cache_settings s;
    if (const char* h = std::getenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB")) {
        const long v = std::atol(h);
        if (v >= 0) s.trim_headroom = uint64_t(v) << 20;
    }
    if (const char* p = std::getenv("VX_DSV4_PERF")) s.perf = std::atoi(p);
    return s;
}

std::mutex g_settings_mutex;
// Empty until first use. A reread assigns in place, so references handed out earlier refer to the
// new values.
std::optional<graph_cache_settings> g_settings;

// The dump file stays open for the rest of the process once opened.
struct node_dump_state {
    // Tells "environment not looked at yet" apart from "looked at and unset", since both leave the
    // path empty.
    bool read = false;
    std::string path;
    FILE* file = nullptr;
    // Zero or less means no limit.
    int limit = 0;
};
node_dump_state g_dump;
// Models computing on different threads share it.
std::atomic<int> g_dump_next{0};

// A failed open leaves the file null, so the next graph build tries again and reports again. Mode
// "w" truncates, which is why the open handle is reused for later graphs instead of being
// reopened.
bool open_node_dump() {
    if (!g_dump.read) {
        const char* p = std::getenv("VX_DSV4_NODE_DUMP");
        g_dump.path = p ? p : "";
        g_dump.read = true;
    }
    if (g_dump.path.empty()) return false;
    if (g_dump.file) return true;
    g_dump.file = std::fopen(g_dump.path.c_str(), "w");
    if (!g_dump.file) {
        std::fprintf(stderr, "[dsv4] cannot open %s for node dump\n", g_dump.path.c_str());
        return false;
    }
    const char* lim = std::getenv("VX_DSV4_NODE_DUMP_LIMIT");
    g_dump.limit = lim ? std::atoi(lim) : 0;
    return true;
}

struct value_stats {
    double sum = 0, amax = 0;
    long long nan = 0;
};

// Copies the tensor to host memory first, because its data may live on a device. The caller must
// pass only F32, F16 or I32, as the last branch reads anything else as 32-bit integers. For 1, -3,
// NaN and infinity the result is sum -2, amax 3, nan 1.
value_stats stats_of(ggml_tensor* t) {
    value_stats s;
    // The loop walks the bytes as a flat array, which only fits contiguous data. Other tensors
    // report zeros.
    if (!t->buffer || !ggml_is_contiguous(t)) return s;
    const int64_t n = ggml_nelements(t);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    for (int64_t i = 0; i < n; ++i) {
        double v = 0;
        if (t->type == GGML_TYPE_F32)
            v = reinterpret_cast<const float*>(bytes.data())[i];
        else if (t->type == GGML_TYPE_F16)
            v = ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(bytes.data())[i]);
        else
            v = reinterpret_cast<const int32_t*>(bytes.data())[i];
        if (std::isnan(v)) {
            ++s.nan;
            continue;
        }
        // Infinities are left out uncounted, as a single one would swallow the sum and the
        // maximum.
        if (!std::isfinite(v)) continue;
        s.sum += v;
        s.amax = std::max(s.amax, std::fabs(v));
    }
    return s;
}

// Writes the "v41." tensors of a V4.1 graph after they are computed.
bool trace_cb(ggml_tensor* t, bool ask, void* user_data) {
    const char* name = ggml_get_name(t);
    const bool wanted = std::string(name).rfind("v41.", 0) == 0;
    // The scheduler calls twice: first to ask whether it should stop at this node, then with the
    // computed data. In the second call false would cancel the rest of the graph, so skipped
    // tensors and failed writes still return true.
    if (ask) return wanted;
    const auto* r = static_cast<const graph_build_result*>(user_data);
    if (!wanted || !t->buffer || !ggml_is_contiguous(t) || (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_I32))
        return true;
    char file[512];
    // Position 12 and an F32 tensor "v41.x" give "/p000012_v41.x.f32", which is appended to the
    // trace directory.
    std::snprintf(file, sizeof(file), "/p%06lld_%s.%s", (long long)r->position, name,
                  t->type == GGML_TYPE_F32 ? "f32" : "i32");
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    if (FILE* f = std::fopen((r->trace_dir + file).c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return true;
}

// These ops do no arithmetic and only describe existing data, so the computing count leaves them
// out.
bool is_view_op(ggml_op op) {
    return op == GGML_OP_NONE || op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE ||
           op == GGML_OP_TRANSPOSE;
}

void print_graph_stats(const dsv4_model& m, const graph_build_result& r, int64_t nt, int64_t p0, int perf) {
    if (perf >= 3 && r.graph) {
        const int n = ggml_graph_n_nodes(r.graph);
        int computing = 0;
        std::map<std::string, int> ops;
        for (int i = 0; i < n; ++i) {
            ggml_tensor* node = ggml_graph_node(r.graph, i);
            if (!is_view_op(node->op)) ++computing;
            // Counts views too, so these numbers add up to all nodes and not to the computing
            // ones.
            ++ops[ggml_op_desc(node)];
        }
        std::fprintf(stderr, "[dsv4] graph nt=%lld p0=%lld: %d nodes, %d computing (%.1f per layer)\n", (long long)nt,
                     (long long)p0, n, computing, double(computing) / std::max(m.n_layer, 1));
        std::string list;
        for (const auto& [name, count] : ops) list += name + "=" + std::to_string(count) + " ";
        std::fprintf(stderr, "[dsv4]   ops: %s\n", list.c_str());
    }
    if (perf >= 2) {
        std::string list;
        for (int i = 0; i < m.n_dev; ++i) {
            // Stays 0 in the printout when the index has no backend.
            size_t free = 0, total = 0;
            if (ggml_backend_dev_t d = m.backends[size_t(i)] ? ggml_backend_get_device(m.backends[size_t(i)]) : nullptr)
                ggml_backend_dev_memory(d, &free, &total);
            char item[96];
            std::snprintf(item, sizeof(item), "%d:%.0f/%.0f ", i, double(r.compute_bytes[size_t(i)]) / 1048576.0,
                          double(free) / 1048576.0);
            list += item;
        }
        std::fprintf(stderr, "[dsv4] graph nt=%lld p0=%lld compute buffer MiB / free MiB: %s\n", (long long)nt,
                     (long long)p0, list.c_str());
    }
}

}  // namespace

const graph_cache_settings& dsv4_graph_cache_settings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    if (!g_settings) g_settings = read_settings();
    return *g_settings;
}

void dsv4_reread_graph_cache_settings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings = read_settings();
    // Close before the reset below, which would otherwise drop the only handle. The next build
    // then reads path and limit afresh, with numbering from 0.
    if (g_dump.file) std::fclose(g_dump.file);
    g_dump = node_dump_state{};
    g_dump_next.store(0);
}

bool dsv4_node_dump_cb(ggml_tensor* t, bool ask, void* user_data) {
    if (ask) return true;
    const int seq = g_dump_next.fetch_add(1, std::memory_order_relaxed);
    if (!g_dump.file || (g_dump.limit > 0 && seq >= g_dump.limit)) return true;
    value_stats s;
    if (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_I32) s = stats_of(t);
    ggml_backend_t b =
        user_data ? ggml_backend_sched_get_tensor_backend(static_cast<ggml_backend_sched_t>(user_data), t) : nullptr;
    std::fprintf(g_dump.file, "%6d %-22s %-18s [%5lld,%5lld,%5lld] %-10s sum=%+.6e amax=%.6e nan=%lld\n", seq,
                 ggml_get_name(t), ggml_op_desc(t), (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2],
                 b ? ggml_backend_name(b) : "?", s.sum, s.amax, s.nan);
    // Flushed per node so the file still shows the last computed node if the process dies in the
    // next one.
    std::fflush(g_dump.file);
    return true;
}

void dsv4_graph_diagnostics(const dsv4_model& m, graph_build_result& r, int64_t nt, int64_t p0) {
    if (open_node_dump()) ggml_backend_sched_set_eval_callback(r.sched, dsv4_node_dump_cb, r.sched);
    if (m.is_v41) {
        if (const char* dir = std::getenv("VX_DSV41_TRACE_DIR"); dir && *dir) {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            r.trace_dir = dir;
            // The scheduler holds one callback, so this replaces the node dump when both are
            // switched on. It keeps the address of r, which therefore must not move while the
            // graph computes.
            ggml_backend_sched_set_eval_callback(r.sched, trace_cb, &r);
        }
    }
    print_graph_stats(m, r, nt, p0, dsv4_graph_cache_settings().perf);
}

}  // namespace vxg_dsv4
