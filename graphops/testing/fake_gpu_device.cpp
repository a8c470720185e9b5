/*
 * Implements ggml's registry, device, buffer type, buffer and backend interfaces over host memory
 * and an inner CPU backend. A device is created into a process-wide table under its named
 * registry, may then be registered in ggml, and hands out backends and buffers whose callbacks
 * lead back to it through the context pointers. Computes pass through a failure countdown before
 * they reach the CPU backend, and allocations through a budget. Counters and switches are atomics,
 * the changeable settings sit behind a mutex in each device, and the tables behind one global
 * mutex.
 */
#include "testing/fake_gpu_device.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "ggml-cpu.h"

namespace vxg_test {

namespace {

// Used both for the allocations and as the alignment reported to ggml, so the two agree.
// posix_memalign needs a power of two that is a multiple of the pointer size, which 32 is.
constexpr size_t kAlignment = 32;

// One registry per name, shared by the fake devices that name it.
struct FakeRegistry {
    std::string name;
    std::vector<FakeGpuDevice*> devices;
    // Guarded by table_mutex(), like the device list. The members below that are atomic are read
    // and changed without that lock.
    bool registered = false;
    ggml_backend_reg reg{};
    std::atomic<bool> comm{false};
    std::atomic<bool> fail_next_allreduce{false};
    std::atomic<int64_t> comm_inits{0}, comm_frees{0}, allreduces{0};
};

// A collective over the backends it was made for.
struct FakeComm {
    FakeRegistry* reg;
    // Number of ranks: comm_allreduce reads this many entries from the tensor array it is given,
    // so callers must pass one tensor per backend.
    size_t n;
};

// Guards both tables and, in each registry, the device list and the registered flag. It is not
// recursive, so no code holding it may call into ggml functions that come back through
// reg_get_device_count or reg_get_device.
std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

// Process-lifetime storage: ggml keeps pointers to registered devices and registries.
std::deque<std::unique_ptr<FakeRegistry>>& registries() {
    // Allocated once and never deleted, so no static destructor invalidates the pointers at exit.
    // The unique_ptr elements also keep each registry at a fixed address while the deque grows.
    static auto* r = new std::deque<std::unique_ptr<FakeRegistry>>();
    return *r;
}

std::deque<std::unique_ptr<FakeGpuDevice>>& devices() {
    static auto* d = new std::deque<std::unique_ptr<FakeGpuDevice>>();
    return *d;
}

FakeRegistry* registry_of(ggml_backend_reg_t reg) { return static_cast<FakeRegistry*>(reg->context); }

const char* reg_get_name(ggml_backend_reg_t reg) { return registry_of(reg)->name.c_str(); }

size_t reg_get_device_count(ggml_backend_reg_t reg) {
    std::lock_guard<std::mutex> lock(table_mutex());
    return registry_of(reg)->devices.size();
}

ggml_backend_dev_t reg_get_device(ggml_backend_reg_t reg, size_t index) {
    std::lock_guard<std::mutex> lock(table_mutex());
    const auto& list = registry_of(reg)->devices;
    return index < list.size() ? list[index]->device() : nullptr;
}

// The collective belongs to the registry of the first backend; the others are not looked at. Null
// or empty input gives null and is not counted in comm_inits.
void* comm_init(ggml_backend_t* backends, size_t n) {
    if (backends == nullptr || n == 0 || backends[0] == nullptr) return nullptr;
    FakeRegistry* r = registry_of(ggml_backend_dev_backend_reg(ggml_backend_get_device(backends[0])));
    ++r->comm_inits;
    return new FakeComm{r, n};
}

void comm_free(void* context) {
    auto* c = static_cast<FakeComm*>(context);
    ++c->reg->comm_frees;
    delete c;
}

// Sums the F32 tensors of all ranks and writes the sum back into each.
bool comm_allreduce(void* context, ggml_tensor** tensors) {
    auto* c = static_cast<FakeComm*>(context);
    // Counts attempts, so an all-reduce that fails below is included.
    ++c->reg->allreduces;
    // The exchange reads and clears the flag in one step, so exactly one call consumes a requested
    // failure, even with several threads.
    if (c->reg->fail_next_allreduce.exchange(false)) return false;
    const int64_t n = ggml_nelements(tensors[0]);
    std::vector<float> sum(size_t(n), 0.0f);
    std::vector<float> part(static_cast<size_t>(n));
    // All ranks are read and checked before any is written, so a wrong type or a different element
    // count returns false with every tensor unchanged. With two ranks holding {1, 2} and {3, 4},
    // sum becomes {4, 6} and both ranks receive it.
    for (size_t r = 0; r < c->n; ++r) {
        if (tensors[r]->type != GGML_TYPE_F32 || ggml_nelements(tensors[r]) != n) return false;
        ggml_backend_tensor_get(tensors[r], part.data(), 0, size_t(n) * sizeof(float));
        for (int64_t i = 0; i < n; ++i) sum[size_t(i)] += part[size_t(i)];
    }
    for (size_t r = 0; r < c->n; ++r) ggml_backend_tensor_set(tensors[r], sum.data(), 0, size_t(n) * sizeof(float));
    return true;
}

void* reg_get_proc_address(ggml_backend_reg_t reg, const char* name) {
    FakeRegistry* r = registry_of(reg);
    // The switch is tested at lookup only: a caller that already holds the procedures keeps
    // working ones after offer_comm(false).
    if (!r->comm.load() || name == nullptr) return nullptr;
    if (std::strcmp(name, "ggml_backend_comm_init") == 0) return reinterpret_cast<void*>(comm_init);
    if (std::strcmp(name, "ggml_backend_comm_free") == 0) return reinterpret_cast<void*>(comm_free);
    if (std::strcmp(name, "ggml_backend_comm_allreduce_tensor") == 0) return reinterpret_cast<void*>(comm_allreduce);
    return nullptr;
}

// The caller must hold table_mutex(), as create does; taking it here as well would deadlock.
FakeRegistry* find_or_make_registry(const std::string& name) {
    for (auto& r : registries()) {
        if (r->name == name) return r.get();
    }
    auto r = std::make_unique<FakeRegistry>();
    r->name = name;
    r->reg.api_version = GGML_BACKEND_API_VERSION;
    r->reg.iface = {reg_get_name, reg_get_device_count, reg_get_device, reg_get_proc_address};
    // The context is the heap object's address, which stays the same when the unique_ptr is moved
    // into the table. registry_of relies on it.
    r->reg.context = r.get();
    registries().push_back(std::move(r));
    return registries().back().get();
}

// What a buffer's context points to. size is the size ggml asked for, without the padding added at
// allocation, and owner stays valid because devices are never destroyed.
struct BufferMemory {
    char* base;
    size_t size;
    FakeGpuDevice* owner;
};

}  // namespace

// The ggml callbacks, with access to the device's counters.
struct FakeGpuCallbacks {
    static FakeGpuDevice* of(ggml_backend_dev_t dev) { return static_cast<FakeGpuDevice*>(dev->context); }
    static FakeGpuDevice* of(ggml_backend_buffer_type_t buft) { return static_cast<FakeGpuDevice*>(buft->context); }

