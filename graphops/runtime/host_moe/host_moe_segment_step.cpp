// The host step of one offloaded expert layer, and the piecewise run of a device graph
// around its offloaded layers.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "ggml-impl.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/env_settings.h"
#include "runtime/host_moe/host_moe_decode_team.h"
#include "runtime/host_moe/host_moe_expert_cache.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/core/last_error.h"
#include "runtime/moe/moe_ffn_prefill.h"
#include "runtime/moe/moe_ffn_settings.h"

namespace vxg {

namespace {
// Debug output covers the first 3 execute calls and verification the first 24 lines, both counted
// over the whole process; pass timings are averaged over 32 passes.
constexpr int kDebugCalls = 3;
constexpr int kVerifyLines = 24;
constexpr int kPassReportEvery = 32;

bool cache_bridge_on() {
    static const bool on = env_switch_default_on("VX_HOST_MOE_EXPERT_CACHE_BRIDGE");
    return on;
}
bool cache_output_bridge_on() {
    static const bool on = env_switch_default_on("VX_HOST_MOE_EXPERT_CACHE_OUTPUT_BRIDGE");
    return on;
}
bool debug_switch_on() {
    static const bool on = env_switch_default_off("VX_HOST_MOE_DEBUG");
    return on;
}
// Shared by every thread, hence atomic.
std::atomic<int> g_debug_calls{0};
std::atomic<int> g_verify_lines{0};

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The factor 4 is the size of both types asked for here, F32 and I32. A tensor larger than the
// count needs still passes.
bool holds(const ggml_tensor* t, ggml_type type, size_t count) {
    return t->type == type && ggml_is_contiguous(t) && ggml_nbytes(t) >= count * 4;
}

// The segment's tensors are dense and hold what its counts say, so downloads and uploads
// read and write the rows the counts name and stay inside the tensors.
bool binding_complete(const HostMoeSegment& s) {
    // The null check comes first because holds() dereferences its tensor, and the counts must be
    // positive before they are widened to size_t for the products.
    if (!s.input || !s.ids || !s.weights || !s.output) return false;
    if (s.rows < 1 || s.hidden < 1 || s.top_k < 1) return false;
    const size_t rows_x_hidden = size_t(s.rows) * size_t(s.hidden);
    const size_t pairs = size_t(s.rows) * size_t(s.top_k);
    return holds(s.input, GGML_TYPE_F32, rows_x_hidden) && holds(s.output, GGML_TYPE_F32, rows_x_hidden) &&
           holds(s.ids, GGML_TYPE_I32, pairs) && holds(s.weights, GGML_TYPE_F32, pairs);
}

// Runs a batch as single-row jobs on a copy of the segment whose row count is 1. With hidden 64
// and top_k 2, row 3 reads its input at offset 192 and its ids and weights at offset 6. A refusal
// part way leaves earlier rows already written to out, so the caller must then recompute the whole
// batch.
bool decode_rows_one_by_one(const HostMoeSegment& s, const float* in, const int* ids, const float* w, float* out) {
    HostMoeSegment one = s;
    one.rows = 1;
    for (int32_t r = 0; r < s.rows; ++r) {
        const size_t x = size_t(r) * size_t(s.hidden), k = size_t(r) * size_t(s.top_k);
        if (!host_moe_decode_experts(one, in + x, ids + k, w + k, out + x)) return false;
    }
    return true;
}

// Last resort of the host step: the expert layer goes through the general routed-expert function,
// for any row count. A false return here fails the segment, as no further route follows.
bool graph_fallback(const HostMoeSegment& s, const float* in, const int* ids, const float* w, float* out,
                    bool allow_device) {
    auto data = [](const HostMoeExpertWeights& m) { return const_cast<void*>(m.data); };
    if (!moe_ffn_host_experts(in, out, s.rows, s.hidden, s.expert_width, s.experts, s.top_k, ids, w, data(s.gate),
                              int(s.gate.type), s.gate.ne0, s.gate.ne1, (long long)s.gate.bytes, data(s.up),
                              int(s.up.type), s.up.ne0, s.up.ne1, (long long)s.up.bytes, data(s.down),
                              int(s.down.type), s.down.ne0, s.down.ne1, (long long)s.down.bytes, s.gate_bias,
                              s.up_bias, s.down_bias, int(s.activation), s.activation_alpha, s.activation_limit,
                              allow_device))
        return false;
    host_read_barrier();
    return true;
}

// Sums in double so that long vectors of floats do not lose small terms.
double norm(const float* v, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += double(v[i]) * double(v[i]);
    return std::sqrt(s);
}

// Compares the host result with the device's own result for the same layer, which the preceding
// piece has computed because the cut includes the reference. Host values 3, 4.5 against reference
// 3, 4 give a maximum difference of 0.5 and a relative error of sqrt(0.25 / 25) = 0.1. A
// difference is only printed; it does not fail the run.
void verify_against_reference(const HostMoeSegment& s, const std::vector<float>& host, const char* tag) {
    thread_local std::vector<float> s_ref;
    const size_t n = size_t(s.rows) * size_t(s.hidden);
    s_ref.resize(n);
    ggml_backend_tensor_get(s.reference, s_ref.data(), 0, std::min(n * sizeof(float), ggml_nbytes(s.reference)));
    double max_abs = 0, num = 0, den = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(host[i]) - double(s_ref[i]);
        max_abs = std::max(max_abs, std::fabs(d));
        num += d * d;
        den += double(s_ref[i]) * double(s_ref[i]);
    }
    // An all-zero reference would divide by zero, so the relative error is then printed as 0 and
    // the maximum difference is the figure to read.
    const double rel = den > 0 ? std::sqrt(num / den) : 0.0;
    if (g_verify_lines.fetch_add(1) >= kVerifyLines) return;
    // Guards the three printed samples when the output has fewer than three values.
    auto at = [&](const std::vector<float>& v, size_t i) { return i < n ? double(v[i]) : 0.0; };
    std::fprintf(stderr,
                 "[HOSTMOE-VERIFY] %s layer=%d relL2=%.5f maxAbsDiff=%.6f host[0..2]=%.5f,%.5f,%.5f "
                 "gpu[0..2]=%.5f,%.5f,%.5f\n",
                 tag, s.layer, rel, max_abs, at(host, 0), at(host, 1), at(host, 2), at(s_ref, 0), at(s_ref, 1),
                 at(s_ref, 2));
    std::fflush(stderr);
}

// Missing samples print as -1 for ids and 0 for weights, for example ids 2 and 3 of a single row
// with top_k 2.
void debug_segment_line(int index, const HostMoeSegment& s, const HostMoeStagedInputs& st,
                        const std::vector<float>& out) {
    const size_t n = size_t(s.rows) * size_t(s.hidden);
    const size_t pairs = size_t(s.rows) * size_t(s.top_k);
    auto id = [&](size_t i) { return st.ids && i < pairs ? st.ids[i] : -1; };
    auto w = [&](size_t i) { return st.weights && i < pairs ? double(st.weights[i]) : 0.0; };
    std::fprintf(stderr,
                 "[HOSTMOE-DBG]   seg=%d layer=%d seq=%d |in|=%.4f |out|=%.4f ids[0..3]=%d,%d,%d,%d "
                 "w[0..1]=%.4f,%.4f\n",
                 index, s.layer, s.rows, st.input ? norm(st.input, n) : 0.0, norm(out.data(), n), id(0), id(1), id(2),
                 id(3), w(0), w(1));
}

// A seq of -1 matches no real row count, so the first pass on a thread starts fresh sums.
struct PassTiming {
    double gpu = 0, host = 0, up = 0, total = 0;
    int passes = 0;
    int seq = -1;
};

// Sums are kept per thread and for one row count at a time. A pass with another row count drops
// the unfinished sums, so single-row decode and longer prefill passes are not averaged together.
// What the three measured parts leave of the total is printed as other.
void report_pass(const char* tag, size_t segments, int rows, double gpu, double host, double up, double total) {
    thread_local PassTiming s_acc;
    if (rows != s_acc.seq) s_acc = PassTiming{0, 0, 0, 0, 0, rows};
    s_acc.gpu += gpu;
    s_acc.host += host;
    s_acc.up += up;
    s_acc.total += total;
    if (++s_acc.passes < kPassReportEvery) return;
    const double c = s_acc.passes;
    std::fprintf(stderr,
                 "[HOSTMOE-PASS] %s seq=%d segments=%zu per pass: total %.2f ms = accelerator %.2f + host experts "
                 "%.2f (incl. input download) + upload %.2f + other %.2f\n",
                 tag, rows, segments, s_acc.total / c, s_acc.gpu / c, s_acc.host / c, s_acc.up / c,
                 (s_acc.total - s_acc.gpu - s_acc.host - s_acc.up) / c);
    std::fflush(stderr);
    s_acc = PassTiming{0, 0, 0, 0, 0, rows};
}
}  // namespace

