#pragma once
// Test support for the Qwen4 experimental arena batched decode: sequences of one tiny
// model (each with its own caches and states, prefilled through the token span) and one
// arena call over a batch of them, with the one-row span step it must equal.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "graphops/qwen4exp.h"
#include "graphops/qwen4exp_arena.h"
#include "runners/qwen4exp/q4e_arena_args.h"
#include "testing/q4e_model.h"
#include "testing/q4e_span_kit.h"

namespace vxg_test {

// Half caches of a flash head width, R above 256; GDN then attention layer.
Q4eDims q4e_arena_dims();
const std::vector<uint8_t>& q4e_arena_kinds();

struct Q4eArenaSeq {
    Q4eArenaSeq(uint32_t seed, const Q4eDims& d);
    Q4eModel m;
    Q4eSpanKit kit;
    int pos = 0;  // rows in the caches
    // The per-layer embedding before layer 0, and an index on the attention layer.
    bool ple = false;
    std::unique_ptr<Q4eQsaLayer> index;
    std::vector<VXGgmlQwen4ExpQsaArgs> qsa;  // per layer
    // An index of block size and selection; its weights those of first's index when given.
    void use_index(int block_size, int selected, const Q4eArenaSeq* first = nullptr);

    // T rows of seeded hidden through the span (slot 5).
    int prefill(int T, uint32_t seed);
    // The token's embedding row through a one-row span with the head (slot 6): its logits.
    std::vector<float> span_step(const std::vector<float>& table, int token);
};

struct Q4eArenaCall {
    std::vector<Q4eArenaSeq*> seqs;
    const std::vector<float>* table = nullptr;  // F32 [vocabulary][H]
    std::vector<int32_t> tokens;
    std::vector<int32_t> positions;  // empty: each sequence's pos
    std::vector<float> logits;       // NaN, then filled: [sequences][vocabulary]
    std::vector<int32_t> out;        // greedy tokens
    int want_logits = 1;
    bool want_tokens = true;
    int device = -1;
    // Makes the call with the arguments run() laid out (unset: the decode itself).
    std::function<int(const vxg::q4e::Q4abCall&)> invoke;
    // edit changes the arguments just before the call.
    int run(const std::function<void(vxg::q4e::Q4abCall&)>& edit = {});
};

// A call of one token per sequence over table, every other argument at its default.
inline Q4eArenaCall q4e_arena_call(std::vector<Q4eArenaSeq*> seqs, const std::vector<float>& table,
                                   std::vector<int32_t> tokens) {
    Q4eArenaCall c;
    c.seqs = std::move(seqs);
    c.table = &table;
    c.tokens = std::move(tokens);
    return c;
}

// The gathered per-layer embedding row [H] of a position.
std::vector<float> q4e_arena_ple_row(const Q4eDims& d, int pos);

// F32 [vocabulary][H] seeded rows.
std::vector<float> q4e_embedding_table(const Q4eDims& d, uint32_t seed);

}  // namespace vxg_test
