// The host step of one offloaded expert layer.
#include <string>

#include "runtime/host_moe_segment.h"
#include "runtime/last_error.h"

namespace vxg {

// The expert computation itself joins here with the routed-expert graph and the decode
// team; until then a segment cannot be served.
bool host_moe_compute_segment(const HostMoeSegment& segment, std::vector<float>& out, const char* tag,
                              HostMoeStagedInputs* staged, bool allow_device, bool* uploaded) {
    if (uploaded) *uploaded = false;
    const std::string prefix = tag ? tag : "";
    if (!segment.input || !segment.ids || !segment.weights || !segment.output) {
        set_last_error(prefix + ": incomplete host-MoE segment binding.");
        return false;
    }
    (void)out;
    (void)staged;
    (void)allow_device;
    set_last_error(prefix + ": host-MoE expert computation is not available.");
    return false;
}

bool host_moe_execute_segments(ggml_cgraph* graph, const std::vector<HostMoeSegment>& segments,
                               const std::vector<int>& ends, const char* tag, ggml_backend_t backend) {
    (void)graph;
    (void)segments;
    (void)ends;
    (void)backend;
    set_last_error(std::string(tag ? tag : "") + ": host-MoE expert computation is not available.");
    return false;
}

}  // namespace vxg
