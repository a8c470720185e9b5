/*
 * Exercises the arena decode's refusals and its write-back rules through the public entry points,
 * on two prefilled sequences that share one embedding table. Each case edits the call just before
 * it runs, then looks at the return value, the last error and the registry, which shows whether
 * the arena holds a sequence. The arena outlives a single test, so the fixture makes it forget the
 * sequences before their buffers are freed.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "graphops/qwen4exp_arena.h"
#include "runners/qwen4exp/q4e_arena.h"
#include "runners/qwen4exp/q4e_arena_hooks.h"
#include "runtime/core/runtime_state.h"
#include "testing/fused_block_fixtures.h"
#include "testing/q4e_arena_kit.h"
#include "testing/q4e_fixture.h"

namespace {

using vxg::q4e::Q4abCall;
using vxg_test::Q4eArenaCall;
using vxg_test::Q4eArenaSeq;

// A null error pointer becomes an empty string, since std::string must not be built from null.
std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

class Q4eArenaCheck : public vxg_test::Q4eBackendTest {
protected:
    void SetUp() override {
        Q4eBackendTest::SetUp();
        // Both sequences are made and prefilled alike, so they stand at the same position and
        // differ only in their buffers and in the token fed next.
        for (auto* s : {&a, &b}) {
            *s = std::make_unique<Q4eArenaSeq>(41, dims);
            ASSERT_EQ((*s)->prefill(3, 5), 1) << last_error();
        }
        // The call keeps plain pointers to the sequences and the table, which the fixture owns;
        // they have to stay alive for as long as the call is run.
        call.seqs = {a.get(), b.get()};
        call.table = &table;
        call.tokens = {1, 2};
    }
    void TearDown() override {
        // The test's sequences are gone: their slots are forgotten, not written back.
        vxg_q4earena::on_drop_all();
        VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
        Q4eBackendTest::TearDown();
    }

    // Looks the pointer up in the active rank's registry. The tests ask with key, value and delta
    // buffers alike, so one sequence is expected to be found under several addresses.
    bool held(const void* p) const { return vxg::q4e::q4ab_registry(vxg::g_active_rank).count(p) != 0; }

    // Declared before the table because members are initialized in this order and the table is
    // built from the dimensions.
    vxg_test::Q4eDims dims = vxg_test::q4e_arena_dims();
    std::vector<float> table = vxg_test::q4e_embedding_table(dims, 3);
    std::unique_ptr<Q4eArenaSeq> a, b;
    Q4eArenaCall call;
};

// One edit that breaks a single rule, with the exact message expected. An edit must not carry over
// to the next case, or an earlier rule would answer first.
struct Refusal {
    const char* name;
    std::function<void(Q4abCall&)> edit;
    const char* message;
};

constexpr const char* kArgs = "qwen4exp arena batched decode: invalid arguments.";
constexpr const char* kHead = "qwen4exp arena batched decode: head + token embedding required.";
constexpr const char* kTable = "qwen4exp arena batched decode: bad token embedding type.";
constexpr const char* kRows = "qwen4exp arena batched decode: sequence exceeds its cache rows (no-wrap).";

TEST_F(Q4eArenaCheck, RefusesBadCallsBeforeTouchingTheArena) {
    // Static storage lets the captureless lambdas name these objects and keeps them alive after an
    // edit has put their addresses in the call.
    static VXGgmlQwen4ExpPleArgs ple{};
    // Token 11 lies past the table. In past_rows the first sequence has ample rows, so the refusal
    // must come from the second, whose 3 rows its position has already reached.
    static const int32_t big_token[2] = {11, 0}, past_rows[2] = {300, 3}, same_rows[2] = {300, 300};
    static VXGgmlQwen4ExpQsaArgs gdn_index[2] = {};
    gdn_index[0].block_size = 5;  // on the GDN layer
    static const VXGgmlQwen4ExpQsaArgs* qsa[2] = {gdn_index, gdn_index};
    // A length of 2 differs from position + 1 for these sequences, which is what the short history
    // case needs.
    static int32_t history[12] = {}, lengths[2] = {2, 2};
    static const int32_t* histories[2] = {history, history};
    const std::vector<Refusal> table_of_cases = {
        {"one sequence", [](Q4abCall& c) { c.N = 1; }, kArgs},
        {"no kinds", [](Q4abCall& c) { c.kinds = nullptr; }, kArgs},
        {"no layers", [](Q4abCall& c) { c.layers = 0; }, kArgs},
        {"PLE layer without PLE", [](Q4abCall& c) { c.ple_layer = 0; },
         "qwen4exp arena batched decode: inconsistent PLE arguments."},
        {"PLE without its arrays", [](Q4abCall& c) { c.ple = &ple, c.ple_layer = 0; },
         "qwen4exp arena batched decode: inconsistent PLE arguments."},
        {"no outputs", [](Q4abCall& c) { c.logits_out = nullptr, c.tokens_out = nullptr; }, kHead},
        {"logits wanted, none given", [](Q4abCall& c) { c.logits_out = nullptr; }, kHead},
        {"head width 72", [](Q4abCall& c) { c.D = 72; },
         "qwen4exp arena batched decode: F16 KV + flash-capable head required (v1)."},
        {"F32 caches", [](Q4abCall& c) { c.cache_type = 0; },
         "qwen4exp arena batched decode: F16 KV + flash-capable head required (v1)."},
        {"one conv tap", [](Q4abCall& c) { c.C = 1; }, "qwen4exp arena batched decode: unsupported GDN geometry."},
        // 2 x Hk x Dk + Hv x Dv channels leave 64 bits.
        {"delta-net widths past 64 bits", [](Q4abCall& c) { c.Hk = c.Hv = c.Dk = c.Dv = INT32_MAX; }, kArgs},
        {"embedding width not H", [](Q4abCall& c) { c.embedding_width = 16; }, kArgs},
        {"embedding table short", [](Q4abCall& c) { c.embedding_bytes -= 4; }, kTable},
        {"embedding type unknown", [](Q4abCall& c) { c.embedding_type = 43; }, kTable},
        {"no attention layer", [](Q4abCall& c) { static const uint8_t gdn[2] = {1, 1}; c.kinds = gdn; },
         "qwen4exp arena batched decode: no attention layers."},
        {"token past the table", [](Q4abCall& c) { c.tokens = big_token; },
         "qwen4exp arena batched decode: token id out of range."},
        {"position at R", [](Q4abCall& c) { c.cache_rows = past_rows; }, kRows},
        {"same sequence twice",
         [](Q4abCall& c) {
             static void* keys[2];
             // Both sequences now share a key cache. The row check runs before the duplicate
             // check, so both also get 300 rows to pass it.
             keys[0] = keys[1] = c.key_caches[0];
             c.key_caches = keys;
             c.cache_rows = same_rows;
         },
         "qwen4exp arena: duplicate sequence cache"},
        {"index history short", [](Q4abCall& c) { c.qsa = qsa, c.histories = histories, c.history_lengths = lengths; },
         "qwen4exp arena: invalid QSA position history"},
        {"index on a GDN layer",
         [](Q4abCall& c) {
             static int32_t len[2];
             // These lengths are right, so the history check passes and the descriptor check is
             // the one that refuses.
             len[0] = c.positions[0] + 1, len[1] = c.positions[1] + 1;
             c.qsa = qsa, c.histories = histories, c.history_lengths = len;
         },
         "qwen4exp arena: invalid QSA descriptor/storage"},
        {"weight bytes short",
         [](Q4abCall& c) {
             static std::vector<VXGgmlQwen4ExpFfnArgs> ffn;
             // The records are copied so that the fixture's own stay whole. Shortening the second
             // layer by one byte shows that layers after the first are checked too.
             ffn.assign(c.ffn, c.ffn + c.layers);
             ffn[1].router_bytes -= 1;
             c.ffn = ffn.data();
         },
         "qwen4exp arena batched decode: invalid weight storage."},
    };
    for (const Refusal& r : table_of_cases) {
        // The result must be 0, not the -1 kept for a failed state flush, and the sequence must
        // stay unregistered.
        EXPECT_EQ(call.run(r.edit), 0) << r.name;
        EXPECT_EQ(last_error(), r.message) << r.name;
        EXPECT_FALSE(held(a->m.key_cache)) << r.name;
    }
}

// Without a device argmax the tokens come from the logits: equal logits give the lowest
// token, a one-token vocabulary token 0.
TEST_F(Q4eArenaCheck, HostGreedyTokensOfTiesAndOfOneTokenVocabulary) {
    // Eleven tokens test the tie; a single token tests the smallest vocabulary the checks accept.
    for (int vocabulary : {11, 1}) {
        const vxg_test::CallerWeight zero = vxg_test::seeded_weight(GGML_TYPE_F32, dims.H, vocabulary, 9, 0.0f);
        VXGgmlQwen4ExpHeadArgs head = a->m.head;
        head.output = zero.data();
        head.output_bytes = zero.size();
        head.vocabulary = vocabulary;
        call.want_logits = 0;
        auto zero_head = [&](Q4abCall& c) { c.head = &head; };
        // The first run builds the entry. Its device argmax is then switched off through the
        // registry's entry index, so the second run on it has to pick the tokens on the host.
        ASSERT_EQ(call.run(zero_head), 1) << last_error();
        auto& registry = vxg::q4e::q4ab_registry(vxg::g_active_rank);
        vxg::q4e::q4ab_pool(vxg::g_active_rank).entries[size_t(registry.at(a->m.key_cache).first)].device_argmax =
            false;
        ASSERT_EQ(call.run(zero_head), 1) << last_error();
        EXPECT_EQ(call.out, (std::vector<int32_t>{0, 0})) << vocabulary;
        EXPECT_TRUE(std::isnan(call.logits[0])) << "logits not wanted";
        // Reset while this pass's head and weight still exist, before the next vocabulary size is
        // tried.
        VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
    }
}

TEST_F(Q4eArenaCheck, AHookInsideTheArenasOwnWorkDoesNothing) {
    ASSERT_EQ(call.run(), 1) << last_error();
    {
        // The guard lives only in this block, so the hooks run under it and the lookups below do
        // not.
        vxg::q4e::Q4abGuardScope guard;
        vxg_q4earena::on_external_touch(a->m.key_cache);
        vxg_q4earena::on_drop(b->m.conv_state.data());
        vxg_q4earena::on_drop_all();
    }
    EXPECT_TRUE(held(a->m.key_cache));
    EXPECT_TRUE(held(b->m.delta_state.data()));
}

// The single blocks touching a sequence the arena holds write it back first.
TEST_F(Q4eArenaCheck, ABlockOverAnArenaSequenceWritesItBack) {
    ASSERT_EQ(call.run(), 1) << last_error();
    const auto& d = dims;
    std::vector<float> hidden = vxg_test::q4e_hidden(7, 1, d);
    // Layer 0 is the GDN layer. Running it alone on the first sequence must release that one and
    // leave the second in the arena.
    ASSERT_EQ(VXGgml_Qwen4ExpGdnBlock(&a->kit.gdn[0], hidden.data(), d.H, d.n, d.M, 1, d.Dk, d.Dv, d.eps, d.Hk, d.Hv,
                                      d.C, 0),
              1)
        << last_error();
    EXPECT_FALSE(held(a->m.key_cache));
    EXPECT_TRUE(held(b->m.key_cache));
    const auto mask = vxg_test::q4e_causal_mask(1, 256, 4);
    // The same for the attention layer, now on the second sequence, whose value cache must no
    // longer be registered.
    ASSERT_EQ(VXGgml_Qwen4ExpAttnBlock(&b->kit.attn[1], hidden.data(), mask.data(), d.H, d.n, d.M, 1, d.D,
                                       d.rope_base, d.rope_scale, d.attn_scale, d.eps, d.Hq, d.Hkv, d.R, 5, 4, d.rot, 0),
              1)
        << last_error();
    EXPECT_FALSE(held(b->m.value_cache));
}

}  // namespace
