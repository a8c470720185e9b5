#pragma once
// The Metal device, command queue and shared-storage buffers that the library's own
// Metal services use beside ggml's backend. On Linux a stand-in device that answers the
// GPU-family query as a test configured it and keeps its buffers in host memory.

#include <cstdint>
#include <vector>

namespace vxg::platform {

using GpuDevice = void*;
using GpuQueue = void*;
using GpuBuffer = void*;

// The GPU family that marks devices on which the newer shading language is imposed.
constexpr int64_t kGpuFamilyMetal3 = 5002;

// A new reference to the system's default device; null when there is none.
GpuDevice gpu_default_device();
bool gpu_device_supports_family(GpuDevice device, int64_t family);
void gpu_device_release(GpuDevice device);

GpuQueue gpu_new_command_queue(GpuDevice device);
void gpu_queue_release(GpuQueue queue);

// A shared-storage buffer of exactly length bytes whose contents the host reads and
// writes directly; null on failure.
GpuBuffer gpu_new_shared_buffer(GpuDevice device, uint64_t length);
void* gpu_buffer_contents(GpuBuffer buffer);
void gpu_buffer_release(GpuBuffer buffer);

// Stand-in controls (no-ops on macOS).
struct GpuDeviceStandin {
    bool present = true;
    std::vector<int64_t> families = {kGpuFamilyMetal3};
    bool queue_fails = false;
};
void gpu_device_standin_configure(const GpuDeviceStandin& config);

// What the stand-in has handed out, to check that references are released.
struct GpuStandinCounts {
    int64_t devices_live = 0;
    int64_t queues_live = 0;
    int64_t buffers_live = 0;
    int64_t buffers_created = 0;
};
GpuStandinCounts gpu_device_standin_counts();

}  // namespace vxg::platform
