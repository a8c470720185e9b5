/*
 * Sums float tensors across ranks through a collective that the backend may offer, looked up by
 * name at run time. The first use builds one process-wide communicator, which all reductions here
 * share; without one they report failure to the caller. Host buffers are uploaded to a scratch
 * tensor per rank, reduced there and read back. The probe result, the scratch tensors and the
 * communicator each have a mutex; where these nest, they are taken in that order.
 */
#include "runtime/tensor_parallel/tp_comm.h"

#include <mutex>
#include <vector>

#include "ggml-backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "runtime/core/vram_log.h"

namespace vxg {

namespace {
using comm_init_fn = void* (*)(ggml_backend_t* backends, int n);
using comm_free_fn = void (*)(void* comm);
using comm_allreduce_fn = bool (*)(void* comm, ggml_tensor** tensors);

struct TpComm {
    // Also set when the lookup fails, so a backend without the collective is searched only once
    // until tp_comm_free resets it.
    bool tried = false;
    void* handle = nullptr;
    // May stay null: only the init and allreduce functions are required.
    comm_free_fn free_fn = nullptr;
    comm_allreduce_fn allreduce_fn = nullptr;
};

struct ArScratch {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* tensor = nullptr;
    // Bytes allocated, which can exceed what the tensor's current shape covers.
    size_t capacity = 0;
};

std::mutex g_tp_comm_mutex;
TpComm g_tp_comm;
std::mutex g_ar_scratch_mutex;
ArScratch g_ar_scratch[kMaxRanks];

constexpr size_t kScratchStep = 1048576;

// Changes only shape and strides, so one allocation serves many lengths. The count must fit the
// allocated capacity.
void reshape_scratch(ggml_tensor* t, int64_t count) {
    t->ne[0] = count;
    t->ne[1] = t->ne[2] = t->ne[3] = 1;
    t->nb[0] = sizeof(float);
    t->nb[1] = t->nb[2] = t->nb[3] = static_cast<size_t>(count) * sizeof(float);
}

// Resetting the slot makes a second call harmless.
void free_scratch(ArScratch& s) {
    if (s.buffer) ggml_backend_buffer_free(s.buffer);
    if (s.ctx) ggml_free(s.ctx);
    s = ArScratch{};
}

// Caller holds g_ar_scratch_mutex and has made `rank` active.
ggml_tensor* ensure_ar_scratch_locked(int rank, int64_t count) {
    ArScratch& s = g_ar_scratch[rank];
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    if (s.tensor && s.capacity >= bytes) {
        reshape_scratch(s.tensor, count);
        return s.tensor;
    }
    // The old scratch goes first, so both are never held together; its contents are lost.
    free_scratch(s);
    ggml_backend_t backend = active_backend();
    if (!backend) return nullptr;
    ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
    s.ctx = ggml_init(params);
    if (!s.ctx) return nullptr;
    // Rounds up to whole steps, so slightly longer requests reuse the buffer: 300000 floats are
    // 1200000 bytes and get 2097152.
    const size_t capacity = (bytes + kScratchStep - 1) / kScratchStep * kScratchStep;
    s.tensor = ggml_new_tensor_1d(s.ctx, GGML_TYPE_F32, static_cast<int64_t>(capacity / sizeof(float)));
    if (s.tensor) s.buffer = ggml_backend_alloc_ctx_tensors(s.ctx, backend);
    if (!s.tensor || !s.buffer) {
        free_scratch(s);
        return nullptr;
    }
    s.capacity = capacity;
    vram_log("tp-allreduce-scratch", static_cast<int64_t>(capacity));
    reshape_scratch(s.tensor, count);
    return s.tensor;
}

bool scratch_on_every_rank_locked(int n, int64_t count, std::vector<ggml_tensor*>& out) {
    out.assign(n, nullptr);
    // Opened on the current rank, so that the assignments in the loop are undone on either return.
    ActiveRankScope scope(g_active_rank);
    for (int r = 0; r < n; ++r) {
        g_active_rank = r;
        out[r] = ensure_ar_scratch_locked(r, count);
        if (!out[r]) return false;
    }
    return true;
}

void synchronize_ranks(int n) {
    for (int r = 0; r < n; ++r) synchronize_checked(g_device_states[r].backend);
}

std::mutex g_probe_mutex;
// -1 until probed, then 0 for unusable or 1 for usable.
int g_device_allreduce_state = -1;
}  // namespace

bool tp_comm_ensure() {
    std::lock_guard<std::mutex> lock(g_tp_comm_mutex);
    if (g_tp_comm.tried) return g_tp_comm.handle != nullptr;
    g_tp_comm.tried = true;
    const int n = g_device_count.load();
    ggml_backend_t b0 = g_device_states[0].backend;
    if (n <= 1 || !b0) return false;
    ggml_backend_dev_t dev = ggml_backend_get_device(b0);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!reg) return false;
    auto init = reinterpret_cast<comm_init_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_comm_init"));
    auto free_fn = reinterpret_cast<comm_free_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_comm_free"));
    auto allreduce =
        reinterpret_cast<comm_allreduce_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_comm_allreduce_tensor"));
    if (!init || !allreduce) return false;
    std::vector<ggml_backend_t> backends(n);
    for (int r = 0; r < n; ++r) {
        backends[r] = g_device_states[r].backend;
        if (!backends[r]) return false;
    }
    // A null handle from init counts as no communicator.
    g_tp_comm.handle = init(backends.data(), n);
    g_tp_comm.free_fn = free_fn;
    g_tp_comm.allreduce_fn = allreduce;
    return g_tp_comm.handle != nullptr;
}

