// The dense Gemma 4 decode token by token against the model in double: logits, the final
// hidden state, the cache rows it writes, the single-layer variants and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "runners/gemma4/gemma4_window_plan.h"
#include "testing/gemma4_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Gemma4Edit;
using vxg_test::Gemma4Feed;
using vxg_test::Gemma4LayerSpec;
using vxg_test::Gemma4Model;
using vxg_test::Gemma4Reference;
using vxg_test::Gemma4Spec;
using vxg_test::library_cache;
using vxg_test::max_cache_diff;
using vxg_test::max_scaled_diff;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

// The CPU kernels' GELU goes through a half-precision table and the quantized product
// quantizes its activations: a few units of 1e-3 against the double model, more where
// the Q8_0 matrix is (up to 1e-2 where one of its quantized activations rounds the
// other way); with F16 caches the kernel also rounds the queries to half precision.
// Faults in the graph show as differences of order one.
constexpr double kLogitTol = 2e-2;
constexpr double kF16LogitTol = 3e-2;
constexpr double kF32Tol = 2e-3;


// The feed with the call's logits filled with NaN first, so that a logit left unwritten
// shows as a difference.
Gemma4Feed nan_logits(Gemma4Feed feed) {
    feed.args = [then = feed.args](vxg_test::Gemma4DecodeArgs& a) {
        if (a.logits) std::fill_n(a.logits, std::max(a.n_vocab, 0), std::numeric_limits<float>::quiet_NaN());
        if (then) then(a);
    };
    return feed;
}

// Decodes positions 0 .. n - 1 and compares every step; returns the worst logit difference.
double run_against_reference(Gemma4Model& m, int n, const Gemma4Feed& feed = {}) {
    Gemma4Reference ref(m);
    const auto x = m.inputs(n, 5);
    const auto tok = m.tokens(n, 6);
    const Gemma4Feed f = nan_logits(feed);
    double worst = 0;
    for (int p = 0; p < n; ++p) {
        const auto want = ref.step(p, x[size_t(p)], tok[size_t(p)]);
        std::vector<float> h = x[size_t(p)], logits;
        EXPECT_EQ(m.decode(p, h, tok[size_t(p)], logits, f), 1) << last();
        worst = std::max(worst, max_scaled_diff(logits, want.logits));
    }
    return worst;
}

