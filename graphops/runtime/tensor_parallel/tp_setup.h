#pragma once
// Setting up tensor-parallel ranks: one per device, or loopback instances on one device.

#include <atomic>
#include <cstdint>

namespace vxg {

// Geometry across processes: 0 = not set.
extern std::atomic<int32_t> g_tp_global_degree;
extern std::atomic<int32_t> g_tp_rank_offset;

bool tp_loopback_init(int backend_type, int ranks);
int tp_device_description(int backend_type, int device, char* buffer, int size);

}  // namespace vxg

bool vxg_multi_device_init(int backend_type, const int* devices, int n, bool collectives);
