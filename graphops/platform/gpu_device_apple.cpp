// The system's default Metal device through the runtime; references follow the create
// and new rules (the caller owns them and releases them).
#include "platform/gpu_device.h"

#include "platform/objc_message_apple.h"

extern "C" id MTLCreateSystemDefaultDevice(void);

namespace vxg::platform {

using objc_apple::send;

GpuDevice gpu_default_device() { return (void*)MTLCreateSystemDefaultDevice(); }

bool gpu_device_supports_family(GpuDevice device, int64_t family) {
    return device && send<BOOL, long>(device, "supportsFamily:", static_cast<long>(family));
}

void gpu_device_release(GpuDevice device) { objc_apple::release(device); }

GpuQueue gpu_new_command_queue(GpuDevice device) { return device ? send<id>(device, "newCommandQueue") : nullptr; }

void gpu_queue_release(GpuQueue queue) { objc_apple::release(queue); }

GpuBuffer gpu_new_shared_buffer(GpuDevice device, uint64_t length) {
    if (!device) return nullptr;
    // Options 0: shared storage, default cache mode.
    return send<id, unsigned long, unsigned long>(device, "newBufferWithLength:options:",
                                                  static_cast<unsigned long>(length), 0ul);
}

void* gpu_buffer_contents(GpuBuffer buffer) { return buffer ? send<void*>(buffer, "contents") : nullptr; }

void gpu_buffer_release(GpuBuffer buffer) { objc_apple::release(buffer); }

void gpu_device_standin_configure(const GpuDeviceStandin&) {}

GpuStandinCounts gpu_device_standin_counts() { return {}; }

}  // namespace vxg::platform
