// Backend type 1 on Linux: a stand-in for ggml's Metal backend. It presents a GPU device
// named like Metal's, with its own non-host buffers, deferred downloads, events and a
// concurrency reorder, and computes on an inner CPU backend (the CPU kernels only need
// tensor->data, which is host memory here).
#include "platform/metal_backend.h"
#include "platform/metal_standin_internal.h"
#include "platform/metal_standin_supports_op.h"
#include "runtime/core/backend.h"

#include "ggml-cpu.h"
#include "ggml-impl.h"  // GGML_LOG_ERROR

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace vxg::platform {

namespace standin {
namespace {

// One-shot: create_backend clears it as it reads it, so one armed failure hits one creation,
// whether that comes through metal_backend_init or the device's init callback.
std::atomic<bool> g_fail_next_init{false};

// Identifies this backend type: backend_is_metal compares these bytes to decide whether a
// backend's context may be cast to BackendContext. Static storage keeps the returned pointer valid
// for every backend that holds it.
ggml_guid_t guid() {
    static ggml_guid g = {0x5d, 0x3a, 0x91, 0x0c, 0x7e, 0x42, 0x4b, 0x18,
                          0xa6, 0x2f, 0xd0, 0x83, 0x19, 0xc4, 0x6e, 0x57};
    return &g;
}

// State of one backend instance. The queue is shared because a recorded event keeps its own
// reference and may outlive the backend. The plan travels from graph_optimize to graph_compute
// under plan_mutex. Both pool and cpu_single may be null, and the code then does without them.
struct BackendContext {
    ggml_backend_t cpu = nullptr;
    ggml_threadpool_t pool = nullptr;  // persistent and not polling: a GPU leaves the CPU idle
    ggml_backend_t cpu_single = nullptr;  // one thread, for tiny graphs
    std::shared_ptr<DownloadQueue> queue = std::make_shared<DownloadQueue>();
    std::mutex plan_mutex;
    ConcurrencyPlan plan;  // from the last graph_optimize, used by the next graph_compute
};

BackendContext* ctx_of(ggml_backend_t backend) { return static_cast<BackendContext*>(backend->context); }

bool tensor_on_device(const ggml_tensor* t) {
    const ggml_tensor* base = t->view_src != nullptr ? t->view_src : t;
    return is_own_buffer(base->buffer) || is_own_buffer(t->buffer);
}

void require_device_tensor(const ggml_tensor* t, const char* what) {
    // Metal cannot address memory outside its buffers and aborts likewise.
    if (!tensor_on_device(t)) {
        GGML_ABORT("%s: tensor '%s' is not in a Metal buffer", what, t->name);
    }
}

// --- backend interface ---

const char* backend_get_name(ggml_backend_t) { return "MTL0"; }

void backend_free(ggml_backend_t backend) {
    BackendContext* ctx = ctx_of(backend);
    // Pending reads are delivered before anything is torn down, so a caller that frees the backend
    // without synchronizing still gets its bytes, and an event waited on later finds nothing left
    // to do.
    ctx->queue->flush_all();
    ggml_backend_free(ctx->cpu);
    if (ctx->cpu_single) ggml_backend_free(ctx->cpu_single);
    // The pool goes after the CPU backend that was given it, because that backend does not own it
    // and must not be left with a dangling pointer.
    if (ctx->pool) ggml_threadpool_free(ctx->pool);
    delete ctx;
    delete backend;
}

// The write itself happens at once, so the caller may reuse data on return. Only downloads are
// deferred; a queued read of this tensor would otherwise pick up the new bytes instead of those
// present when it was queued.
void backend_set_tensor_async(ggml_backend_t backend, ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
    require_device_tensor(tensor, __func__);
    ctx_of(backend)->queue->flush_all();  // earlier reads of this memory come first
    std::memcpy(static_cast<char*>(tensor->data) + offset, data, size);
}

void backend_set_tensor_2d_async(ggml_backend_t backend, ggml_tensor* tensor, const void* data, size_t offset, size_t size,
                                 size_t n_copies, size_t stride_tensor, size_t stride_data) {
    require_device_tensor(tensor, __func__);
    ctx_of(backend)->queue->flush_all();
    // Each side advances by its own stride. With size 16, stride_tensor 64, stride_data 16 and
    // offset 0, three copies fill tensor bytes from 0, 64 and 128 with host bytes from 0, 16 and
    // 32.
    for (size_t i = 0; i < n_copies; ++i) {
        std::memcpy(static_cast<char*>(tensor->data) + offset + i * stride_tensor,
                    static_cast<const char*>(data) + i * stride_data, size);
    }
}

// Nothing is copied yet: the entry holds the tensor and destination pointers, so both must stay
// valid until a flush. A plain read is queued as one copy with zero strides.
void backend_get_tensor_async(ggml_backend_t backend, const ggml_tensor* tensor, void* data, size_t offset, size_t size) {
    require_device_tensor(tensor, __func__);
    ctx_of(backend)->queue->enqueue({tensor, data, offset, size, 1, 0, 0});
}

void backend_get_tensor_2d_async(ggml_backend_t backend, const ggml_tensor* tensor, void* data, size_t offset, size_t size,
                                 size_t n_copies, size_t stride_tensor, size_t stride_data) {
    require_device_tensor(tensor, __func__);
    ctx_of(backend)->queue->enqueue({tensor, data, offset, size, n_copies, stride_tensor, stride_data});
}

// Returning false tells ggml that no copy was made, and it falls back to a synchronous one. Both
// queues are drained first because either may hold a read of dst that must see its old contents;
// the copy then runs immediately.
bool backend_cpy_tensor_async(ggml_backend_t backend_src, ggml_backend_t backend_dst, const ggml_tensor* src, ggml_tensor* dst) {
    if (!backend_is_metal(backend_src) || !backend_is_metal(backend_dst) || !tensor_on_device(src) ||
        !tensor_on_device(dst)) {
        return false;
    }
    ctx_of(backend_src)->queue->flush_all();
    if (backend_dst != backend_src) {
        ctx_of(backend_dst)->queue->flush_all();
    }
    std::memcpy(dst->data, src->data, ggml_nbytes(src));
    return true;
}

void backend_synchronize(ggml_backend_t backend) { ctx_of(backend)->queue->flush_all(); }

ggml_status backend_graph_compute(ggml_backend_t backend, ggml_cgraph* cgraph) {
    BackendContext* ctx = ctx_of(backend);
    // Downloads queued before this graph must see the results of earlier work, and the graph may
    // overwrite the same memory.
    ctx->queue->flush_all();

    ConcurrencyPlan plan;
    {
        std::lock_guard<std::mutex> lock(ctx->plan_mutex);
        // The plan is taken out and the slot reset, so it serves a single compute. A graph
        // computed again without a new optimize meets an empty plan and runs in its given order.
        plan = std::move(ctx->plan);
        ctx->plan = ConcurrencyPlan{};
    }
    // Running a group backwards exposes a wrongly assumed independence or reused memory as wrong
    // output. With nodes A, B, C in groups 0, 0, 1 the order becomes B, A, C.
    const std::vector<ggml_tensor*> original = apply_concurrent_order(cgraph, plan);
    ggml_backend_t runner = ctx->cpu_single && graph_is_tiny(cgraph) ? ctx->cpu_single : ctx->cpu;
    const ggml_status status = ggml_backend_graph_compute(runner, cgraph);
    // The caller's graph gets its node order back whatever the status, so the reversal is not
    // visible outside this call.
    if (!original.empty()) {
        std::copy(original.begin(), original.end(), ggml_graph_nodes(cgraph));
    }
    return status;
}

// Recording runs nothing; it notes how many reads have been issued so far. Recording again
// replaces the earlier queue and position.
void backend_event_record(ggml_backend_t backend, ggml_backend_event_t event) {
    auto* ev = static_cast<EventState*>(event->context);
    std::lock_guard<std::mutex> lock(ev->mutex);
    ev->queue = ctx_of(backend)->queue;
    ev->position = ev->queue->position();
}

// With reads 1 to 3 queued, an event recorded and then read 4 queued, this performs 1 to 3 and
// leaves 4 pending. An event that was never recorded has no queue and completes at once. Queue and
// position are copied under the event's lock, and the flush runs after it is released so that
// copying does not block a new recording.
void event_complete(ggml_backend_event_t event) {
    auto* ev = static_cast<EventState*>(event->context);
    std::shared_ptr<DownloadQueue> queue;
    uint64_t position = 0;
    {
        std::lock_guard<std::mutex> lock(ev->mutex);
        queue = ev->queue;
        position = ev->position;
    }
    if (queue) {
        queue->flush_through(position);
    }
}

// Work issued here after the wait must follow the event's work; ours runs at once, so
// the event's queue is drained up to its position now.
void backend_event_wait(ggml_backend_t, ggml_backend_event_t event) { event_complete(event); }

void backend_graph_optimize(ggml_backend_t backend, ggml_cgraph* cgraph, ggml_backend_graph_optimize_params* params) {
    // The nodes are reordered in place even when the plan is then dropped; the early return below
    // only prevents the reversal within groups at compute time.
    ConcurrencyPlan plan = reorder_for_concurrency(cgraph, params);
    // Without a way to report lifetimes, the graph keeps sequential execution.
    if (params == nullptr || params->add_alloc_dep == nullptr) {
        return;
    }
    BackendContext* ctx = ctx_of(backend);
    std::lock_guard<std::mutex> lock(ctx->plan_mutex);
    ctx->plan = std::move(plan);
}

// Positional initialisers: the entries must stay in the order of ggml's struct. The graph_plan
// entries are null, so graphs run through graph_compute alone.
const ggml_backend_i kBackendInterface = {
    /* .get_name            = */ backend_get_name,
    /* .free                = */ backend_free,
    /* .set_tensor_async    = */ backend_set_tensor_async,
    /* .get_tensor_async    = */ backend_get_tensor_async,
    /* .set_tensor_2d_async = */ backend_set_tensor_2d_async,
    /* .get_tensor_2d_async = */ backend_get_tensor_2d_async,
    /* .cpy_tensor_async    = */ backend_cpy_tensor_async,
    /* .synchronize         = */ backend_synchronize,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .graph_plan_update   = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ backend_graph_compute,
    /* .event_record        = */ backend_event_record,
    /* .event_wait          = */ backend_event_wait,
    /* .graph_optimize      = */ backend_graph_optimize,
};

// Shared by metal_backend_init and the device's init callback, so backends opened either way
// behave alike. Returns null if a failure was armed or the main CPU backend cannot be made; a
// missing pool or single-thread backend is tolerated.
ggml_backend_t create_backend() {
    if (g_fail_next_init.exchange(false)) {
        GGML_LOG_ERROR("%s: error: failed to allocate context\n", __func__);
        return nullptr;
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (cpu == nullptr) {
        return nullptr;
    }
    // The same thread count rule as the library's CPU backend.
    const int threads = vxg::cpu_backend_thread_count();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    // Zero polling makes idle workers sleep instead of spin between graphs.
    params.poll = 0;
    ggml_threadpool_t pool = ggml_threadpool_new(&params);
    if (pool) ggml_backend_cpu_set_threadpool(cpu, pool);

    auto* ctx = new BackendContext();
    ctx->cpu = cpu;
    ctx->pool = pool;
    // If this fails, graph_compute sends tiny graphs to the main CPU backend instead.
    ctx->cpu_single = ggml_backend_cpu_init();
    if (ctx->cpu_single) ggml_backend_cpu_set_n_threads(ctx->cpu_single, 1);
    return new ggml_backend{
        /* .guid    = */ guid(),
        /* .iface   = */ kBackendInterface,
        /* .device  = */ device(),
        /* .context = */ ctx,
    };
}

// Also handed out as a raw function pointer by reg_get_proc_address, so it may be called with a
// foreign backend; the type check comes before the context cast. Only the main CPU backend
// changes, so tiny graphs stay on one thread.
void set_n_threads(ggml_backend_t backend, int n_threads) {
    if (backend_is_metal(backend) && n_threads > 0) {
        ggml_backend_cpu_set_n_threads(ctx_of(backend)->cpu, n_threads);
    }
}

// --- device interface ---

const char* dev_get_name(ggml_backend_dev_t) { return "MTL0"; }

const char* dev_get_description(ggml_backend_dev_t) { return "Metal stand-in (host CPU)"; }

void dev_get_memory(ggml_backend_dev_t, size_t* free_bytes, size_t* total_bytes) { host_memory(free_bytes, total_bytes); }

enum ggml_backend_dev_type dev_get_type(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_GPU; }

void dev_get_props(ggml_backend_dev_t dev, ggml_backend_dev_props* props) {
    props->name = dev_get_name(dev);
    props->description = dev_get_description(dev);
    props->type = dev_get_type(dev);
    dev_get_memory(dev, &props->memory_free, &props->memory_total);
    // These flags must agree with the callbacks: async and events have their functions, host
    // pointers go to wrap_host_memory, and host_buffer is false because the device table has no
    // host buffer type.
    props->caps = {
        /* .async                = */ true,
        /* .host_buffer          = */ false,
        /* .buffer_from_host_ptr = */ true,
        /* .events               = */ true,
        /* .mmap_support         = */ true,
    };
}

ggml_backend_t dev_init_backend(ggml_backend_dev_t, const char*) { return create_backend(); }

ggml_backend_buffer_type_t dev_get_buffer_type(ggml_backend_dev_t) { return default_buffer_type(); }

ggml_backend_buffer_t dev_buffer_from_host_ptr(ggml_backend_dev_t, void* ptr, size_t size, size_t) {
    return wrap_host_memory(ptr, size);
}

// A tensor without a buffer is accepted because it has not been placed yet. Host buffers pass too,
// since the scheduler can copy them in; memory of another non-host device does not. For a view,
// the buffer of its source decides when there is one.
bool buffer_usable(const ggml_tensor* t) {
    const ggml_backend_buffer_t buf = t->view_src != nullptr && t->view_src->buffer != nullptr ? t->view_src->buffer : t->buffer;
    return buf == nullptr || is_own_buffer(buf) || ggml_backend_buffer_is_host(buf);
}

// A refuse override settles the answer at once. An accept override skips only the Metal rule: the
// buffers of the node and its sources, and the CPU kernels underneath, can still turn the operator
// down.
bool dev_supports_op(ggml_backend_dev_t, const ggml_tensor* op) {
    const OpOverride forced = op_override(op->op);
    if (forced == OpOverride::refuse || (forced == OpOverride::none && !metal_kernel_takes(op)) ||
        !buffer_usable(op)) {
        return false;
    }
    for (int s = 0; s < GGML_MAX_SRC; ++s) {
        if (op->src[s] != nullptr && !buffer_usable(op->src[s])) {
            return false;
        }
    }
    // Never claim what the kernels underneath cannot compute.
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return cpu == nullptr || ggml_backend_dev_supports_op(cpu, op);
}

bool dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) {
    // Like Metal, only its own buffer types: ggml's scheduler then copies host tensors in,
    // and never lets a node of this device take a host buffer's memory in place.
    return is_own_buffer_type(buft);
}

bool dev_offload_op(ggml_backend_dev_t, const ggml_tensor*) { return false; }

ggml_backend_event_t dev_event_new(ggml_backend_dev_t dev) {
    return new ggml_backend_event{
        /* .device  = */ dev,
        /* .context = */ new EventState(),
    };
}

// Deleting the state also drops its reference to the download queue, which may be the last one if
// the backend is already gone.
void dev_event_free(ggml_backend_dev_t, ggml_backend_event_t event) {
    delete static_cast<EventState*>(event->context);
    delete event;
}

void dev_event_synchronize(ggml_backend_dev_t, ggml_backend_event_t event) { event_complete(event); }

const ggml_backend_device_i kDeviceInterface = {
    /* .get_name             = */ dev_get_name,
    /* .get_description      = */ dev_get_description,
    /* .get_memory           = */ dev_get_memory,
    /* .get_type             = */ dev_get_type,
    /* .get_props            = */ dev_get_props,
    /* .init_backend         = */ dev_init_backend,
    /* .get_buffer_type      = */ dev_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ dev_buffer_from_host_ptr,
    /* .supports_op          = */ dev_supports_op,
    /* .supports_buft        = */ dev_supports_buft,
    /* .offload_op           = */ dev_offload_op,
    /* .event_new            = */ dev_event_new,
    /* .event_free           = */ dev_event_free,
    /* .event_synchronize    = */ dev_event_synchronize,
};

// --- registry ---

const char* reg_get_name(ggml_backend_reg_t) { return "MTL"; }

size_t reg_get_device_count(ggml_backend_reg_t) { return 1; }

// One device exists, so 0 is the only valid index; another one aborts.
ggml_backend_dev_t reg_get_device(ggml_backend_reg_t, size_t index) {
    GGML_ASSERT(index == 0);
    return device();
}

void* reg_get_proc_address(ggml_backend_reg_t, const char* name) {
    // ggml's generic thread-count hook; the integrator sets the inner CPU threads with it.
    if (std::strcmp(name, "ggml_backend_set_n_threads") == 0) {
        return reinterpret_cast<void*>(&set_n_threads);
    }
    return nullptr;
}

const ggml_backend_reg_i kRegistryInterface = {
    /* .get_name         = */ reg_get_name,
    /* .get_device_count = */ reg_get_device_count,
    /* .get_device       = */ reg_get_device,
    /* .get_proc_address = */ reg_get_proc_address,
};

}  // namespace

// Must not call device(): that function's static initialiser calls this one, and a call back would
// re-enter an initialisation still in progress.
ggml_backend_reg_t registry() {
    static ggml_backend_reg reg = {
        /* .api_version = */ GGML_BACKEND_API_VERSION,
        /* .iface       = */ kRegistryInterface,
        /* .context     = */ nullptr,
    };
    return &reg;
}

ggml_backend_dev_t device() {
    static ggml_backend_device dev = {
        /* .iface   = */ kDeviceInterface,
        /* .reg     = */ registry(),
        /* .context = */ nullptr,
    };
    return &dev;
}

// Reads /proc/meminfo, whose figures are in kB: "MemAvailable: 2048 kB" yields 2097152 free bytes.
// If the file cannot be opened or a line is absent, that figure stays 0, and the buffer type's
// maximum size treats a total of 0 as no limit.
void host_memory(size_t* free_bytes, size_t* total_bytes) {
    size_t total_kb = 0;
    size_t avail_kb = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned long long v = 0;
            if (std::sscanf(line, "MemTotal: %llu kB", &v) == 1) {
                total_kb = static_cast<size_t>(v);
            } else if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
                avail_kb = static_cast<size_t>(v);
            }
        }
        std::fclose(f);
    }
    *total_bytes = total_kb * 1024;
    *free_bytes = avail_kb * 1024;
}

}  // namespace standin

// Registration comes first, so the device can be found by name even when creating the backend then
// fails.
ggml_backend_t metal_backend_init() {
    register_metal_device();
    return standin::create_backend();
}

void register_metal_device() {
    // ggml offers the registered device to the whole process, so the call must happen once even if
    // several threads arrive together; the others wait until it has finished.
    static std::once_flag once;
    // Registering the registry registers its one device.
    std::call_once(once, [] { ggml_backend_register(standin::registry()); });
}

// Registers even for a null name, which then yields null.
ggml_backend_reg_t backend_registry_by_name(const char* name) {
    register_metal_device();
    return name ? ggml_backend_reg_by_name(name) : nullptr;
}

// Compares the identifier's bytes, so it is valid for a backend of any type and for null.
bool backend_is_metal(ggml_backend_t b) { return b != nullptr && ggml_guid_matches(b->guid, standin::guid()); }

// Passing false disarms a failure that has not been used up yet.
void metal_standin_fail_next_init(bool fail) { standin::g_fail_next_init.store(fail); }

void metal_standin_set_n_threads(ggml_backend_t b, int n_threads) { standin::set_n_threads(b, n_threads); }

}  // namespace vxg::platform
