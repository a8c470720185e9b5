#pragma once
// Batched decode of one token for each of several sequences of one GPT-OSS model: the
// call's arguments, the per-sequence window path and the arena path of the backend
// types that keep graphs.

#include <cstdint>

#include "graphops/gptoss.h"

namespace vxg_gptoss {

struct BatchedArgs {
    const VXGgmlGptOssLayerDesc* layers;
    int n_layers, n_seqs;
    const void* hidden;       // n_seqs rows of layers[0].hidden F32 values
    void* const* k_caches;    // layer-major: layer * n_seqs + sequence
    void* const* v_caches;
    const int* cache_rows;    // per sequence
    const int* positions;     // per sequence
    void* logits;             // n_seqs x vocab F32, or null
    int vocab;
    const void* lm_head;
    int lm_head_type;
    int64_t lm_head_ne0, lm_head_ne1, lm_head_bytes;
    const void* final_norm;
    int* out_tokens;          // per sequence, or null
    int want_logits;

    int hidden_size() const { return layers[0].hidden; }
    void* k_cache(int layer, int seq) const { return k_caches[size_t(layer) * size_t(n_seqs) + size_t(seq)]; }
    void* v_cache(int layer, int seq) const { return v_caches[size_t(layer) * size_t(n_seqs) + size_t(seq)]; }
    // Rows every sequence attends over: the longest sequence's.
    int rows() const;
};

// While set on a thread, the arena hooks do nothing there: the batched paths manage the
// windows and slots themselves.
inline thread_local bool g_gob_guard = false;

class GobGuardScope {
public:
    GobGuardScope() : saved_(g_gob_guard) { g_gob_guard = true; }
    ~GobGuardScope() { g_gob_guard = saved_; }
    GobGuardScope(const GobGuardScope&) = delete;
    GobGuardScope& operator=(const GobGuardScope&) = delete;

private:
    bool saved_;
};

// Each sequence against its own key/value windows; logits must be non-null.
int gob_decode_batched_window(const BatchedArgs& a);

// The greedy token of each row of n rows of vocab logits (the first maximum).
void gob_argmax_rows(const float* logits, int n, int vocab, int* out);

}  // namespace vxg_gptoss
