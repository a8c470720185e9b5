#pragma once
// A batched Gemma 4 decode call: the shared model in the single-token argument record
// (its position, caches and token unused) and what each sequence brings of its own.

#include <cstdint>
#include <vector>

#include "runners/gemma4/gemma4_decode_args.h"

namespace vxg_gemma4 {

struct G4BatchedArgs {
    Gemma4DecodeArgs m{};    // weights, per-layer geometry (kv_sources never null), head
    int n_seqs = 0;
    const float* hidden = nullptr;      // [S][n_embd]
    const int* positions = nullptr;     // [S]
    void* const* k_caches = nullptr;    // [L x S], layer-major
    void* const* v_caches = nullptr;
    const int* kv_rows = nullptr;       // [L x S]
    const int* tokens = nullptr;        // [S] in token mode
    const float* ple_inputs = nullptr;  // [S][L x ple_dim] in precomputed mode
    // Per-layer rotary factors (global layers only); null: m.rope_freqs on every layer.
    const float* const* layer_freqs = nullptr;
    const int* layer_n_freqs = nullptr;

    size_t at(int l, int s) const { return size_t(l) * size_t(n_seqs) + size_t(s); }
    // Rotary factors of layer l and their count (null, 0 on a ring layer or without).
    const float* freqs(int l, bool ring, int& n) const;
};

// Where one sequence's token goes in one layer and what it attends.
struct G4SeqWindow {
    int32_t capacity = 0;  // rows per key/value head of the source's cache
    int32_t window = 0;    // rows attended from row 0
    int32_t valid = 0;     // of them, the rows that hold positions (the rest are masked)
    int64_t row = 0;       // the row written (owning layers)
};

struct G4BatchedLayerPlan {
    int head_dim = 0, kv_heads = 0;
    int64_t q_width = 0, kv_width = 0;
    int source = 0;
    bool sharing = false, ring = false;
    std::vector<G4SeqWindow> seq;
};

// The window of len rows (of which valid hold positions) on a cache of capacity rows:
// padded to 256-row blocks, capped at the capacity, where graphs are kept (keep_shapes)
// or the head width is 512 or 576.
int32_t g4_batched_window(int32_t len, int32_t capacity, int head_dim, bool keep_shapes);

}  // namespace vxg_gemma4
