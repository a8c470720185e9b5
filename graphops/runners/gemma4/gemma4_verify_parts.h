#pragma once
// Graph pieces the dense and the mixture-of-experts verification graphs share: head
// slices of projections, per-head norm and rotation over the rows, row windows, masks
// keyed by shape, and each layer's fresh rows written into its caches.

#include <cstdint>

#include "ggml.h"
#include "runners/gemma4/gemma4_verify_graph.h"

namespace vxg_gemma4 {

// Columns [first, first + n) of every row of p [cols, R] as a contiguous [hd, n / hd, R].
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n, int64_t hd);
// Columns [first, first + n) of p [cols, R], contiguous.
ggml_tensor* cols_of(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n);
// Per-head RMS-norm (times w) and NeoX rotation of layer l at the positions pos.
ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* v, ggml_tensor* w, ggml_tensor* pos, ggml_tensor* freqs,
                       const Gemma4DecodeArgs& a, int l);
// Rows [r0, r0 + n) of t [hd, rows, heads].
ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* t, int64_t r0, int64_t n);
// Zero rows appended up to len, then the cache type unless it is F32.
ggml_tensor* attn_rows(ggml_context* ctx, ggml_tensor* t, int64_t len, int kv_type);
// The graph's mask of this key (created, as an input, on first use).
ggml_tensor* mask_tensor(ggml_context* ctx, G4VerifyGraph& g, VerifyMask key);
// An untiled mask's values: causal over the n rows after n_valid - n earlier keys.
void fill_untiled(VerifyMask& m, int n, const uint8_t* bidir);
// An owning layer's projections of h [embd, R] as [hd, heads, R] (fused or separate);
// with separate projections the queries only when asked for.
struct VerifyQkv {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
};
VerifyQkv verify_qkv(ggml_context* ctx, const G4LayerTensors& t, ggml_tensor* h, const LayerGeometry& geom,
                     bool queries);
// The fresh keys and values of an owning layer l (k, v [hd, nkv, R]), its previous ring
// window copies and the cache writes; false (prev_failure set) when a view fails.
bool fresh_rows(ggml_context* ctx, const Gemma4VerifyArgs& va, const LayerGeometry& geom, int l, ggml_tensor* k,
                ggml_tensor* v, G4VerifyGraph& g, const char* prev_failure);

}  // namespace vxg_gemma4