// Fresh processes first: a child must fork before this process has a backend.
TEST(Gemma4DecodeFlatSwitch, OffAttendsAFullRingFromItsOldestRowAndMatches) {
    const int status = vxg_test::run_in_child([] {
        setenv("VX_SWA_DECODE_FLAT", "0", 1);
        if (!vxg_test::ensure_test_backend()) return 90;
        Gemma4Spec spec;
        Gemma4LayerSpec ring;
        ring.ring = true;
        spec.layers = {ring};
        spec.window = 5;
        Gemma4Model m(spec);
        // Past two wraps every window is joined from the ring's tail and head.
        return run_against_reference(m, 13) < kF32Tol ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

class Gemma4Decode : public vxg_test::BackendTest {};

TEST_F(Gemma4Decode, TwoRingWrapsMatchTheModelInDoubleWithTheWrittenRows) {
    for (int kv_type : {0, 1}) {
        Gemma4Spec spec = Gemma4Spec::standard();
        spec.kv_type = kv_type;
        Gemma4Model m(spec);
        Gemma4Reference ref(m);
        const int n = 24;
        const auto x = m.inputs(n, 1);
        const auto tok = m.tokens(n, 2);
        for (int p = 0; p < n; ++p) {
            const auto want = ref.step(p, x[size_t(p)], tok[size_t(p)]);
            std::vector<float> h = x[size_t(p)], logits;
            ASSERT_EQ(m.decode(p, h, tok[size_t(p)], logits), 1) << last();
            EXPECT_LT(max_scaled_diff(logits, want.logits), kv_type == 1 ? kF16LogitTol : kLogitTol) << "kv type " << kv_type << " position " << p;
        }
        // Normalised rows up to ~3.5 behind the GELU table and the Q8_0 layer: ~2e-3 in
        // F32; F16 rows add their own rounding, 2^-9 at that size.
        const double row_tol = kv_type == 1 ? 1e-2 : 5e-3;
        for (int l : {0, 1}) {
            EXPECT_LT(max_cache_diff(library_cache(m, l, false), ref.cache_bytes(l, false), kv_type), row_tol) << l;
            EXPECT_LT(max_cache_diff(library_cache(m, l, true), ref.cache_bytes(l, true), kv_type), row_tol) << l;
        }
    }
}

TEST_F(Gemma4Decode, PrecomputedPerLayerInputsAndNoHeadGiveTheFinalHiddenState) {
    Gemma4Spec spec = Gemma4Spec::standard();
    Gemma4Model m(spec);
    Gemma4Reference ref(m);
    const int n = 12;
    const auto x = m.inputs(n, 3);
    const auto tok = m.tokens(n, 4);
    for (int p = 0; p < n; ++p) {
        const auto want = ref.step(p, x[size_t(p)], tok[size_t(p)]);
        const std::vector<float> ple(want.ple_all.begin(), want.ple_all.end());
        Gemma4Feed f;
        f.token_path = false;
        f.ple_inputs = &ple;
        f.n_vocab = 0;  // logits given, no head: the hidden state comes back
        std::vector<float> h = x[size_t(p)], logits;
        ASSERT_EQ(m.decode(p, h, tok[size_t(p)], logits, f), 1) << last();
        EXPECT_LT(max_scaled_diff(h, want.hidden), kLogitTol) << "position " << p;
    }
}

TEST_F(Gemma4Decode, NoLayersIsTheHeadOverTheInput) {
    Gemma4Spec spec;
    Gemma4Model m(spec);
    EXPECT_LT(run_against_reference(m, 2), kF32Tol);
}

// Single-layer models: the head widths that attend padded windows under a mask, and the
// layer-scale threshold.
struct OneLayerCase {
    const char* name;
    int head_dim;
    bool ring;
    int capacity;
    int positions;
    int swa_window = 0;  // the window the call names; 0: the model's (its ring)
};

TEST_F(Gemma4Decode, OneLayerCasesMatchTheModelInDouble) {
    const OneLayerCase cases[] = {
        {"global 512", 512, false, 300, 4},
        {"global 576", 576, false, 260, 3},
        {"ring 512 past a wrap", 512, true, 0, 11},
        {"global 64", 64, false, 0, 5},
        // Until the ring fills, any window at least the positions attends them all.
        {"ring 64, window INT32_MAX before the ring fills", 64, true, 0, 8, INT32_MAX},
        {"ring 512, window INT32_MAX before the ring fills", 512, true, 0, 8, INT32_MAX},
    };
    for (const OneLayerCase& c : cases) {
        Gemma4Spec spec;
        Gemma4LayerSpec l;
        l.head_dim = c.head_dim;
        l.n_rot = 64;
        l.ring = c.ring;
        l.capacity = c.capacity;
        spec.layers = {l};
        spec.heads = 2;
        spec.layers[0].kv_heads = 1;
        spec.n_rope_freqs = 32;
        Gemma4Model m(spec);
        Gemma4Feed f;
        if (c.swa_window) f.args = [&c](vxg_test::Gemma4DecodeArgs& a) { a.swa_window = c.swa_window; };
        EXPECT_LT(run_against_reference(m, c.positions, f), kF32Tol) << c.name;
    }
}

TEST_F(Gemma4Decode, LayerScaleAppliesOnlyBeyondOneMillionth) {
    auto hidden_with = [](float scale) {
        Gemma4Spec spec;
        Gemma4LayerSpec l;
        l.scale = scale;
        spec.layers = {l};
        Gemma4Model m(spec);
        std::vector<float> h = m.inputs(1, 9)[0], logits;
        Gemma4Feed f;
        f.n_vocab = 0;
        EXPECT_EQ(m.decode(0, h, 1, logits, f), 1) << last();
        return h;
    };
    const std::vector<float> one = hidden_with(1.0f), tiny = hidden_with(1.0000005f), small = hidden_with(1.00001f);
    EXPECT_EQ(tiny, one);  // no scale: the same graph
    // The same graph and one product more: one rounding of the scaled value.
    for (size_t i = 0; i < one.size(); ++i) EXPECT_FLOAT_EQ(small[i], one[i] * 1.00001f) << i;
    EXPECT_NE(small, one);
}

TEST_F(Gemma4Decode, OutputIsInCallerMemoryOnReturnWithAsyncCompute) {
    Gemma4Model sync(Gemma4Spec::standard()), async(Gemma4Spec::standard());
    const auto x = sync.inputs(4, 7);
    for (int p = 0; p < 4; ++p) {
        std::vector<float> h1 = x[size_t(p)], h2 = x[size_t(p)], want, got;
        ASSERT_EQ(sync.decode(p, h1, 3, want), 1) << last();
        VXGgml_SetAsyncCompute(1);
        const int ok = async.decode(p, h2, 3, got);
        VXGgml_SetAsyncCompute(0);
        ASSERT_EQ(ok, 1) << last();
        EXPECT_EQ(got, want) << "position " << p;
    }
}

TEST_F(Gemma4Decode, PlanModeNeedsAKeptGraphAndDegreeOneComputes) {
    Gemma4Model m(Gemma4Spec::standard());
    void* plan = &m;
    Gemma4Feed f;
    f.plan_out = &plan;
    std::vector<float> h = m.inputs(1, 2)[0], logits;
    // Degree 1 and no global degree: compute mode, nothing stored through the plan pointer.
    ASSERT_EQ(m.decode(0, h, 1, logits, f), 1) << last();
    EXPECT_EQ(plan, &m);
    f.tp_degree = 2;
    EXPECT_EQ(m.decode(1, h, 1, logits, f), 0);
    EXPECT_EQ(last(), "Gemma4 model decode: tensor-parallel mode requires the persistent decode graph.");
    EXPECT_EQ(plan, nullptr);
}

// Refusals leave hidden, logits and caches as they were.
struct RefusalCase {
    const char* message;
    std::function<void(Gemma4Edit&)> edit;
    bool plan = false;  // tensor-parallel degree 2 with a plan pointer
    std::function<void(vxg_test::Gemma4DecodeArgs&)> args = {};
    bool graph_sentence = false;  // the graph's own message, not prefixed with the entry's name
};

TEST_F(Gemma4Decode, RefusesBeforeAnythingIsBoundOrWritten) {
    const std::string p = "Gemma4 model decode: ";
    const RefusalCase cases[] = {
        {"negative layer count.", [](Gemma4Edit& e) { e.n_layers = -1; }},
        {"negative position.", [](Gemma4Edit& e) { e.position = -3; }},
        {"position past the largest position.", [](Gemma4Edit& e) { e.position = vxg_gemma4::kLargestPosition + 1; }},
        {"layer 0 has a cache capacity below 1.", [](Gemma4Edit& e) { e.kv_rows[0] = 0; }},
        {"layer 1 has a global cache of 32 rows, too short for position 32.", [](Gemma4Edit& e) { e.position = 32; }},
        {"layer 2 reads the caches of layer 7, outside the model.", [](Gemma4Edit& e) { e.kv_sources[2] = 7; }},
        {"layer 0 reads the caches of layer -1, outside the model.", [](Gemma4Edit& e) { e.kv_sources[0] = -1; }},
        {"layer 0 query heads (3) are not a multiple of its key/value heads (2).",
         [](Gemma4Edit& e) { e.n_heads = 3; }},
        {"per-layer input token 20 is outside its table of 20 rows.", [](Gemma4Edit& e) { e.token = 20; }},
        {"layer 0 wq is not a usable 64 x 128 weight.", [](Gemma4Edit& e) { e.wq_bytes[0] -= 4; }},
        {"layer 1 wq is not a usable 64 x 128 weight.", [](Gemma4Edit& e) { e.wq_ne0[1] = 60; }},
        // These types never keep a graph: plan mode fails before the arguments are looked at.
        {"tensor-parallel mode requires the persistent decode graph.",
         [](Gemma4Edit& e) { e.kv_sources[0] = 2; e.kv_sources[2] = 2; }, true},
        // A ring layer's window of no rows has nothing to attend; its start stays in 64 bits.
        {"Failed to create Gemma4 KV cache views.", {}, false,
         [](vxg_test::Gemma4DecodeArgs& a) { a.swa_window = INT32_MIN; }, true},
        {"Failed to create Gemma4 KV cache views.", {}, false,
         [](vxg_test::Gemma4DecodeArgs& a) { a.swa_window = -1; }, true},
        {"Failed to create Gemma4 KV cache views.", {}, false,
         [](vxg_test::Gemma4DecodeArgs& a) { a.swa_window = 0; }, true},
        // At position 10 a window wider than the ring's 8 rows reaches rows it does not hold.
        {"Failed to create Gemma4 KV cache views.", [](Gemma4Edit& e) { e.position = 10; }, false,
         [](vxg_test::Gemma4DecodeArgs& a) { a.swa_window = INT32_MAX; }, true},
    };
    Gemma4Model m(Gemma4Spec::standard());
    const std::vector<uint8_t> k0 = m.cache(0, false), v1 = m.cache(1, true);
    for (const RefusalCase& c : cases) {
        Gemma4Feed f;
        f.edit = c.edit;
        f.args = c.args;
        void* plan = &m;
        if (c.plan) {
            f.tp_degree = 2;
            f.plan_out = &plan;
        }
        const std::vector<float> x = m.inputs(1, 2)[0];
        std::vector<float> h = x, logits;
        EXPECT_EQ(m.decode(5, h, 4, logits, f), 0) << c.message;
        EXPECT_EQ(last(), c.graph_sentence ? std::string(c.message) : p + c.message);
        if (c.plan) EXPECT_EQ(plan, nullptr) << c.message;
        EXPECT_EQ(h, x) << c.message;
        EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return std::isnan(v); })) << c.message;
    }
    EXPECT_EQ(m.cache(0, false), k0);
    EXPECT_EQ(m.cache(1, true), v1);
    // A source later than its layer has nothing to read yet.
    Gemma4Feed later;
    later.edit = [](Gemma4Edit& e) { e.kv_sources[0] = 2; e.kv_sources[2] = 2; };
    std::vector<float> h = m.inputs(1, 2)[0], logits;
    EXPECT_EQ(m.decode(0, h, 4, logits, later), 0);
    EXPECT_EQ(last(), "Shared layer has no KV data available.");
}

