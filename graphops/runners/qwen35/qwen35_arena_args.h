#pragma once
// The argument list of the Qwen 3.5 arena batched decode.

#include <algorithm>
#include <cstdint>

#include "runners/qwen35/qwen35_decode_args.h"

namespace vxg_q35arena {

struct QabArgs {
    vxg_q35::Q35DecodeArgs d;  // model, geometry, head and table; kv_rows unused
    int n_seqs = 0;
    const int32_t *token_ids = nullptr, *positions = nullptr, *rope_positions = nullptr;
    void* const* k_caches = nullptr;
    void* const* v_caches = nullptr;
    void* const* conv_states = nullptr;
    void* const* ssm_states = nullptr;
    const int32_t *state_from_host = nullptr, *cache_rows = nullptr;
    int32_t* out_tokens = nullptr;
    int return_logits = 0;
    const float* hidden_rows = nullptr;  // hidden variant

    bool hidden_mode() const { return hidden_rows != nullptr; }
    // The a-th attention layer's cache of sequence s, the d-th delta-net layer's state.
    void* k_cache(int a, int s) const { return k_caches[s + int64_t(n_seqs) * a]; }
    void* v_cache(int a, int s) const { return v_caches[s + int64_t(n_seqs) * a]; }
    void* conv_state(int d, int s) const { return conv_states[s + int64_t(n_seqs) * d]; }
    void* ssm_state(int d, int s) const { return ssm_states[s + int64_t(n_seqs) * d]; }
    int n_attention() const {
        int n = 0;
        for (int l = 0; l < d.n_layers; ++l) n += d.layers[l].kind == 0;
        return n;
    }
    int n_delta() const { return d.n_layers - n_attention(); }
};

// The rows an arena grows by: 256 for backend type 3, else 1024.
inline int64_t qab_row_step(bool cuda) { return cuda ? 256 : 1024; }

// Type 3: the rows a sequence's attention reads, the multiple of 256 above its position
// capped at its cache rows.
inline int qab_window(int64_t position, int64_t cache_rows) {
    return int(std::min<int64_t>((position / 256 + 1) * 256, cache_rows));
}

// The lanes of a step: the smallest power of two covering n_seqs, at least 2.
inline int qab_lanes(int n_seqs) {
    int n = 2;
    while (n < n_seqs) n *= 2;
    return n;
}

}  // namespace vxg_q35arena
