#pragma once
// One cached graph of a DeepSeek model (context, graph, scheduler and inputs). Its
// fields come with the graph cache; until then a cached graph owns nothing.

namespace vxg_dsv4 {

struct graph_build_result {};

}  // namespace vxg_dsv4
