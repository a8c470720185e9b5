#pragma once
// Tensor tracing: VX_GLM_TRACE names the layers whose intermediate tensors stay graph
// outputs, and every computation of such a graph prints one summary line per tensor.

#include <string>

#include "ggml.h"

namespace vxg_glm {

struct graph_build_result;

struct trace_entry {
    std::string name;
    ggml_tensor* tensor = nullptr;
};

// VX_GLM_TRACE as first read in this process (unset: empty).
const std::string& trace_setting();

// Whether the setting selects layer: "all", or the decimal layer as a whole comma-separated item.
bool trace_selects(const std::string& setting, int layer);

// "<point>-<layer>.r<part>", at most 127 characters.
std::string trace_name(const char* point, int layer, int part);

// One "[glm-trace] " line per traced tensor of the result, in build order.
void print_traces(const graph_build_result& result);

}  // namespace vxg_glm