    // Buffers.
    static BufferMemory* mem(ggml_backend_buffer_t b) { return static_cast<BufferMemory*>(b->context); }
    static void buffer_free(ggml_backend_buffer_t b) {
        BufferMemory* m = mem(b);
        // Subtracts the same figure that buft_alloc_buffer added, so live_bytes_ returns to its
        // former value once the buffer is gone.
        m->owner->live_bytes_ -= m->size;
        std::free(m->base);
        delete m;
    }
    static void* buffer_get_base(ggml_backend_buffer_t b) { return mem(b)->base; }
    static void buffer_memset_tensor(ggml_backend_buffer_t, ggml_tensor* t, uint8_t value, size_t offset, size_t size) {
        std::memset(static_cast<char*>(t->data) + offset, value, size);
    }
    static void buffer_set_tensor(ggml_backend_buffer_t, ggml_tensor* t, const void* data, size_t offset, size_t size) {
        std::memcpy(static_cast<char*>(t->data) + offset, data, size);
    }
    static void buffer_get_tensor(ggml_backend_buffer_t, const ggml_tensor* t, void* data, size_t offset, size_t size) {
        std::memcpy(data, static_cast<const char*>(t->data) + offset, size);
    }
    // Each device has its own buffer type, so comparing types is enough to tell devices apart,
    // even two under one registry.
    static bool buffer_cpy_tensor(ggml_backend_buffer_t dst_buffer, const ggml_tensor* src, ggml_tensor* dst) {
        // Device-to-device within one device only; ggml stages the rest through the host.
        if (src->buffer == nullptr || src->buffer->buft != dst_buffer->buft) return false;
        std::memcpy(dst->data, src->data, ggml_nbytes(src));
        return true;
    }
    static void buffer_clear(ggml_backend_buffer_t b, uint8_t value) { std::memset(mem(b)->base, value, mem(b)->size); }

