// macOS: the MPSGraph convolution is not written yet. Until it is, the build reports it
// unsupported, so the callers take their plain convolution, as a device without it would.
#include "platform/mps_graph_conv.h"

namespace vxg::platform {

bool mps_conv_graph_supported() { return false; }

bool mps_build_conv_graph(const MpsConvShape&, MpsConvGraph*) { return false; }

void mps_release_conv_graph(MpsConvGraph* graph) {
    if (graph) *graph = MpsConvGraph{};
}

void* mps_tensor_data(GpuBuffer, const int64_t[4], MpsDataType) { return nullptr; }

void mps_tensor_data_release(void*) {}

void mps_run_conv_graph(GpuQueue, const MpsConvGraph&, void*, void*, void*) {}

MpsStandinCounts mps_standin_counts() { return {}; }

}  // namespace vxg::platform
