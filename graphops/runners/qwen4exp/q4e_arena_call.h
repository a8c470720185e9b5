#pragma once
// The arena batched decode called with the arguments of a Q4abCall, for callers that
// build their call as one record.

#include "graphops/qwen4exp_arena.h"
#include "runners/qwen4exp/q4e_arena_args.h"

namespace vxg::q4e {

inline int q4ab_decode_batched(const Q4abCall& c) {
    return VXGgml_Qwen4ExpArenaDecodeBatched(
        c.ffn, c.gdn, c.attn, c.head, c.ple, c.kinds, c.layers, c.ple_layer, c.N, c.tokens, c.positions,
        c.rope_positions, c.cache_rows, c.key_caches, c.value_caches, c.conv_states, c.delta_states, c.ple_states,
        c.seq_attn, c.seq_gdn, c.seq_ple, c.qsa, c.histories, c.history_lengths, c.H, c.n, c.M, c.D, c.Hq, c.Hkv,
        c.rot, c.Dk, c.Dv, c.Hk, c.Hv, c.C, c.E, c.K, c.F, c.S, c.cache_type, c.embedding, c.embedding_type,
        c.embedding_width, c.vocab_rows, c.embedding_bytes, c.input_embeddings, c.ple_inputs, c.logits_out,
        c.tokens_out, c.want_logits, c.device, c.rope_base, c.rope_scale, c.attention_scale, c.eps);
}

}  // namespace vxg::q4e
