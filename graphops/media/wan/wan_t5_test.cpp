// The text encoder against the double encoder: per-layer bias tables, a key bias that
// silences padded keys, and the refusals made before any graph work.
#include <gtest/gtest.h>

#include <cmath>

#include "ggml.h"
#include "graphops.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"
#include "testing/wan_dit_fixtures.h"

namespace {

using vxg_test::max_rel_diff;
using vxg_test::wan_dit::t5_reference;
using vxg_test::wan_dit::T5Spec;
using vxg_test::wan_dit::TinyT5;

// F32 products of at most 24 terms through two layers and their RMS norms.
constexpr double kTol = 1e-4;

class WanT5 : public vxg_test::BackendTest {};

// Runs the encoder under two ways of stating weight sizes, then shows that the comparison would
// notice a layer using the wrong bias table.
TEST_F(WanT5, TwoLayersWithTheirOwnBiasTablesMatchTheDoubleEncoder) {
    struct Case {
        const char* name;
        uint64_t weight_bytes;  // 0: each weight's own
    } cases[] = {{"own byte counts", 0}, {"byte counts of all ones", UINT64_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each case, since the byte counts are edited in place.
        TinyT5 m(T5Spec{});
        // A caller's buffers may run past the weights.
        if (c.weight_bytes) {
            m.d.token_embedding.bytes = c.weight_bytes;
            for (VXGWanT5Layer& l : m.layers)
                for (VXGWanLin* w : {&l.q, &l.k, &l.v, &l.o, &l.ffn_gate, &l.ffn_up, &l.ffn_down})
                    w->bytes = c.weight_bytes;
        }
        // Filled with NaN so that finite values found afterwards must come from this call.
        m.out.assign(m.out.size(), NAN);
        ASSERT_EQ(VXGgml_WanT5Encode(&m.d), 1) << VXGgml_GetLastError();
        EXPECT_LT(max_rel_diff(m.out, t5_reference(m.d)), kTol);
        // Cleared while this model's buffers are still alive, before the next model is built,
        // possibly at the same addresses.
        VXGgml_ClearHostBufferCache();
    }
    TinyT5 m(T5Spec{});
    m.out.assign(m.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanT5Encode(&m.d), 1) << VXGgml_GetLastError();
    // Each layer reads its own table: the reference with both layers on layer 0's table differs.
    VXGgmlWanT5Desc shared = m.d;
    // Copies the layer records but not the weights they point to, so the reference differs from
    // the encoder's input in layer 1's bias table alone.
    std::vector<VXGWanT5Layer> same(m.layers);
    same[1].rel_bias = same[0].rel_bias;
    shared.layers = same.data();
    // The bound is 100 times kTol: an encoder that read layer 0's table twice could not pass both
    // this check and the match above.
    EXPECT_GT(max_rel_diff(m.out, t5_reference(shared)), 1e-2);
}

// Checks the biased result against the reference, then changes the padded tokens and expects the
// other rows to hold still.
TEST_F(WanT5, KeyBiasSilencesPaddedKeys) {
    TinyT5 m(T5Spec{});
    const int n = m.spec.n, D = m.spec.D;
    m.key_bias.assign(size_t(n), 0.0f);
    // Added to a score before the softmax, this drives the key's exponential down to zero in
    // float.
    m.key_bias[size_t(n - 1)] = -1e9f;
    m.key_bias[size_t(n - 2)] = -1e9f;
    // A moderate bias on a live key: it scales that key's weight by about 1.65 before
    // normalization, so code treating the bias as an on/off mask would miss the reference.
    m.key_bias[0] = 0.5f;
    // Set after the assign, which may move the vector's storage.
    m.d.key_bias = m.key_bias.data();
    m.out.assign(m.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanT5Encode(&m.d), 1) << VXGgml_GetLastError();
    EXPECT_LT(max_rel_diff(m.out, t5_reference(m.d)), kTol);
    const std::vector<float> before = m.out;
    // Other tokens at the padded positions change only those positions' own rows.
    m.ids[size_t(n - 1)] = (m.ids[size_t(n - 1)] + 1) % m.spec.vocab;
    // The remainder keeps the new id below vocab, or the call would be refused.
    m.ids[size_t(n - 2)] = (m.ids[size_t(n - 2)] + 5) % m.spec.vocab;
    m.out.assign(m.out.size(), NAN);
    ASSERT_EQ(VXGgml_WanT5Encode(&m.d), 1);
    // The same graph over the same shapes, and padded keys weigh exactly zero.
    for (int t = 0; t < n - 2; ++t)
        for (int i = 0; i < D; ++i) EXPECT_NEAR(m.out[size_t(t * D + i)], before[size_t(t * D + i)], 1e-5f) << t;
    // A padded position is still a query with its own residual path, so its row must change. This
    // proves the new tokens reached the encoder and the loop above did not pass for lack of any
    // change.
    EXPECT_NE(m.out[size_t((n - 1) * D)], before[size_t((n - 1) * D)]);
}

// Each case spoils a fresh model and expects a return of 0, an exact message and an untouched
// output. The 65-layer case also relies on the count being checked before the layers are walked,
// as the model has only two.
TEST_F(WanT5, RefusesBadDescriptorsBeforeAnyGraph) {
    struct Case {
        const char* name;
        // Receives the model and a copy of its descriptor. Edits to ids, buckets or layers made
        // through the model show up in the copy, which points at the same arrays.
        void (*edit)(TinyT5&, VXGgmlWanT5Desc&);
        // Used by the cases that give no message of their own.
        const char* message = "WanT5Encode: bad descriptor.";
    } cases[] = {
        {"size", [](TinyT5&, VXGgmlWanT5Desc& d) { d.size = 120; }},
        {"bucket 32", [](TinyT5& m, VXGgmlWanT5Desc&) { m.buckets[3] = 32; }},
        {"negative bucket", [](TinyT5& m, VXGgmlWanT5Desc&) { m.buckets.back() = -1; }},
        {"token past the rows", [](TinyT5& m, VXGgmlWanT5Desc&) { m.ids[2] = m.spec.vocab; }},
        {"negative token", [](TinyT5& m, VXGgmlWanT5Desc&) { m.ids[0] = -1; }},
        {"heads x head dim", [](TinyT5&, VXGgmlWanT5Desc& d) { d.head_dim = 4; }},
        {"null ids", [](TinyT5&, VXGgmlWanT5Desc& d) { d.token_ids = nullptr; }},
        {"null final norm", [](TinyT5&, VXGgmlWanT5Desc& d) { d.final_norm = nullptr; }},
        {"null bias table", [](TinyT5& m, VXGgmlWanT5Desc&) { m.layers[1].rel_bias = nullptr; }},
        {"null norm", [](TinyT5& m, VXGgmlWanT5Desc&) { m.layers[0].ffn_norm = nullptr; }},
        {"null weight", [](TinyT5& m, VXGgmlWanT5Desc&) { m.layers[1].ffn_down.weight = nullptr; }},
        {"weight shape", [](TinyT5& m, VXGgmlWanT5Desc&) { m.layers[0].ffn_up.ne1 = 20; }},
        {"no layers", [](TinyT5&, VXGgmlWanT5Desc& d) { d.layer_count = 0; }},
        {"more layers than the context holds", [](TinyT5&, VXGgmlWanT5Desc& d) { d.layer_count = 65; }},
        {"embedding type ggml reads no rows of",
         [](TinyT5&, VXGgmlWanT5Desc& d) { d.token_embedding.type = GGML_TYPE_I32; },
         "WanT5Encode: token embedding weight type 26 is not one ggml reads rows of."},
        {"weight type ggml does not multiply", [](TinyT5& m, VXGgmlWanT5Desc&) { m.layers[1].v.type = 1 << 16 | 1; },
         "WanT5Encode: layer 1 v weight type 65537 is not one ggml multiplies."},
        {"partial quantized blocks", [](TinyT5& m, VXGgmlWanT5Desc&) { m.layers[0].o.type = GGML_TYPE_Q8_0; },
         "WanT5Encode: layer 0 attention output weight rows of 16 values are not whole blocks of type 8."},
        {"embedding rows past 64 bits",
         [](TinyT5&, VXGgmlWanT5Desc& d) {
             // 16 * 2^60 is 2^64 values, past int64 even before counting bytes. The huge byte
             // count keeps a short buffer from being the reason for refusal.
             d.token_embedding.ne1 = int64_t(1) << 60;
             d.token_embedding.bytes = UINT64_MAX;
         },
         "WanT5Encode: token embedding weight of 16 x 1152921504606846976 values is past 64 bits."},
        // Q4_0 rows of 32 values take 18 bytes: 2^56 of them fit, their F32 products over 64
        // tokens do not.
        {"feed-forward states past 64 bits",
         [](TinyT5& m, VXGgmlWanT5Desc& d) {
             // Each feed-forward weight takes 18 * 2^56 bytes, which fits. The states are 2^56 *
             // 64 = 2^62 values, which also fits, but at 4 bytes each they reach 2^64.
             const int64_t F = int64_t(1) << 56;
             m.ids.assign(64, 0);
             m.buckets.assign(64 * 64, 0);
             // The assigns may have moved the arrays, so the copied descriptor needs the new
             // addresses.
             d.token_ids = m.ids.data();
             d.buckets = m.buckets.data();
             d.tokens = 64;
             m.d.dim = d.dim = 32;
             // The head count stays at 2, so 2 * 16 matches the new dim of 32.
             m.d.head_dim = d.head_dim = 16;
             for (VXGWanT5Layer& l : m.layers) {
                 for (VXGWanLin* w : {&l.q, &l.k, &l.v, &l.o, &l.ffn_gate, &l.ffn_up, &l.ffn_down}) {
                     w->type = GGML_TYPE_Q4_0;
                     // A Q4_0 block holds 32 values, so each row is one whole block and the
                     // partial-block refusal does not come first.
                     w->ne0 = w->ne1 = 32;
                     w->bytes = UINT64_MAX;
                 }
                 // The three widths change together, because a mismatch would be refused as a bad
                 // shape before the states are measured.
                 l.ffn_gate.ne1 = l.ffn_up.ne1 = l.ffn_down.ne0 = F;
             }
             // The embedding is checked before the layers, so its width has to follow the new dim.
             d.token_embedding.ne0 = 32;
             d.token_embedding.bytes = UINT64_MAX;
         },
         "WanT5Encode: layer 0 feed-forward states of 72057594037927936 x 64 values is past 64 bits."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TinyT5 m(T5Spec{});
        VXGgmlWanT5Desc d = m.d;
        c.edit(m, d);
        // A marker value: if it survives, the refused call did not write the output.
        m.out.assign(m.out.size(), 7.0f);
        EXPECT_EQ(VXGgml_WanT5Encode(&d), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), c.message);
        EXPECT_EQ(m.out[0], 7.0f);
    }
    // Only the return value is checked here, since there is no descriptor to edit.
    EXPECT_EQ(VXGgml_WanT5Encode(nullptr), 0);
}

}  // namespace