// The largest position whose window still rounds to 256 columns within an int32: ring layers
// (no global cache needs that many rows) compute there. ggml's F32 rotary angles at such a
// position are far from the double model's, so the run, finite logits and the one ring row
// written show it.
TEST_F(Gemma4Decode, TheLargestPositionComputesOnRingLayers) {
    Gemma4Spec spec;
    Gemma4LayerSpec ring;
    ring.ring = true;
    spec.layers = {ring, ring};
    Gemma4Model m(spec);
    const int p = vxg_gemma4::kLargestPosition;
    const std::vector<uint8_t> k0 = m.cache(0, false);
    std::vector<float> h = m.inputs(1, 3)[0], logits;
    ASSERT_EQ(m.decode(p, h, 4, logits), 1) << last();
    for (float v : logits) ASSERT_TRUE(std::isfinite(v));
    const std::vector<int> row{p % spec.window};
    EXPECT_EQ(vxg_test::changed_rows(k0, library_cache(m, 0, false), spec.window, size_t(ring.head_dim) * 4), row);
}

// A byte count says how much caller memory lies behind a weight, which may be more than
// the weight: all ones, the largest unsigned count, binds only the weights' own bytes and
// decodes as the double model does (separate and fused projections, Q8_0 and F32).
TEST_F(Gemma4Decode, ByteCountsOfAllOnesDecodeAsTheDoubleModel) {
    const Gemma4Spec spec = Gemma4Spec::standard();
    Gemma4Model m(spec);
    const std::vector<uint64_t> ones(spec.layers.size(), UINT64_MAX);
    Gemma4Feed feed;
    feed.args = [&](vxg_test::Gemma4DecodeArgs& a) {
        for (vxg_test::ArgSizes* s : {&a.wq_bytes, &a.wo_bytes, &a.ffn_gate_up_bytes, &a.ffn_down_bytes,
                                      &a.ple_gate_bytes, &a.ple_proj_bytes, &a.wk_bytes, &a.wv_bytes,
                                      &a.ffn_gate_bytes, &a.ffn_up_bytes})
            if (*s) *s = ones.data();
        a.output_bytes = a.ple_tok_embd_bytes = a.ple_model_proj_bytes = UINT64_MAX;
    };
    EXPECT_LT(run_against_reference(m, 3, feed), kLogitTol);
}

