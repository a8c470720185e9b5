#pragma once
// What the Gemma 4 record targets share: the tiny models whose valid records they bend,
// the bending of the per-layer geometry and weights that the dense model's argument
// records (one token, several sequences) both hold, and that of an expert layer record's
// matrices.
#include <cstddef>

#include "fuzz/record_bending.h"
#include "graphops/gemma4_moe.h"
#include "testing/gemma4_model.h"
#include "testing/gemma4_moe_model.h"

namespace vxg_fuzz {

// The standard dense model made narrow: few bytes a call.
inline vxg_test::Gemma4Spec tiny_gemma4_spec() {
    vxg_test::Gemma4Spec s = vxg_test::Gemma4Spec::standard();
    s.embd = 32;
    s.heads = 2;
    s.vocab = 16;
    s.ple_rows = 8;
    return s;
}

// The standard expert model with a small head and one layer's experts on the CPU.
inline vxg_test::G4MoeModel& gemma4_experts() {
    static vxg_test::G4MoeModel m([] {
        vxg_test::G4MoeSpec s = vxg_test::G4MoeSpec::standard();
        s.vocab = 16;
        s.layers[1].host = true;
        return s;
    }());
    return m;
}

// The eight matrices of an expert layer record, as weight() bends them.
inline void bend_expert_weights(Bender& b, VXGgmlGemma4MoeLayerDesc& r) {
    b.weight(r.wq, r.wq_type, r.wq_ne0, r.wq_ne1, r.wq_bytes);
    b.weight(r.wk, r.wk_type, r.wk_ne0, r.wk_ne1, r.wk_bytes);
    b.weight(r.wv, r.wv_type, r.wv_ne0, r.wv_ne1, r.wv_bytes);
    b.weight(r.wo, r.wo_type, r.wo_ne0, r.wo_ne1, r.wo_bytes);
    b.weight(r.ffn_gate_up, r.ffn_gate_up_type, r.ffn_gate_up_ne0, r.ffn_gate_up_ne1, r.ffn_gate_up_bytes);
    b.weight(r.ffn_down, r.ffn_down_type, r.ffn_down_ne0, r.ffn_down_ne1, r.ffn_down_bytes);
    b.weight(r.ffn_gate_up_exps, r.ffn_gate_up_exps_type, r.ffn_gate_up_exps_ne0, r.ffn_gate_up_exps_ne1,
             r.ffn_gate_up_exps_bytes);
    b.weight(r.ffn_down_exps, r.ffn_down_exps_type, r.ffn_down_exps_ne0, r.ffn_down_exps_ne1, r.ffn_down_exps_bytes);
}

// The per-layer geometry of L layers, bent entry by entry (the arrays now and then null).
template <class A>
void bend_gemma4_geometry(Bender& b, A& a, size_t L) {
    a.head_dims = b.array(a.head_dims, L);
    a.n_kv_heads = b.array(a.n_kv_heads, L);
    a.swa_layers = b.array(a.swa_layers, L);
    a.kv_sources = b.array(a.kv_sources, L);
    a.rope_bases = b.array(a.rope_bases, L);
    a.layer_scales = b.array(a.layer_scales, L);
    a.n_rots = b.array(a.n_rots, L);
}

// The attention, fused feed-forward and per-layer-input matrices of L layers, then the
// head and the per-layer-input tables, as weight() bends them.
template <class A>
void bend_gemma4_weights(Bender& b, A& a, size_t L) {
    b.matrices(L, a.wq, a.wq_type, a.wq_ne0, a.wq_ne1, a.wq_bytes);
    b.matrices(L, a.wk, a.wk_type, a.wk_ne0, a.wk_ne1, a.wk_bytes);
    b.matrices(L, a.wv, a.wv_type, a.wv_ne0, a.wv_ne1, a.wv_bytes);
    b.matrices(L, a.wo, a.wo_type, a.wo_ne0, a.wo_ne1, a.wo_bytes);
    b.matrices(L, a.ffn_gate_up, a.ffn_gate_up_type, a.ffn_gate_up_ne0, a.ffn_gate_up_ne1, a.ffn_gate_up_bytes);
    b.matrices(L, a.ffn_down, a.ffn_down_type, a.ffn_down_ne0, a.ffn_down_ne1, a.ffn_down_bytes);
    b.matrices(L, a.ple_gate, a.ple_gate_type, a.ple_gate_ne0, a.ple_gate_ne1, a.ple_gate_bytes);
    b.matrices(L, a.ple_proj, a.ple_proj_type, a.ple_proj_ne0, a.ple_proj_ne1, a.ple_proj_bytes);
    b.weight(a.output, a.output_type, a.output_ne0, a.output_ne1, a.output_bytes);
    b.weight(a.ple_tok_embd, a.ple_tok_embd_type, a.ple_tok_embd_ne0, a.ple_tok_embd_ne1, a.ple_tok_embd_bytes);
    b.weight(a.ple_model_proj, a.ple_model_proj_type, a.ple_model_proj_ne0, a.ple_model_proj_ne1,
             a.ple_model_proj_bytes);
}

}  // namespace vxg_fuzz
