#pragma once
// The verification graph of a Gemma 4 mixture-of-experts model: N candidate rows through
// every layer in one graph, their keys and values written into the caches. On long
// chunks a layer runs tile by tile (attention, output projection and both feed-forward
// branches), so its intermediates are bounded by the tile's rows.

#include <cstdint>
#include <deque>
#include <vector>

#include "runners/gemma4/gemma4_moe_block.h"
#include "runners/gemma4/gemma4_verify_graph.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg_gemma4 {

// A mask [kn, qn] of queries at positions qp .. and keys at positions kp ..; win > 0
// limits how far back a query sees. Shared by every layer and tile of the same shape.
struct MoeTileMask {
    int64_t kn, qn, qp, kp, win;
    ggml_tensor* t;
    std::vector<uint16_t> host;
};

struct MoeVerifyGraph {
    G4VerifyGraph g;  // rows, inputs, layers, untiled masks, plan boundaries
    std::deque<MoeTileMask> tile_masks;
    std::vector<MoeBlockTensors> blocks;
    std::vector<ggml_tensor*> routing;  // per layer (a tiled layer's last tile)
    std::vector<vxg::HostMoeSegment> segments;
    std::vector<int> ends;
    ggml_tensor* out = nullptr;
};

// Rows per tile (VX_G4_MOE_ATTN_TILE, read once; unset or below 256: 1024).
int moe_verify_tile();

// The mask of these five values, created on first use; its values follow the causal,
// window and bidirectional rules over the call's rows.
ggml_tensor* moe_tile_mask(ggml_context* ctx, MoeVerifyGraph& m, int64_t kn, int64_t qn, int64_t qp, int64_t kp,
                           int64_t win);
void fill_moe_tile_mask(MoeTileMask& t, int position, int n_rows, const uint8_t* bidir);

// The graph size of n_rows rows over n_layers layers in tiles of tile rows (its context:
// vxg::graph_context_bytes).
size_t moe_verify_graph_nodes(int n_rows, int tile, int n_layers);

// 1, or 0 with the last error set (the segment ends included).
int build_moe_verify_graph(ggml_context* ctx, const MoeDesc* records, const Gemma4VerifyArgs& va,
                           const std::vector<LayerGeometry>& geo, bool plan_mode, int tile, MoeVerifyGraph& m);

void bind_moe_verify_graph(vxg::HostBindContext& bc, const MoeDesc* records, const Gemma4VerifyArgs& va,
                           MoeVerifyGraph& m);

// After allocation: rows, positions, factors and masks.
void feed_moe_verify_inputs(const Gemma4VerifyArgs& va, const MoeVerifyGraph& m);

}  // namespace vxg_gemma4
