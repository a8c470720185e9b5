#pragma once
// The decoder and encoder graphs of the causal 3-D VAE, built from the blocks in time
// chunks that the tap cache links.

#include <cstdint>

#include "ggml.h"
#include "graphops/wan.h"
#include "media/wan/wan_vae_blocks.h"

namespace vxg::wan {

// Latent [W, H, C, T] to frames [W', H', C', T'], one chunk per latent frame.
ggml_tensor* wan_vae_decode(WanVaeBuild& b, const VXGgmlWanVaeDecodeDesc& d, ggml_tensor* latent);
// Video [W, H, C, T] to the latent mean: one frame, then four frames per chunk.
ggml_tensor* wan_vae_encode(WanVaeBuild& b, const VXGgmlWanVaeEncodeDesc& d, ggml_tensor* video);

// The encoder's chunk g of a T-frame video: frames [first, end).
struct WanFrameRange {
    int64_t first = 0;
    int64_t end = 0;
};
int wan_vae_encode_chunk_count(int64_t T);
WanFrameRange wan_vae_encode_chunk(int64_t T, int g);

// Node budget of one call: grows with the picture and the GEMM split, per time chunk.
int64_t wan_vae_node_budget(int64_t W, int64_t H, int64_t f, int64_t chunks);
// ggml context bytes for a graph of that budget.
size_t wan_vae_context_bytes(int64_t nodes);

}  // namespace vxg::wan