    static constexpr ggml_backend_buffer_i kBuffer = {
        /* .free_buffer   = */ buffer_free,
        /* .get_base      = */ buffer_get_base,
        /* .init_tensor   = */ nullptr,
        /* .memset_tensor = */ buffer_memset_tensor,
        /* .set_tensor    = */ buffer_set_tensor,
        /* .get_tensor    = */ buffer_get_tensor,
        /* .set_tensor_2d = */ nullptr,
        /* .get_tensor_2d = */ nullptr,
        /* .cpy_tensor    = */ buffer_cpy_tensor,
        /* .clear         = */ buffer_clear,
        /* .reset         = */ nullptr,
        /* .set_tensor_n  = */ nullptr,
        /* .get_tensor_n  = */ nullptr,
        /* .cpy_tensor_n  = */ nullptr,
    };

    // Buffer type.
    static const char* buft_get_name(ggml_backend_buffer_type_t buft) { return of(buft)->buft_name_.c_str(); }
    static ggml_backend_buffer_t buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
        FakeGpuDevice* d = of(buft);
        // The first test keeps budget - size from wrapping below zero, and subtracting avoids the
        // overflow that live + size could have. With a budget of 100 and 60 live, a request for 40
        // passes (60 > 60 is false) and one for 41 is refused (60 > 59).
        if (size > d->budget_.load() || d->live_bytes_.load() > d->budget_.load() - size) return nullptr;
        // A request for 0 bytes still allocates 33, so the base pointer is not null. The extra
        // bytes count neither towards the budget nor in the reported size.
        const size_t bytes = (size > 0 ? size : 1) + kAlignment;
        void* p = nullptr;
        if (posix_memalign(&p, kAlignment, bytes) != 0 || p == nullptr) return nullptr;
        auto* m = new BufferMemory{static_cast<char*>(p), size, d};
        const size_t live = (d->live_bytes_ += size);
        size_t peak = d->peak_bytes_.load();
        // Raises the peak without a lock. A failed exchange reloads peak: with live at 150,
        // finding 120 tries again, while finding 200 ends the loop because another thread has
        // already recorded more.
        while (live > peak && !d->peak_bytes_.compare_exchange_weak(peak, live)) {
        }
        ++d->buffers_made_;
        return ggml_backend_buffer_init(buft, kBuffer, m, size);
    }
    static size_t buft_get_alignment(ggml_backend_buffer_type_t) { return kAlignment; }
    static bool buft_is_host(ggml_backend_buffer_type_t) { return false; }

    // Backends.
    static FakeGpuDevice::Backend* ctx(ggml_backend_t b) { return static_cast<FakeGpuDevice::Backend*>(b->context); }
    static const char* backend_get_name(ggml_backend_t b) { return of(b->device)->spec_.name.c_str(); }
    static void backend_free(ggml_backend_t b);
    static ggml_status backend_graph_compute(ggml_backend_t b, ggml_cgraph* graph);
    static void backend_event_record(ggml_backend_t b, ggml_backend_event_t) { ++of(b->device)->events_recorded_; }
    // Nothing to wait for: backend_graph_compute returns only when the CPU backend has finished,
    // so recorded work is already done.
    static void backend_event_wait(ggml_backend_t, ggml_backend_event_t) {}
    static void backend_graph_optimize(ggml_backend_t b, ggml_cgraph* graph, ggml_backend_graph_optimize_params* p);

