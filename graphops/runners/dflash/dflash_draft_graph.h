#pragma once
// The draft block's graph: every draft layer over the injected context and the block,
// then the argmax head or the selector's candidates and scores.

#include <array>
#include <vector>

#include "ggml.h"
#include "runners/dflash/dflash_binder.h"
#include "runners/dflash/dflash_conv.h"
#include "runners/dflash/dflash_draft_args.h"

namespace vxg_dflash {

struct DraftGraph {
    ggml_cgraph* graph = nullptr;
    ggml_tensor *tokens = nullptr, *positions = nullptr, *mask = nullptr;
    // argmax: ids, probs; selector: candidates, first-row scores, transitions (or null).
    std::array<ggml_tensor*, 3> outputs{};
    DfConvShifts shifts;
    // Set when the backend cannot run the selector's top-k node.
    bool topk_refused = false;
    // Set when the layers and taps need more metadata than the context holds.
    bool no_room = false;
};

// Builds into ctx and binds every weight and cache through binder.
void build_draft_graph(ggml_context* ctx, const DraftArgs& a, DfBinder& binder, DraftGraph& g);

// The host destinations and byte counts of the outputs, in their order.
struct DraftOutput {
    void* host;
    size_t bytes;
};
std::array<DraftOutput, 3> draft_outputs(const DraftArgs& a);

}  // namespace vxg_dflash
