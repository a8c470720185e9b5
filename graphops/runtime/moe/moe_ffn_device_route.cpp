/*
 * Places one mixture-of-experts feed-forward graph on the active backend, fills its tensors,
 * computes it and returns the result to the caller's buffer. Expert weights are bound first and
 * large activations may be wrapped in place; the graph allocator then gives memory to whatever is
 * still unplaced. Copies into tensors come only after that, which is why weight binding records
 * uploads instead of performing them. In streaming mode the expert matrices skip the cache and are
 * filled from the list of experts the batch picked.
 */
#include "runtime/moe/moe_ffn_device_route.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/graph/compute_finalize_download.h"
#include "runtime/graph/compute_finalize.h"
#include "runtime/core/entry.h"
#include "runtime/moe/expert_streaming.h"
#include "runtime/core/handles.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/graph/host_read_barrier.h"
#include "runtime/moe/moe_ffn_settings.h"
#include "runtime/graph/reuse_gallocr.h"

namespace vxg {

namespace {
constexpr size_t kCachedWeightMinBytes = 4096;
// Counted in floats of one activation, tokens times hidden: 64 tokens of width 16 give 1024 and
// qualify, 63 tokens give 1008 and are copied.
constexpr int64_t kZeroCopyMinElements = 1024;
constexpr int kReportEvery = 30;

// A copy that waits until the graph is allocated, because the tensor may have no memory when its
// weight is bound.
struct WeightUploadInfo {
    ggml_tensor* tensor = nullptr;
    const void* host = nullptr;
    size_t bytes = 0;
    bool pending = false;
};

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A caller activation read or written in place; false leaves it to an upload.
bool wrap_activation(ggml_backend_t backend, ggml_backend_dev_t device, ggml_tensor* t, const void* host, size_t bytes,
                     std::vector<BufferHandle>& keep) {
    ggml_backend_buffer_t buf = nullptr;
    if (!try_get_host_ptr_buffer(backend, device, host, bytes, false, buf, false, t)) return false;
    // The handle is stored before the tensor is placed, so the wrapper is released with keep even
    // when placement fails.
    keep.emplace_back(buf);
    return ggml_backend_tensor_alloc(buf, t, const_cast<void*>(host)) == GGML_STATUS_SUCCESS;
}

// Tries the cheapest placement first: a cached device buffer, then the host memory wrapped in
// place, then a plain upload. Weights under 4096 bytes go straight to the upload. The streaming
// path leaves the tensor unplaced, so the stream allocator provides its memory.
void bind_readonly_weight_3d(ggml_backend_t backend, ggml_backend_dev_t device, const void* host, size_t bytes,
                             ggml_tensor* tensor, std::vector<WeightUploadInfo>& uploads,
                             std::vector<BufferHandle>& keep, bool streaming) {
    if (!host || !tensor || bytes == 0) return;
    // The caller may pass more bytes than the tensor holds; never copy past it.
    const size_t copy_bytes = std::min(bytes, ggml_nbytes(tensor));
    if (streaming) {
        uploads.push_back({tensor, host, copy_bytes, true});
        return;
    }
    if (device && bytes >= kCachedWeightMinBytes) {
        ggml_backend_buffer_t buf = nullptr;
        void* base = nullptr;
        bool created = false;
        if (try_get_cacheable_tensor_buffer(backend, device, tensor, host, bytes, buf, base, created,
                                            GGML_BACKEND_BUFFER_USAGE_WEIGHTS)) {
            if (ggml_backend_tensor_alloc(buf, tensor, base) == GGML_STATUS_SUCCESS) {
                // Only a newly created cache buffer needs filling; a hit already holds this
                // weight, so nothing is queued.
                if (created) uploads.push_back({tensor, host, copy_bytes, true});
                return;
            }
            // Drops the entry the tensor could not be placed in, then falls through to the other
            // placements.
            invalidate_cached_buffer(host);
        }
    }
    if (bytes >= kCachedWeightMinBytes) {
        ggml_backend_buffer_t buf = nullptr;
        if (try_get_host_ptr_buffer(backend, device, host, bytes, false, buf, false, tensor)) {
            keep.emplace_back(buf);
            if (ggml_backend_tensor_alloc(buf, tensor, const_cast<void*>(host)) == GGML_STATUS_SUCCESS) return;
        }
    }
    uploads.push_back({tensor, host, copy_bytes, true});
}

void set_if(ggml_tensor* t, const void* data, size_t bytes) {
    if (t && data) ggml_backend_tensor_set(t, data, 0, bytes);
}

// Sums times and bytes per thread and prints one line every 30 calls. The sums restart after each
// line while the call count keeps growing, so the second line reads calls=60 but covers 30 calls.
// The rate is GiB over seconds: 2048 MiB issued in 500 ms prints 4.0.
void report_stream(int n_tokens, int used, int n_expert, double issue_ms, double compute_ms, size_t bytes) {
    thread_local double acc_up = 0, acc_gpu = 0, acc_mb = 0;
    thread_local int acc_calls = 0;
    acc_up += issue_ms;
    acc_gpu += compute_ms;
    acc_mb += double(bytes) / 1048576.0;
    if (++acc_calls % kReportEvery != 0) return;
    std::fprintf(stderr,
                 "[HOSTMOE-STREAM] seq=%d calls=%d experts=%d/%d bytes=%.0f MiB issue=%.1f ms (%.1f GB/s) gpu=%.1f ms "
                 "pinned=%.1f GiB\n",
                 n_tokens, acc_calls, used, n_expert, acc_mb, acc_up, acc_mb / 1024.0 / (acc_up / 1000.0), acc_gpu,
                 0.0);
    std::fflush(stderr);
    acc_up = acc_gpu = acc_mb = 0;
}
}  // namespace

// Binds, allocates, uploads, computes and hands back the output, in that order. It expects
// parameters that passed the checks and a binding filled by the graph builder, since sizes and ids
// are used here without another look.
int moe_ffn_execute_on_device(GraphResources& res, ggml_cgraph* graph, const MoEFFNGraphParams& p,
                              const MoECpuGraphBinding& b, bool streaming) {
    ggml_backend_t backend = active_backend();
    ggml_backend_dev_t device = backend ? ggml_backend_get_device(backend) : nullptr;
    std::vector<BufferHandle> keep;
    bool x_zero_copy = false, y_zero_copy = false;
    if (device && int64_t(p.n_tokens) * p.hidden >= kZeroCopyMinElements) {
        x_zero_copy = wrap_activation(backend, device, b.input, p.input, b.activation_bytes, keep);
        y_zero_copy = wrap_activation(backend, device, b.output, b.host_output, b.activation_bytes, keep);
    }

    std::vector<WeightUploadInfo> uploads;
    bind_readonly_weight_3d(backend, device, p.gate.data, size_t(p.gate.bytes), b.gate, uploads, keep, streaming);
    if (b.up) bind_readonly_weight_3d(backend, device, p.up.data, size_t(p.up.bytes), b.up, uploads, keep, streaming);
    bind_readonly_weight_3d(backend, device, p.down.data, size_t(p.down.bytes), b.down, uploads, keep, streaming);

    // Streaming has an allocator of its own. If the chosen one declines, the context's tensors get
    // a buffer owned by res, which outlives this call when a download is pending.
    const bool reused = streaming ? alloc_graph_moe_stream_gallocr(graph) : alloc_graph_reuse_gallocr(graph);
    if (!reused) {
        res.buffer.reset(ggml_backend_alloc_ctx_tensors(res.pooled.get(), backend));
        if (!res.buffer) return fail("MoE prefill: failed to allocate backend buffer for graph tensors.");
    }

    host_read_barrier();
    const auto start = Clock::now();
    size_t streamed = 0;
    ExpertRuns runs;
    if (streaming) {
        // The ids form one flat list of tokens times used experts; the runs built from it tell
        // each weight below which experts to copy.
        build_expert_runs(p.expert_ids, size_t(p.n_tokens) * size_t(p.n_used), p.n_expert, runs);
        for (const WeightUploadInfo& u : uploads) {
            if (!u.pending) continue;
            if (u.tensor == b.gate || u.tensor == b.up || u.tensor == b.down)
                streamed += stream_expert_weight(backend, u.tensor, u.host, u.bytes, p.n_expert, runs);
            else
                ggml_backend_tensor_set(u.tensor, u.host, 0, u.bytes);
        }
    } else {
        // Weights found in the cache or wrapped in place have no entry here, so this loop copies
        // only what is missing on the device.
        for (const WeightUploadInfo& u : uploads)
            if (u.pending && u.tensor && u.host && u.bytes) ggml_backend_tensor_set(u.tensor, u.host, 0, u.bytes);
    }

    // A byte count shared by ids and routing weights, as int32 and float both take 4 bytes: 128
    // tokens with 3 experts each give 1536.
    const size_t pairs = size_t(p.n_tokens) * size_t(p.n_used) * sizeof(float);
    const size_t n_expert = size_t(p.n_expert);
    if (!x_zero_copy) ggml_backend_tensor_set(b.input, p.input, 0, b.activation_bytes);
    // Residual mode reads the output tensor before overwriting it, so the caller's values must be
    // there first. Standalone mode only writes it.
    if (moe_ffn_residual_mode(p) && !y_zero_copy) ggml_backend_tensor_set(b.output, b.host_output, 0, b.activation_bytes);
    set_if(b.post_norm, p.post_norm_w, size_t(p.hidden) * sizeof(float));
    set_if(b.ids, p.expert_ids, pairs);
    set_if(b.routing, p.expert_weights, pairs);
    // Uses the gate's real row count, which is twice the expert width when gate and up are fused.
    // A bias the graph has no tensor for is skipped by set_if.
    set_if(b.gate_bias, p.gate_bias, n_expert * size_t(b.gate_ne1) * sizeof(float));
    set_if(b.up_bias, p.up_bias, n_expert * size_t(p.expert_width) * sizeof(float));
    set_if(b.down_bias, p.down_bias, n_expert * size_t(p.hidden) * sizeof(float));

    const auto before = Clock::now();
    if (graph_compute_checked(backend, graph) != GGML_STATUS_SUCCESS)
        return fail("MoE prefill: ggml_backend_graph_compute failed.");
    const auto after = Clock::now();
    if (streaming && host_moe_timing_mode() == '1')
        report_stream(p.n_tokens, runs.used, p.n_expert, ms_between(start, before), ms_between(before, after),
                      streamed);

    // A wrapped output already has its result in the caller's memory and needs no download;
    // otherwise res is passed along so the source buffer stays alive for the copy.
    if (y_zero_copy)
        finalize_compute(true, b.output, b.host_output, b.activation_bytes);
    else
        finalize_compute_with_download(b.output, b.host_output, b.activation_bytes, &res);
    return succeed();
}

}  // namespace vxg
