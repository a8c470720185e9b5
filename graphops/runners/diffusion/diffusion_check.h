#pragma once
// What the diffusion entries check of their records and head before anything is bound:
// every shape ggml would assert on and every region a view or download could overrun.

#include <cstdint>
#include <string>

#include "graphops/diffusion.h"
#include "runners/shared/layer_call.h"

namespace vxg_diffusion {

constexpr int kLayerDescBytes = 528;

struct BlockArgs {
    const char* label;  // "Diffusion model decode"
    int n_embd, n_tokens, n_past;
};

// "" when n records describe layers the block can run through, else the refusal.
// freqs: the factor record of the non-sliding layers (the layer entry: its own).
std::string layers_refusal(const VXGgmlDiffusionLayerDesc* records, int n, const BlockArgs& a,
                           const VXGgmlDiffusionLayerDesc* freqs);

// The model-decode record of the factors: the first, in layer order, that has both.
const VXGgmlDiffusionLayerDesc* shared_freqs(const VXGgmlDiffusionLayerDesc* records, int n);

// Of the factor record's count, those the non-sliding layers of n checked records read.
int freqs_read(const VXGgmlDiffusionLayerDesc* records, int n, const VXGgmlDiffusionLayerDesc* freqs);

// An output head of n_rows rows of n_embd in, n_vocab of each row's output_ne1 logits out.
struct HeadArgs {
    const char* label;
    int n_embd, n_rows, n_vocab;
    vxg::LayerWeight output;
};
std::string head_refusal(const HeadArgs& h);

}  // namespace vxg_diffusion
