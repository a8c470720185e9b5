#pragma once
// The argument list of the dense Gemma 4 model decode as one record, and what the call
// derives from it before building anything.

#include <cstdint>

#include "runners/shared/layer_matrix.h"
#include "runners/shared/rope_factors.h"

namespace vxg_gemma4 {

using vxg::LayerMatrix;
using vxg::ModelMatrix;

struct Gemma4DecodeArgs {
    float* hidden;
    int n_embd, n_layers;
    const float* const* attn_norm;
    LayerMatrix wq;
    const float* const* attn_q_norm;
    const float* const* attn_k_norm;
    LayerMatrix wo;
    const float* const* attn_post_norm;
    const float* const* ffn_norm;
    LayerMatrix ffn_gate_up, ffn_down;
    const float* const* ffn_post_norm;
    void* const* k_caches;
    void* const* v_caches;
    const int *head_dims, *n_kv_heads, *kv_rows, *swa_layers, *kv_sources;
    const float *rope_bases, *layer_scales;
    int n_heads, position, swa_window;
    const float* rope_freqs;
    int n_rope_freqs;
    const int* n_rots;
    const float* ple_inputs;
    int ple_dim;
    LayerMatrix ple_gate, ple_proj;
    const float* const* ple_post_norm;
    int kv_type;
    LayerMatrix wk, wv;
    float* logits;
    int n_vocab;
    ModelMatrix output;
    const float* output_norm;
    ModelMatrix ple_tok_embd;
    int token;
    ModelMatrix ple_model_proj;
    const float* ple_proj_norm;
    int tp_degree;
    void** tp_plan_out;
    LayerMatrix ffn_gate, ffn_up;
    float eps, final_softcap;

    // Per-layer inputs come from the token's row of the table.
    bool token_path() const { return token >= 0 && ple_dim > 0 && ple_tok_embd.ptr; }
    // Per-layer inputs come precomputed from the caller.
    bool ple_given() const { return !token_path() && ple_inputs && ple_dim >= 1; }
    bool has_ple() const { return token_path() || ple_given(); }
    // The norm, output head and soft-cap are in the graph.
    bool head_in_graph() const { return logits && output.ptr && output_norm && n_vocab > 0; }
    int out_count() const { return head_in_graph() ? n_vocab : n_embd; }
    float* out_dst() const { return head_in_graph() ? logits : hidden; }
    // Layer l uses separate key and value projections.
    bool separate_kv(int l) const { return wk.has(l) && kv_sources[l] == l; }
    bool separate_gate(int l) const { return ffn_gate.has(l); }
    // Layer l has a per-layer-input block.
    bool ple_block(int l) const { return ple_gate.has(l) && has_ple(); }
    // The rank pool key: the model's first weight and first key cache.
    const void* key_weight() const { return n_layers > 0 && attn_norm ? attn_norm[0] : nullptr; }
    const void* key_cache() const { return n_layers > 0 && k_caches ? k_caches[0] : nullptr; }
    // Rotary pairs of the widest layer rotated with factors (a sharing layer follows its
    // source's ring flag); 0 when none is. Only on checked arguments.
    int rotary_pairs() const {
        return vxg::rope_factor_pairs(n_layers,
                                      [&](int l) { return swa_layers[kv_sources[l]] == 0 ? n_rots[l] / 2 : 0; });
    }
    // The factors the graph holds and reads from rope_freqs; 0: no factor tensor.
    int freqs_read() const { return rope_freqs && n_rope_freqs > 0 ? std::min(n_rope_freqs, rotary_pairs()) : 0; }
};

// Plan mode: a plan pointer was asked for and the effective degree is 2 or more.
bool gemma4_plan_mode(int tp_degree, const void* plan_out);

}  // namespace vxg_gemma4
