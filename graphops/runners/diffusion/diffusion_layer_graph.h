#pragma once
// One diffusion layer over the block's rows: attention over the committed prefix and the
// whole block (no causal order inside it), then a dense and a routed-expert branch side
// by side. Shared by the layer and the whole-model entries; its tensors are bound as
// they are made.

#include <vector>

#include "ggml.h"
#include "graphops/diffusion.h"
#include "runners/diffusion/diffusion_mask_cache.h"
#include "runners/shared/host_tensor_binder.h"
#include "runtime/host_moe/host_moe_segment.h"

namespace vxg_diffusion {

using Desc = VXGgmlDiffusionLayerDesc;

// The block's rows and positions, and the key/value length every layer pads to.
struct BlockShape {
    int n_embd = 0, n_tokens = 0, n_past = 0;
    int hi = 0;    // n_past + n_tokens: the visible end
    int cols = 0;  // hi rounded up to a multiple of 256
};
BlockShape block_shape(int n_embd, int n_tokens, int n_past);

// First visible column of layer d: past the window on a sliding layer.
int visible_start(const Desc& d, int n_past);

struct LayerBuild {
    ggml_context* ctx;
    vxg::HostBindContext* bc;
    BlockShape shape;
    ggml_tensor* positions;  // I32 [n_tokens]
    ggml_tensor* freqs;      // factors of the non-sliding layers, or null
    float eps;
    int layer;               // index of its host segment
    std::vector<vxg::HostMoeSegment>* segments;
    std::vector<DecodeMask>* masks;  // held until the call is done with them
};

// x [n_embd, n_tokens] through layer d. Null when the backend cannot run the attention.
ggml_tensor* build_diffusion_layer(const Desc& d, ggml_tensor* x, const LayerBuild& b);

// Builds a graph of nodes nodes: each host segment's three outputs, then out.
ggml_cgraph* expand_diffusion_graph(ggml_context* ctx, size_t nodes, const std::vector<vxg::HostMoeSegment>& segs,
                                    ggml_tensor* out);

}  // namespace vxg_diffusion
