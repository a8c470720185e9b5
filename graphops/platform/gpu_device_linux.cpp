// A stand-in for the system's default Metal device: it answers the family query from
// its configuration and keeps queues and shared buffers in host memory.
#include "platform/gpu_device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace vxg::platform {

namespace {

struct StandinDevice {
    std::vector<int64_t> families;
};

struct StandinQueue {};

struct StandinBuffer {
    void* bytes = nullptr;
    uint64_t length = 0;
};

// Counters are constant-initialised so releases at process exit may still touch them.
std::atomic<int64_t> g_devices_live{0};
// These counters rise on each successful creation and fall on each release of a non-null handle,
// so a test finds them back at their earlier values once its references are gone.
std::atomic<int64_t> g_queues_live{0};
std::atomic<int64_t> g_buffers_live{0};
// Never decremented: two buffers created and one released give buffers_live 1 and buffers_created
// 2.
std::atomic<int64_t> g_buffers_created{0};

// Built on first call, so the configuration can be used even while other static objects are still
// being initialised.
std::mutex& config_mutex() {
    static std::mutex m;
    return m;
}

GpuDeviceStandin& config() {
    static GpuDeviceStandin c;
    return c;
}

}  // namespace

GpuDevice gpu_default_device() {
    std::lock_guard<std::mutex> lock(config_mutex());
    if (!config().present) return nullptr;
    // The device takes its own copy of the family list, so a later configure call changes only
    // devices handed out afterwards.
    auto* d = new StandinDevice{config().families};
    ++g_devices_live;
    return d;
}

bool gpu_device_supports_family(GpuDevice device, int64_t family) {
    if (!device) return false;
    const auto& families = static_cast<StandinDevice*>(device)->families;
    return std::find(families.begin(), families.end(), family) != families.end();
}

void gpu_device_release(GpuDevice device) {
    if (!device) return;
    delete static_cast<StandinDevice*>(device);
    --g_devices_live;
}

GpuQueue gpu_new_command_queue(GpuDevice device) {
    if (!device) return nullptr;
    {
        // Unlike the family list, queue_fails is read at each call, so it also affects existing
        // devices and holds until the next configure.
        std::lock_guard<std::mutex> lock(config_mutex());
        if (config().queue_fails) return nullptr;
    }
    ++g_queues_live;
    return new StandinQueue;
}

void gpu_queue_release(GpuQueue queue) {
    if (!queue) return;
    delete static_cast<StandinQueue*>(queue);
    --g_queues_live;
}

// A zero length counts as a failure. Memory starts zeroed, and the counters move only once calloc
// has succeeded.
GpuBuffer gpu_new_shared_buffer(GpuDevice device, uint64_t length) {
    if (!device || length == 0) return nullptr;
    void* bytes = std::calloc(1, static_cast<size_t>(length));
    if (!bytes) return nullptr;
    ++g_buffers_live;
    ++g_buffers_created;
    return new StandinBuffer{bytes, length};
}

void* gpu_buffer_contents(GpuBuffer buffer) { return buffer ? static_cast<StandinBuffer*>(buffer)->bytes : nullptr; }

void gpu_buffer_release(GpuBuffer buffer) {
    if (!buffer) return;
    auto* b = static_cast<StandinBuffer*>(buffer);
    std::free(b->bytes);
    delete b;
    --g_buffers_live;
}

void gpu_device_standin_configure(const GpuDeviceStandin& c) {
    std::lock_guard<std::mutex> lock(config_mutex());
    config() = c;
}

// Each counter is loaded separately, so the four values form one consistent picture only while no
// other thread creates or releases.
GpuStandinCounts gpu_device_standin_counts() {
    return {g_devices_live.load(), g_queues_live.load(), g_buffers_live.load(), g_buffers_created.load()};
}

}  // namespace vxg::platform