    // Device.
    static const char* dev_get_name(ggml_backend_dev_t dev) { return of(dev)->spec_.name.c_str(); }
    static const char* dev_get_description(ggml_backend_dev_t dev) { return of(dev)->spec_.description.c_str(); }
    // Both values are copied under the lock, so they come from the same set_memory call. Live
    // buffers do not lower the free figure; it stays as the test set it.
    static void dev_get_memory(ggml_backend_dev_t dev, size_t* free_bytes, size_t* total_bytes) {
        FakeGpuDevice* d = of(dev);
        std::lock_guard<std::mutex> lock(d->mutex_);
        *free_bytes = d->spec_.free_bytes;
        *total_bytes = d->spec_.total_bytes;
    }
    static enum ggml_backend_dev_type dev_get_type(ggml_backend_dev_t dev) { return of(dev)->spec_.type; }
    static void dev_get_props(ggml_backend_dev_t dev, ggml_backend_dev_props* props) {
        FakeGpuDevice* d = of(dev);
        props->name = dev_get_name(dev);
        props->description = dev_get_description(dev);
        // Takes the device mutex itself, so this function must not hold it here. The type can be
        // read without the lock because only the memory figures of spec_ change after
        // construction.
        dev_get_memory(dev, &props->memory_free, &props->memory_total);
        props->type = d->spec_.type;
        props->device_id = nullptr;
        // The capabilities must match the callback tables: the async and host-buffer entries there
        // are null, and the event entries are filled under the same spec_.events flag.
        props->caps = {/* .async = */ false, /* .host_buffer = */ false, /* .buffer_from_host_ptr = */ false,
                       /* .events = */ d->spec_.events};
    }
    static ggml_backend_t dev_init_backend(ggml_backend_dev_t dev, const char*);
    static ggml_backend_buffer_type_t dev_get_buffer_type(ggml_backend_dev_t dev) { return of(dev)->buffer_type(); }
    // Refused operators are turned down first; the rest are put to ggml's CPU device, since a CPU
    // backend does the computing. If no CPU device is registered, everything not refused is
    // accepted.
    static bool dev_supports_op(ggml_backend_dev_t dev, const ggml_tensor* op) {
        FakeGpuDevice* d = of(dev);
        {
            std::lock_guard<std::mutex> lock(d->mutex_);
            if (d->refused_ops_.count(int(op->op))) return false;
        }
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        return cpu == nullptr || ggml_backend_dev_supports_op(cpu, op);
    }
    // Accepts its own buffer type alone, so tensors in host memory or on another fake device count
    // as foreign and have to be copied in.
    static bool dev_supports_buft(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft) {
        return buft == of(dev)->buffer_type();
    }
    static bool dev_offload_op(ggml_backend_dev_t, const ggml_tensor*) { return false; }
    static ggml_backend_event_t dev_event_new(ggml_backend_dev_t dev) {
        ++of(dev)->events_made_;
        return new ggml_backend_event{dev, nullptr};
    }
    static void dev_event_free(ggml_backend_dev_t, ggml_backend_event_t event) { delete event; }
    static void dev_event_synchronize(ggml_backend_dev_t, ggml_backend_event_t) {}
};

// The context of a backend made by make_backend. The ggml_backend given to callers is a member of
// this object, so both share one lifetime.
struct FakeGpuDevice::Backend {
    ggml_backend backend{};
    ggml_backend_t cpu = nullptr;
    FakeGpuDevice::GraphOptimizeHook graph_optimize;
};

void FakeGpuCallbacks::backend_graph_optimize(ggml_backend_t b, ggml_cgraph* graph,
                                              ggml_backend_graph_optimize_params* p) {
    // Installed only when the hook is non-empty; calling an empty std::function would throw.
    ctx(b)->graph_optimize(graph, p);
}

void FakeGpuCallbacks::backend_free(ggml_backend_t b) {
    FakeGpuDevice::Backend* c = ctx(b);
    // The inner backend goes first, while c can still be read. Deleting c also frees b, which lies
    // inside it.
    ggml_backend_free(c->cpu);
    delete c;
}