// Tries the routes from cheapest in transfers to most general: the expert cache with only the ids
// downloaded, the cache with all inputs on the host, the decode team, then the graph. The cache
// answers with a sign: positive means served, zero means not taken and the next route is tried,
// negative means failed and ends the call with false. On success the result is in out, unless
// uploaded was set to true.
bool host_moe_compute_segment(const HostMoeSegment& segment, std::vector<float>& out, const char* tag,
                              HostMoeStagedInputs* staged, bool allow_device, bool* uploaded) {
    thread_local std::vector<float> s_moe_in;
    thread_local std::vector<int> s_ids;
    thread_local std::vector<float> s_weights;
    // Cleared before the first early return, so the caller never sees a stale true.
    if (uploaded) *uploaded = false;
    const std::string prefix = tag ? tag : "";
    if (!binding_complete(segment)) {
        set_last_error(prefix + ": incomplete host-MoE segment binding.");
        return false;
    }
    const HostMoeSegment& s = segment;
    const size_t n_in = size_t(s.rows) * size_t(s.hidden);
    const size_t pairs = size_t(s.top_k) * size_t(s.rows);
    // The buffers grow but do not shrink, and belong to the thread, so repeated layers reuse them
    // without allocating.
    if (s_moe_in.size() < n_in) s_moe_in.resize(n_in);
    if (s_ids.size() < pairs) s_ids.resize(pairs);
    if (s_weights.size() < pairs) s_weights.resize(pairs);
    out.resize(n_in);

    // The ids come first and alone, because the bridge attempts below pass null for the input and
    // weights and may make those two downloads unnecessary.
    ggml_backend_tensor_get(s.ids, s_ids.data(), 0, pairs * sizeof(int));
    // A caller that asks for staged inputs needs the host copies, so it skips the bridge and takes
    // the full download.
    if (allow_device && !staged && cache_bridge_on()) {
        if (uploaded && cache_output_bridge_on()) {
            // With out null as well, a served result does not come back through host memory.
            // Setting uploaded tells the caller to skip its own upload, which would otherwise
            // overwrite the output with an unfilled buffer.
            const int r = host_moe_cached_experts(s, nullptr, s_ids.data(), nullptr, nullptr, tag);
            if (r > 0) *uploaded = true;
            if (r != 0) return r > 0;
        }
        // Same attempt, but with the result delivered to host memory, for callers that need it
        // there or when the output bridge is off or declined.
        const int r = host_moe_cached_experts(s, nullptr, s_ids.data(), nullptr, out.data(), tag);
        if (r != 0) return r > 0;
    }

    ggml_backend_tensor_get(s.input, s_moe_in.data(), 0, n_in * sizeof(float));
    ggml_backend_tensor_get(s.weights, s_weights.data(), 0, pairs * sizeof(float));
    // These pointers refer to the thread's own buffers and hold good only until the next segment
    // is computed on this thread.
    if (staged) *staged = HostMoeStagedInputs{s_moe_in.data(), s_ids.data(), s_weights.data()};
    const float* in = s_moe_in.data();
    const int* ids = s_ids.data();
    const float* w = s_weights.data();

    if (allow_device) {
        const int r = host_moe_cached_experts(s, in, ids, w, out.data(), tag);
        if (r != 0) return r > 0;
    }
    // A refusal by the decode team is not an error here; control falls through to the next route.
    if (s.rows == 1 && host_moe_decode_experts(s, in, ids, w, out.data())) return true;
    // Several decode rows are tried as one job first, then row by row. Rows not marked as decode
    // rows, such as a prefill, go straight to the graph.
    if (s.decode_rows && s.rows > 1) {
        if (host_moe_decode_experts_rows(s, in, ids, w, out.data())) return true;
        if (decode_rows_one_by_one(s, in, ids, w, out.data())) return true;
    }
    return graph_fallback(s, in, ids, w, out.data(), allow_device);
}