// A model of 1500 layers outgrows the fixed 32 MiB context with its tensors alone: the
// context grows with the graph and the model computes as the double model does.
TEST_F(Gemma4Decode, FifteenHundredLayersFitTheirGraph) {
    Gemma4Spec spec;
    Gemma4LayerSpec ring;
    ring.ring = true;
    ring.ple = false;
    spec.layers.assign(1500, ring);
    // Each layer's roundings (a few 1e-4 on the logits once the cache holds a row) add up
    // over the layers like a random walk, to ~2e-2 at 1500 layers; one layer lost or added
    // moves the logits of this model by order one.
    Gemma4Model m(spec);
    EXPECT_LT(run_against_reference(m, 2), 5e-2);
}

// Rope reads the first n_rot/2 factors of a global layer: fewer cannot rotate it, and
// every larger count is a valid call that reads no more. The kit's factors end at an
// unreadable page, so a read past those the layers need faults; one array serves global
// layers of different widths when it covers the widest one's pairs.
struct FactorCase {
    const char* what;
    std::vector<std::pair<int, int>> globals;  // head width, rotary dimensions
    int factors, count;                        // the array's length, the count named (0: its length)
    const char* refusal;
};

TEST_F(Gemma4Decode, FactorCountsFromTheRotaryPairsUpCompute) {
    const FactorCase cases[] = {
        {"the rotary pairs", {{64, 32}}, 16, 0, nullptr},
        {"the head's pairs", {{64, 32}}, 32, 0, nullptr},
        {"far past the head's pairs", {{64, 32}}, 200, 0, nullptr},
        {"2^30 over the 16 read", {{64, 32}}, 16, 1 << 30, nullptr},
        {"one array over widths 64 and 256", {{64, 32}, {256, 128}}, 64, 0, nullptr},
        {"2^30 over widths 64 and 256", {{64, 32}, {256, 128}}, 64, 1 << 30, nullptr},
        {"one short of the rotary pairs", {{64, 32}}, 15, 0, "layer 0 has fewer frequency factors than rotary pairs."},
        {"one short of the wider layer's pairs", {{64, 32}, {256, 128}}, 63, 0,
         "layer 1 has fewer frequency factors than rotary pairs."},
    };
    for (const FactorCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec_with = [&](int count) {
            Gemma4Spec spec;
            spec.heads = 2;
            for (const auto& [hd, rot] : c.globals) {
                Gemma4LayerSpec l;
                l.head_dim = hd;
                l.n_rot = rot;
                l.kv_heads = 1;
                spec.layers.push_back(l);
            }
            spec.n_rope_freqs = c.factors;
            spec.freqs_count = count;
            return spec;
        };
        Gemma4Model m(spec_with(c.count));
        if (c.refusal) {
            std::vector<float> h = m.inputs(1, 2)[0], logits;
            EXPECT_EQ(m.decode(0, h, 4, logits), 0);
            EXPECT_EQ(last(), std::string("Gemma4 model decode: ") + c.refusal);
            continue;
        }
        EXPECT_LT(run_against_reference(m, 3), kF32Tol);
        if (!c.count) continue;
        // The count the layers read makes the same graph over the same shapes: bit for bit.
        Gemma4Model exact(spec_with(0)), named(spec_with(c.count));
        const auto x = exact.inputs(2, 8);
        for (int p = 0; p < 2; ++p) {
            std::vector<float> h1 = x[size_t(p)], h2 = x[size_t(p)], want, got;
            ASSERT_EQ(exact.decode(p, h1, 3, want), 1) << last();
            ASSERT_EQ(named.decode(p, h2, 3, got), 1) << last();
            EXPECT_EQ(got, want) << "position " << p;
        }
    }
}

}  // namespace