ggml_status FakeGpuCallbacks::backend_graph_compute(ggml_backend_t b, ggml_cgraph* graph) {
    FakeGpuDevice* d = of(b->device);
    int64_t left = d->fail_in_.load();
    // Counts down across all backends of the device and leaves left at the value before the
    // decrement. Starting from 2, two computes see 2 and 1 and run, the third sees 0 and fails,
    // and the counter rests at -1, where the loop no longer touches it. A compute failed this way
    // is not counted in computes_.
    while (left >= 0 && !d->fail_in_.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return GGML_STATUS_FAILED;
    ++d->computes_;
    // The CPU backend can work on the tensors directly because their data pointers are ordinary
    // host addresses.
    return ggml_backend_graph_compute(ctx(b)->cpu, graph);
}

ggml_backend_t FakeGpuCallbacks::dev_init_backend(ggml_backend_dev_t dev, const char*) {
    FakeGpuDevice* d = of(dev);
    if (d->fail_init_.load()) return nullptr;
    auto* c = new FakeGpuDevice::Backend();
    c->cpu = ggml_backend_cpu_init();
    if (c->cpu == nullptr) {
        delete c;
        return nullptr;
    }
    ggml_backend_cpu_set_n_threads(c->cpu, 2);
    const bool events = d->spec_.events;
    {
        std::lock_guard<std::mutex> lock(d->mutex_);
        // A copy, so the backend can call its hook later without the lock, and a later
        // set_graph_optimize does not affect it.
        c->graph_optimize = d->graph_optimize_;
    }
    // Points into the device rather than the backend, so all backends of one device share a guid,
    // and it outlives them.
    c->backend.guid = &d->guid_;
    // Where the async entries are null, ggml falls back to the buffer's blocking set, get and copy
    // callbacks.
    c->backend.iface = ggml_backend_i{
        /* .get_name            = */ backend_get_name,
        /* .free                = */ backend_free,
        /* .set_tensor_async    = */ nullptr,
        /* .get_tensor_async    = */ nullptr,
        /* .set_tensor_2d_async = */ nullptr,
        /* .get_tensor_2d_async = */ nullptr,
        /* .cpy_tensor_async    = */ nullptr,
        /* .synchronize         = */ nullptr,
        /* .graph_plan_create   = */ nullptr,
        /* .graph_plan_free     = */ nullptr,
        /* .graph_plan_update   = */ nullptr,
        /* .graph_plan_compute  = */ nullptr,
        /* .graph_compute       = */ backend_graph_compute,
        /* .event_record        = */ events ? backend_event_record : nullptr,
        /* .event_wait          = */ events ? backend_event_wait : nullptr,
        /* .graph_optimize      = */ c->graph_optimize ? backend_graph_optimize : nullptr,
    };
    c->backend.device = dev;
    // Must point to the whole Backend object: ctx casts it back, and backend_free deletes through
    // it.
    c->backend.context = c;
    return &c->backend;
}

FakeGpuDevice::FakeGpuDevice(const FakeGpuSpec& spec, ggml_backend_reg_t reg)
    : spec_(spec), reg_(reg), buft_name_(spec.name) {
    // A guid of its own, from the device name, so no two fake devices compare equal.
    for (size_t i = 0; i < sizeof(guid_); ++i) guid_[i] = uint8_t(0xA5 ^ i);
    // Names longer than the guid wrap round and mix into its first bytes again. For "CUDA0", byte
    // 0 is 0xA5 ^ 0x43 = 0xE6 and byte 1 is 0xA4 ^ (0x55 + 1) = 0xF2; "CUDA1" differs from it in
    // byte 4.
    for (size_t i = 0; i < spec_.name.size(); ++i) guid_[i % sizeof(guid_)] ^= uint8_t(spec_.name[i] + i);
    const bool events = spec_.events;
    device_.iface = ggml_backend_device_i{
        /* .get_name             = */ FakeGpuCallbacks::dev_get_name,
        /* .get_description      = */ FakeGpuCallbacks::dev_get_description,
        /* .get_memory           = */ FakeGpuCallbacks::dev_get_memory,
        /* .get_type             = */ FakeGpuCallbacks::dev_get_type,
        /* .get_props            = */ FakeGpuCallbacks::dev_get_props,
        /* .init_backend         = */ FakeGpuCallbacks::dev_init_backend,
        /* .get_buffer_type      = */ FakeGpuCallbacks::dev_get_buffer_type,
        /* .get_host_buffer_type = */ nullptr,
        /* .buffer_from_host_ptr = */ nullptr,
        /* .supports_op          = */ FakeGpuCallbacks::dev_supports_op,
        /* .supports_buft        = */ FakeGpuCallbacks::dev_supports_buft,
        /* .offload_op           = */ FakeGpuCallbacks::dev_offload_op,
        /* .event_new            = */ events ? FakeGpuCallbacks::dev_event_new : nullptr,
        /* .event_free           = */ events ? FakeGpuCallbacks::dev_event_free : nullptr,
        /* .event_synchronize    = */ events ? FakeGpuCallbacks::dev_event_synchronize : nullptr,
    };
    device_.reg = reg;
    // The callbacks get the device back from this pointer, and buft_ below does the same, so the
    // object must never move. Copying is deleted, and create keeps it on the heap.
    device_.context = this;
    buft_.iface = ggml_backend_buffer_type_i{
        /* .get_name         = */ FakeGpuCallbacks::buft_get_name,
        /* .alloc_buffer     = */ FakeGpuCallbacks::buft_alloc_buffer,
        /* .alloc_buffer_n   = */ nullptr,
        /* .get_alignment    = */ FakeGpuCallbacks::buft_get_alignment,
        /* .get_max_size     = */ nullptr,
        /* .get_alloc_size   = */ nullptr,
        /* .get_alloc_size_n = */ nullptr,
        /* .is_host          = */ FakeGpuCallbacks::buft_is_host,
    };
    buft_.device = &device_;
    buft_.context = this;
}

// Holds the lock throughout, so two threads naming the same new registry cannot both make it. The
// registry's list keeps plain pointers, which stay valid because the table never drops a device.
FakeGpuDevice& FakeGpuDevice::create(const FakeGpuSpec& spec) {
    std::lock_guard<std::mutex> lock(table_mutex());
    FakeRegistry* r = find_or_make_registry(spec.registry);
    devices().push_back(std::unique_ptr<FakeGpuDevice>(new FakeGpuDevice(spec, &r->reg)));
    FakeGpuDevice* d = devices().back().get();
    r->devices.push_back(d);
    return *d;
}

void FakeGpuDevice::register_in_ggml() {
    // A second call for the same device does nothing, so it is added to ggml no more than once by
    // this path.
    if (registered_.exchange(true)) return;
    FakeRegistry* r = registry_of(reg_);
    bool add_registry = false;
    {
        std::lock_guard<std::mutex> lock(table_mutex());
        // Claims the registry under the lock, so only the first of its devices registers it. The
        // lock is released before ggml is called, because ggml then asks the registry for its
        // devices and those callbacks take the same mutex.
        add_registry = !r->registered;
        r->registered = true;
    }
    // Registering the registry registers the devices it has; later ones are added alone.
    if (add_registry) ggml_backend_register(reg_);
    ggml_backend_device_register(&device_);
}

// Ends up in dev_init_backend, so it returns null while fail_init is on. The device need not be
// registered in ggml for this.
ggml_backend_t FakeGpuDevice::make_backend() { return ggml_backend_dev_init(&device_, nullptr); }

void FakeGpuDevice::set_memory(size_t free_bytes, size_t total_bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    spec_.free_bytes = free_bytes;
    spec_.total_bytes = total_bytes;
}

void FakeGpuDevice::set_graph_optimize(GraphOptimizeHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    graph_optimize_ = std::move(hook);
}

// The collective's switches and counters live in the registry, so devices with the same registry
// name share them: a failure requested through one can be consumed by a collective made for
// another.
void FakeGpuDevice::offer_comm(bool on) { registry_of(reg_)->comm = on; }
void FakeGpuDevice::fail_next_allreduce() { registry_of(reg_)->fail_next_allreduce = true; }
int64_t FakeGpuDevice::comm_inits() const { return registry_of(reg_)->comm_inits.load(); }
int64_t FakeGpuDevice::comm_frees() const { return registry_of(reg_)->comm_frees.load(); }
int64_t FakeGpuDevice::allreduces() const { return registry_of(reg_)->allreduces.load(); }

void FakeGpuDevice::refuse_op(enum ggml_op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refusals add up and last as long as the device; repeating one changes nothing.
    refused_ops_.insert(int(op));
}

}  // namespace vxg_test