void tp_comm_free() {
    {
        std::lock_guard<std::mutex> lock(g_ar_scratch_mutex);
        // Goes through all slots and not just the current device count; each is freed with its own
        // rank active.
        for (int r = 0; r < kMaxRanks; ++r) {
            if (!g_ar_scratch[r].ctx && !g_ar_scratch[r].buffer) continue;
            ActiveRankScope scope(r);
            free_scratch(g_ar_scratch[r]);
        }
    }
    std::lock_guard<std::mutex> lock(g_tp_comm_mutex);
    if (g_tp_comm.handle && g_tp_comm.free_fn) g_tp_comm.free_fn(g_tp_comm.handle);
    g_tp_comm = TpComm{};
}

bool tp_device_allreduce(ggml_tensor** tensors) {
    if (!tp_comm_ensure()) return false;
    // tp_comm_ensure takes this mutex itself, so it cannot be held across that call. The handle is
    // checked again because tp_comm_free may have run in between.
    std::lock_guard<std::mutex> lock(g_tp_comm_mutex);
    if (!g_tp_comm.handle || !g_tp_comm.allreduce_fn) return false;
    return g_tp_comm.allreduce_fn(g_tp_comm.handle, tensors);
}

bool tp_device_allreduce_usable() {
    std::lock_guard<std::mutex> probe(g_probe_mutex);
    if (g_device_allreduce_state >= 0) return g_device_allreduce_state == 1;
    const int n = g_device_count.load();
    if (n < 2 || !tp_comm_ensure()) {
        g_device_allreduce_state = 0;
        return false;
    }
    std::lock_guard<std::mutex> scratch(g_ar_scratch_mutex);
    std::vector<ggml_tensor*> tensors;
    // A real reduction of 32 floats is the probe. The values are not set, since only success
    // matters.
    if (!scratch_on_every_rank_locked(n, 32, tensors)) {
        g_device_allreduce_state = 0;
        return false;
    }
    std::lock_guard<std::mutex> lock(g_tp_comm_mutex);
    if (g_tp_comm.handle && g_tp_comm.allreduce_fn && g_tp_comm.allreduce_fn(g_tp_comm.handle, tensors.data())) {
        // The reduction may still be running; it has to finish before the scratch lock is
        // released.
        synchronize_ranks(n);
        g_device_allreduce_state = 1;
    } else {
        g_device_allreduce_state = 0;
    }
    return g_device_allreduce_state == 1;
}

bool tp_fused_available(int n, bool distributed) {
    if (n != g_device_count.load()) return false;
    if (n < (distributed ? 1 : 2)) return false;
    // The result is ignored: this only prepares the communicator, and a matching rank count is
    // enough.
    tp_comm_ensure();
    return true;
}

int tp_allreduce_host_buffers_on_device(float** buffers, int n, int64_t count) {
    // Nothing to reduce counts as success.
    if (!buffers || n < 2 || count < 1) return 1;
    if (n != g_device_count.load()) {
        set_last_error("AllReduce rank count does not match the initialized device count.");
        return 0;
    }
    if (!tp_comm_ensure()) return 0;
    std::lock_guard<std::mutex> scratch(g_ar_scratch_mutex);
    std::vector<ggml_tensor*> tensors(n, nullptr);
    {
        ActiveRankScope scope(g_active_rank);
        for (int r = 0; r < n; ++r) {
            g_active_rank = r;
            tensors[r] = ensure_ar_scratch_locked(r, count);
            if (!tensors[r]) {
                set_last_error("Failed to allocate the tensor-parallel AllReduce scratch buffer.");
                return 0;
            }
            tensors[r]->flags |= 0x10;
            ggml_backend_tensor_set(tensors[r], buffers[r], 0, static_cast<size_t>(count) * sizeof(float));
        }
    }
    std::lock_guard<std::mutex> lock(g_tp_comm_mutex);
    if (!g_tp_comm.handle || !g_tp_comm.allreduce_fn || !g_tp_comm.allreduce_fn(g_tp_comm.handle, tensors.data()))
        return 0;
    // Reached only after a successful reduction, so a failure up to here leaves the host buffers
    // as they were. Each rank is synchronized before its sum is read.
    for (int r = 0; r < n; ++r) {
        synchronize_checked(g_device_states[r].backend);
        ggml_backend_tensor_get(tensors[r], buffers[r], 0, static_cast<size_t>(count) * sizeof(float));
    }
    clear_last_error();
    return 1;
}

}  // namespace vxg
