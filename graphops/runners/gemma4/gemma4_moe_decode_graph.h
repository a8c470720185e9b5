#pragma once
// The single-token graph of a Gemma 4 mixture-of-experts model (one layer or all): the
// dense decoder's attention half on each record's geometry, then the mixture-of-experts
// block; kept or rebuilt as the dense decode graph is.

#include <cstddef>
#include <vector>

#include "runners/gemma4/gemma4_decode_graph.h"
#include "runners/gemma4/gemma4_moe_block.h"
#include "runners/gemma4/gemma4_moe_view.h"

namespace vxg_gemma4 {

struct MoeDecodeGraph {
    G4DecodeGraph g;
    std::vector<MoeBlockTensors> blocks;
    std::vector<vxg::HostMoeSegment> segments;
    std::vector<int> ends;
};

// Where a layer's experts run.
struct MoeExperts {
    bool cpu;        // a host segment computes them
    bool device;     // the expert weights are in the graph
    bool reference;  // cpu and device: the device result checks the host one
};

struct MoeDecodeBuild {
    G4BuildMode mode;
    const char* label;  // entry name: "<label>: failed to build KV cache views."
    size_t nodes;
    std::vector<MoeExperts> experts;  // per layer
};

// 1, or 0 with the last error set (the segment ends included).
int build_moe_decode_graph(ggml_context* ctx, const MoeDesc* records, const MoeModelView& view,
                           const std::vector<LayerGeometry>& geo, const WindowPlan& plan, const MoeDecodeBuild& b,
                           MoeDecodeGraph& m);

// Weights, norms, caches and masks on caller memory, then the rotary factors and the head.
void bind_moe_decode_graph(vxg::HostBindContext& bc, const MoeDesc* records, const MoeModelView& view,
                           MoeDecodeGraph& m);

}  // namespace vxg_gemma4
