/*
 * Carries the arguments of one batched decode of N sequences and derives addresses and sizes from
 * them. Layers are split by kind into attention and GDN, and the cache arrays are packed per kind,
 * with the N sequences of one layer side by side. The struct holds plain pointers and frees
 * nothing, so what they point to must outlive its use.
 */
#pragma once
// The argument list of the Qwen4 experimental arena batched decode.

#include <cstdint>

#include "graphops/qwen4exp.h"

namespace vxg::q4e {

struct Q4abCall {
    const VXGgmlQwen4ExpFfnArgs* ffn = nullptr;
    const VXGgmlQwen4ExpGdnArgs* gdn = nullptr;
    const VXGgmlQwen4ExpAttnArgs* attn = nullptr;
    const VXGgmlQwen4ExpHeadArgs* head = nullptr;
    const VXGgmlQwen4ExpPleArgs* ple = nullptr;
    const uint8_t* kinds = nullptr;
    int layers = 0, ple_layer = 0, N = 0;
    const int32_t *tokens = nullptr, *positions = nullptr, *rope_positions = nullptr, *cache_rows = nullptr;
    void* const* key_caches = nullptr;
    void* const* value_caches = nullptr;
    void* const* conv_states = nullptr;
    void* const* delta_states = nullptr;
    void* const* ple_states = nullptr;
    const void* const* seq_attn = nullptr;
    const void* const* seq_gdn = nullptr;
    const void* const* seq_ple = nullptr;
    const VXGgmlQwen4ExpQsaArgs* const* qsa = nullptr;
    const int32_t* const* histories = nullptr;
    const int32_t* history_lengths = nullptr;
    int H = 0, n = 0, M = 0, D = 0, Hq = 0, Hkv = 0, rot = 0, Dk = 0, Dv = 0, Hk = 0, Hv = 0, C = 0, E = 0, K = 0,
        F = 0, S = 0, cache_type = 0;
    const void* embedding = nullptr;
    int embedding_type = 0;
    int64_t embedding_width = 0, vocab_rows = 0;
    uint64_t embedding_bytes = 0;
    const float* input_embeddings = nullptr;
    const float* ple_inputs = nullptr;
    float* logits_out = nullptr;
    int32_t* tokens_out = nullptr;
    int want_logits = 0, device = -1;
    float rope_base = 0, rope_scale = 0, attention_scale = 0, eps = 0;
    bool trace = false;

    // Zero marks an attention layer; any other value counts as GDN.
    bool attention(int l) const { return kinds[l] == 0; }
    int n_attention() const {
        int a = 0;
        for (int l = 0; l < layers; ++l) a += attention(l);
        return a;
    }
    int n_gdn() const { return layers - n_attention(); }
    // Here a is the ordinal among attention layers, not the layer number: with N = 4, ordinal 2
    // and sequence 1 give element 9.
    void* key_cache(int a, int i) const { return key_caches[int64_t(a) * N + i]; }
    void* value_cache(int a, int i) const { return value_caches[int64_t(a) * N + i]; }
    void* conv_state(int g, int i) const { return conv_states[int64_t(g) * N + i]; }
    void* delta_state(int g, int i) const { return delta_states[int64_t(g) * N + i]; }
    // Needs at least one attention layer, since the first one's key cache identifies the sequence.
    const void* sequence_key(int i) const { return key_cache(0, i); }
    // The first sequence's index record of layer l; null without an index there.
    const VXGgmlQwen4ExpQsaArgs* qsa_of(int i, int l) const {
        return qsa && qsa[i] && qsa[i][l].block_size > 0 ? &qsa[i][l] : nullptr;
    }
    int64_t conv_channels() const { return int64_t(Hv) * Dv + 2 * int64_t(Hk) * Dk; }
    // Three taps with a gap of 2 need 4 rows of history; a single tap needs none, and the build
    // then makes no state tensor.
    int64_t ple_rows() const { return ple ? int64_t(ple->taps - 1) * ple->gap : 0; }
    int64_t vocabulary() const { return head ? head->vocabulary : 0; }
};

// Gives 256 for 1 and for 256, 512 for 257, and leaves 0 at 0.
inline int64_t q4ab_roundup256(int64_t x) { return (x + 255) / 256 * 256; }

// Rows the slot of sequence i attends.
inline int32_t q4ab_row_span(const Q4abCall& c, int i) {
    // Positions start at 0, so position 255 needs 256 rows and position 256 already takes 512,
    // unless the cache is shorter: with 300 rows the span is 300.
    const int64_t span = q4ab_roundup256(int64_t(c.positions[i]) + 1);
    return int32_t(span < c.cache_rows[i] ? span : c.cache_rows[i]);
}

}  // namespace vxg::q4e
