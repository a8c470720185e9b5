#include "runners/gemma4/gemma4_batched_args.h"

#include <algorithm>

namespace vxg_gemma4 {

const float* G4BatchedArgs::freqs(int l, bool ring, int& n) const {
    n = 0;
    if (ring) return nullptr;
    const float* f = layer_freqs ? layer_freqs[l] : m.rope_freqs;
    const int count = layer_freqs ? layer_n_freqs[l] : m.n_rope_freqs;
    if (!f || count <= 0) return nullptr;
    n = count;
    return f;
}

int32_t g4_round_up_256(int32_t n) { return int32_t((int64_t(n) + 255) / 256 * 256); }

int32_t g4_batched_window(int32_t len, int32_t capacity, int head_dim, bool keep_shapes) {
    if (!keep_shapes && head_dim != 512 && head_dim != 576) return len;
    return std::min(capacity, g4_round_up_256(len));
}

}  // namespace vxg_gemma4
