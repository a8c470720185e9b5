/*
 * Computes a routed-expert graph on the host CPU, so that its result lands directly in the
 * caller's output memory. Under one global lock it first settles pending device work, then wraps
 * the caller's activations and weights as CPU buffers, gives the remaining tensors scratch memory,
 * copies in the small operands and runs the graph. Each step relies on the one before it, and any
 * failure returns through fail.
 */
#include "runtime/host_moe/host_experts_cpu_route.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/entry.h"
#include "runtime/core/handles.h"
#include "runtime/host_moe/host_moe_threads.h"
#include "runtime/moe/moe_ffn_settings.h"
#include "runtime/core/runtime_state.h"

namespace vxg {

namespace {
std::mutex g_moe_cpu_compute_mutex;

// Must be a power of two, as place_on_host turns it into a bit mask.
constexpr uintptr_t kWrapAlign = 32;
constexpr int kReportEvery = 30;

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Puts t at ptr inside a CPU buffer over the caller's memory, kept in `keep`. The buffer
// spans only the tensor: the caller's count may be longer than its memory is.
bool place_on_host(ggml_tensor* t, const void* ptr, uint64_t bytes, std::vector<BufferHandle>& keep) {
    if (!t || !ptr || bytes == 0 || bytes < ggml_nbytes(t)) return false;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);
    // ggml wants an aligned start for a buffer over foreign memory, so the buffer begins at the
    // aligned address below ptr and grows by the difference. For ptr 0x1014 and a tensor of 100
    // bytes, base is 0x1000 and the size 120, which ends exactly where the tensor does.
    const uintptr_t base = addr & ~(kWrapAlign - 1);
    ggml_backend_buffer_t buf =
        ggml_backend_cpu_buffer_from_ptr(reinterpret_cast<void*>(base), ggml_nbytes(t) + (addr - base));
    if (!buf) return false;
    // Stored before the tensor is bound, so the wrapper is released even if binding fails.
    keep.emplace_back(buf);
    return ggml_backend_tensor_alloc(buf, t, reinterpret_cast<void*>(addr)) == GGML_STATUS_SUCCESS;
}

void set_if(ggml_tensor* t, const void* data, size_t bytes) {
    if (t && data) ggml_backend_tensor_set(t, data, 0, bytes);
}

// Sums are kept per thread and restart after each report, while the call count runs on: the 60th
// call prints calls=60 with the times of calls 31 to 60. The seq value is that of the reporting
// call alone.
void report_timing(int n_tokens, double setup_ms, double compute_ms) {
    thread_local double acc_setup = 0, acc_compute = 0;
    thread_local int acc_calls = 0;
    acc_setup += setup_ms;
    acc_compute += compute_ms;
    if (++acc_calls % kReportEvery != 0) return;
    std::fprintf(stderr, "[HOSTMOE-TIME] seq=%d calls=%d setup=%.1f ms compute=%.1f ms\n", n_tokens, acc_calls,
                 acc_setup, acc_compute);
    std::fflush(stderr);
    acc_setup = acc_compute = 0;
}
}  // namespace

int moe_ffn_execute_on_cpu(ggml_context* ctx, ggml_cgraph* graph, const MoEFFNGraphParams& p,
                           const MoECpuGraphBinding& b) {
    const auto start = Clock::now();
    ggml_backend_t cpu = host_moe_cpu_backend();
    if (!cpu) return fail("MoE CPU offload: failed to initialise the host ggml CPU backend.");

    std::lock_guard<std::mutex> compute_lock(g_moe_cpu_compute_mutex);
    // Clearing the flag in the same step as reading it keeps a second caller from waiting for the
    // same work again.
    if (g_pending_gpu_work.exchange(false)) synchronize_checked(active_backend());

    // Declared after the lock, so the wrappers and the scratch buffer are gone before another
    // thread may enter.
    std::vector<BufferHandle> wraps;
    BufferHandle scratch;
    if (!place_on_host(b.input, p.input, b.activation_bytes, wraps) ||
        !place_on_host(b.output, b.host_output, b.activation_bytes, wraps) ||
        !place_on_host(b.gate, p.gate.data, uint64_t(p.gate.bytes), wraps) ||
        !place_on_host(b.down, p.down.data, uint64_t(p.down.bytes), wraps))
        return fail("MoE CPU offload: failed to wrap a host buffer for the expert weights.");
    if (b.up && !place_on_host(b.up, p.up.data, uint64_t(p.up.bytes), wraps))
        return fail("MoE CPU offload: failed to wrap the up-projection host buffer.");

    // ggml allocates only tensors that have no data yet, so the wrapping above must come first;
    // otherwise the weights would get scratch memory too.
    scratch.reset(ggml_backend_alloc_ctx_tensors(ctx, cpu));
    if (!scratch) return fail("MoE CPU offload: failed to allocate the host scratch buffer.");

    // A size in bytes, not a count: 2 tokens with 4 experts each give 32. It serves the ids as
    // well, which must therefore be as wide as a float.
    const size_t pairs = size_t(p.n_tokens) * size_t(p.n_used) * sizeof(float);
    const size_t n_expert = size_t(p.n_expert);
    set_if(b.ids, p.expert_ids, pairs);
    set_if(b.routing, p.expert_weights, pairs);
    set_if(b.post_norm, p.post_norm_w, size_t(p.hidden) * sizeof(float));
    set_if(b.gate_bias, p.gate_bias, n_expert * size_t(b.gate_ne1) * sizeof(float));
    set_if(b.up_bias, p.up_bias, n_expert * size_t(p.expert_width) * sizeof(float));
    set_if(b.down_bias, p.down_bias, n_expert * size_t(p.hidden) * sizeof(float));

    // Set-up time counts from entry, so it includes waiting for the lock and for the device.
    const auto before = Clock::now();
    const ggml_status status = graph_compute_checked(cpu, graph);
    const auto after = Clock::now();
    if (host_moe_timing_mode() == '1') report_timing(p.n_tokens, ms_between(start, before), ms_between(before, after));
    if (status != GGML_STATUS_SUCCESS) return fail("MoE CPU offload: host graph compute failed.");
    return succeed();
}

}  // namespace vxg