// Alternates between the backend and the host: run the nodes up to a cut, compute that segment's
// experts, place the result in its output tensor, then run the next piece, which reads it. The
// ends must come from host_moe_build_segment_ends for the same graph and segments. On failure it
// stops at once, leaving later pieces unrun.
bool host_moe_execute_segments(ggml_cgraph* graph, const std::vector<HostMoeSegment>& segments,
                               const std::vector<int>& ends, const char* tag, ggml_backend_t backend) {
    // Reused for each segment; the compute step resizes it to that segment's output.
    thread_local std::vector<float> s_moe_out;
    const std::string prefix = tag ? tag : "";
    if (!graph || ends.empty()) {
        set_last_error(prefix + ": empty host-MoE segment plan.");
        return false;
    }
    if (!backend) backend = active_backend();
    // The counter advances only while the switch is on, because of the short-circuit.
    const bool debug = debug_switch_on() && g_debug_calls.fetch_add(1) < kDebugCalls;
    const bool timing = host_moe_timing_mode() == '3';
    if (debug) {
        std::fprintf(stderr, "[HOSTMOE-DBG] %s: %d nodes, %d segments, cuts=", prefix.c_str(), ggml_graph_n_nodes(graph),
                     int(segments.size()));
        for (int e : ends) std::fprintf(stderr, "%d ", e);
        std::fprintf(stderr, "\n");
    }

    const auto call_start = Clock::now();
    double gpu_ms = 0, host_ms = 0, up_ms = 0;
    int previous = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        // A piece may be empty, for instance the tail when the last cut already equals the node
        // count.
        if (previous < ends[i]) {
            const auto t0 = Clock::now();
            // The view covers nodes from previous up to but not including the end. With ends 11,
            // 25 and 30 the pieces are 0 to 10, 11 to 24 and 25 to 29.
            ggml_cgraph view = ggml_graph_view(graph, previous, ends[i]);
            if (graph_compute_checked(backend, &view) != GGML_STATUS_SUCCESS) {
                set_last_error(prefix + ": host-MoE segment execution failed.");
                return false;
            }
            gpu_ms += ms_between(t0, Clock::now());
        }
        previous = ends[i];
        // The last end closes the tail and has no segment after it.
        if (i >= segments.size()) continue;
        // The part's CPU workers would poll for the next part on the cores the expert team
        // now needs (many times slower with both on every core); asleep, the next part
        // wakes them.
        pause_cpu_pool_of(backend);

        const HostMoeSegment& s = segments[i];
        HostMoeStagedInputs staged;
        bool uploaded = false;
        const auto t1 = Clock::now();
        // Debug output and verification both read the result from host memory, so either one
        // withholds the uploaded flag and thereby rules out the direct write to the output tensor.
        // Debug also requests the staged inputs.
        if (!host_moe_compute_segment(s, s_moe_out, tag, debug ? &staged : nullptr, true,
                                      !debug && !s.reference ? &uploaded : nullptr))
            return false;
        const auto t2 = Clock::now();
        host_ms += ms_between(t1, t2);
        if (s.reference) verify_against_reference(s, s_moe_out, prefix.c_str());
        // This has to happen before the next loop turn, whose nodes read the output tensor. The
        // time counted as upload starts at t2, so it also includes a comparison with the
        // reference.
        if (!uploaded) host_moe_upload_segment(s, s_moe_out.data());
        up_ms += ms_between(t2, Clock::now());
        if (debug) debug_segment_line(int(i), s, staged, s_moe_out);
    }
    if (timing && !segments.empty())
        report_pass(prefix.c_str(), segments.size(), segments[0].rows, gpu_ms, host_ms, up_ms,
                    ms_between(call_start, Clock::now()));
    return true;
}

}  // namespace vxg
