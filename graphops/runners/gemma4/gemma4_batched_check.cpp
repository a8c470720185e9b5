/*
 * Turns a batched decode's arguments into the first refusal message, or an empty string when the
 * call may proceed. Conditions of the whole call come first, because they prove the indices that
 * the later steps rely on; then each sequence is recast as a single-token decode and put through
 * that decode's checks. The per-layer sources must be filled in beforehand whenever there is at
 * least one layer, since they are read without a null test.
 */
#include "runners/gemma4/gemma4_batched_check.h"

#include "runners/gemma4/gemma4_decode_check.h"
#include "runners/shared/model_arg_check.h"

namespace vxg_gemma4 {

namespace {

std::string msg(const char* what) { return std::string(kG4BatchedLabel) + ": " + what; }

// The call's own conditions, in the order the front-end knows them.
std::string call_refusal(const G4BatchedArgs& a, bool ple_arrays) {
    const Gemma4DecodeArgs& m = a.m;
    if (m.n_layers < 1 || !a.hidden || a.n_seqs < 1 || !a.positions) return msg("invalid arguments.");
    if (m.n_vocab < 1 || !m.logits || !m.output.ptr || !m.output_norm) return msg("folded lm_head required.");
    if (m.has_ple() && !ple_arrays) return msg("PLE requested without the per-layer injection weights.");
    // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, and
    // 2147483647 is refused so that position + 1 still fits an int32.
    for (int s = 0; s < a.n_seqs; ++s)
        if (uint32_t(a.positions[s]) >= 2147483647u) return msg("invalid sequence position.");
    if (!m.head_dims || !m.n_kv_heads || !a.kv_rows || !m.swa_layers || !a.k_caches || !a.v_caches)
        return msg("a per-layer geometry array is missing.");
    const int L = m.n_layers, S = a.n_seqs;
    // This loop finishes before the next one uses a source as an index. A donor must come earlier
    // and own its cache, so sharing is one hop deep: with sources 0, 1, 0, 2, layer 3 is refused
    // because layer 2 itself borrows.
    for (int l = 0; l < L; ++l) {
        const int src = m.kv_sources[l];
        if (uint32_t(src) >= uint32_t(L)) return msg("kv_source out of range.");
        if (src == l) continue;
        if (src > l || m.kv_sources[src] != src) return msg("unsupported KV-donor topology.");
        if (m.head_dims[l] != m.head_dims[src] || m.n_kv_heads[l] != m.n_kv_heads[src])
            return msg("shared layer head shape differs from its donor.");
    }
    for (int l = 0; l < L; ++l) {
        const int src = m.kv_sources[l];
        for (int s = 0; s < S; ++s) {
            const int cap = a.kv_rows[a.at(src, s)];
            if (cap < 1) return msg("empty KV cache.");
            // A ring wraps, so its capacity does not limit the position. A global cache of 32 rows
            // takes position 31 and refuses 32.
            if (!m.swa_layers[src] && cap <= a.positions[s])
                return msg("sequence exceeds a global layer's cache (caller must grow it).");
        }
    }
    return {};
}

}  // namespace

// The returned record points into k, v and rows, so it holds only while they live and until the
// next call refills them.
Gemma4DecodeArgs g4_sequence_args(const G4BatchedArgs& a, int s, std::vector<void*>& k, std::vector<void*>& v,
                                  std::vector<int>& rows) {
    Gemma4DecodeArgs m = a.m;
    const int L = m.n_layers;
    k.assign(size_t(L), nullptr);
    v.assign(size_t(L), nullptr);
    rows.assign(size_t(L), 0);
    for (int l = 0; l < L; ++l) {
        k[size_t(l)] = a.k_caches[a.at(l, s)];
        v[size_t(l)] = a.v_caches[a.at(l, s)];
        rows[size_t(l)] = a.kv_rows[a.at(l, s)];
    }
    m.hidden = const_cast<float*>(a.hidden) + size_t(s) * size_t(m.n_embd);
    m.position = a.positions[s];
    m.k_caches = k.data();
    m.v_caches = v.data();
    m.kv_rows = rows.data();
    m.token = m.token_path() ? a.tokens[s] : -1;
    if (m.ple_given()) m.ple_inputs = a.ple_inputs + size_t(s) * size_t(L) * size_t(m.ple_dim);
    return m;
}

std::string g4_batched_refusal(const G4BatchedArgs& a, bool ple_arrays) {
    std::string refusal = call_refusal(a, ple_arrays);
    if (!refusal.empty()) return refusal;
    if (a.m.token_path()) {
        vxg::ModelArgCheck c(kG4BatchedLabel);
        for (int s = 0; s < a.n_seqs; ++s)
            if (!c.token("per-layer input token", a.tokens[s], a.m.ple_tok_embd.ne1)) return c.refusal();
    }
    std::vector<void*> k, v;
    std::vector<int> rows;
    // One set of vectors serves all sequences, as each record is used up before the next is made.
    for (int s = 0; s < a.n_seqs; ++s) {
        // Positions below the int32 top are refused above; the batched windows round in 64 bits.
        refusal = gemma4_decode_refusal(g4_sequence_args(a, s, k, v, rows), kG4BatchedLabel, INT32_MAX);
        if (!refusal.empty()) return refusal;
    }
    return {};
}

}  // namespace vxg_gemma4
