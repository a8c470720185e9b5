#include "runners/gemma4/gemma4_batched_args.h"

#include <algorithm>

namespace vxg_gemma4 {

const float* G4BatchedArgs::freqs(int l, bool ring, int& n) const {
    n = 0;
    if (ring) return nullptr;
    const float* f = layer_freqs ? layer_freqs[l] : m.rope_freqs;
    const int count = layer_freqs ? layer_n_freqs[l] : m.n_rope_freqs;
    if (!f || count <= 0) return nullptr;
    // One length on every layer: the widest layer's pairs, of which each reads its own.
    n = std::min(count, m.rotary_pairs());
    return f;
}

int32_t g4_batched_window(int32_t len, int32_t capacity, int head_dim, bool keep_shapes) {
    if (!keep_shapes && head_dim != 512 && head_dim != 576) return len;
    // Rounded in 64 bits: near the top of the int range the block end is past it.
    return int32_t(std::min<int64_t>(capacity, (int64_t(len) + 255) / 256 * 256));
}

}  // namespace vxg_gemma4
