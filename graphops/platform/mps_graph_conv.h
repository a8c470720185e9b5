#pragma once
// The MPSGraph pieces of the vendor 2-D convolution: a graph of one convolution with its
// placeholders, tensor data over shared buffers, and a run on a command queue. On Linux
// a stand-in that computes the same convolution directly from the buffers.

#include <cstdint>

#include "platform/gpu_device.h"

namespace vxg::platform {

// Whether this build has the convolution at all. Without it the caller runs its plain
// convolution instead.
bool mps_conv_graph_supported();

// NCHW input, OIHW kernel; the same stride and padding on both axes, dilation 1.
struct MpsConvShape {
    int32_t batch = 0;
    int32_t in_channels = 0;
    int32_t in_height = 0;
    int32_t in_width = 0;
    int32_t out_channels = 0;
    int32_t kernel_height = 0;
    int32_t kernel_width = 0;
    int32_t stride = 1;
    int32_t padding = 0;
    bool kernel_is_f16 = false;
};

// The graph with its input placeholder x, kernel placeholder w and result tensor y.
struct MpsConvGraph {
    void* graph = nullptr;
    void* x = nullptr;
    void* w = nullptr;
    void* y = nullptr;
};

// Builds x, w, the convolution and (F16 kernel) the casts around it. False, with
// nothing built, when the convolution descriptor cannot be made.
bool mps_build_conv_graph(const MpsConvShape& shape, MpsConvGraph* out);
void mps_release_conv_graph(MpsConvGraph* graph);

enum class MpsDataType { kFloat32, kFloat16 };

// Tensor data of the given NCHW/OIHW extents over a buffer; null on failure.
void* mps_tensor_data(GpuBuffer buffer, const int64_t shape[4], MpsDataType type);
void mps_tensor_data_release(void* data);

// Runs the graph with feeds {x, w} and result y; complete when it returns.
void mps_run_conv_graph(GpuQueue queue, const MpsConvGraph& graph, void* x_data, void* w_data, void* y_data);

// What the stand-in has done (zero on macOS).
struct MpsStandinCounts {
    int64_t graphs_built = 0;
    int64_t graphs_live = 0;
    int64_t runs = 0;
};
MpsStandinCounts mps_standin_counts();

}  // namespace vxg::platform
