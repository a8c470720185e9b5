// The Gemma 4 mixture-of-experts layer and model decodes against the model in double:
// chained layer decodes equal the model decode (logits, hidden state, cache rows), CPU
// experts equal device experts, the edge cases of the record and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/gemma4/gemma4_window_plan.h"
#include "runtime/core/runtime_state.h"
#include "testing/capture_output.h"
#include "testing/gemma4_model.h"
#include "testing/gemma4_moe_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::G4MoeLayerSpec;
using vxg_test::G4MoeModel;
using vxg_test::G4MoeReference;
using vxg_test::G4MoeSpec;
using vxg_test::max_cache_diff;
using vxg_test::max_scaled_diff;
using Desc = VXGgmlGemma4MoeLayerDesc;

// Few threads in both pools: the CPU experts' own pool spinning beside the backend's
// slows both down on a shared machine.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0 && setenv("VX_CPU_MOE_THREADS", "2", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

// The CPU kernels' GELU goes through a half-precision table and the Q8_0 experts'
// products quantize their activations: a few units of 1e-3 against the double model,
// up to 1e-2 where a quantized activation rounds the other way; F16 caches also round
// the queries to half precision. Faults show as differences of order one.
constexpr double kTol = 2e-2;
constexpr double kF16Tol = 3e-2;
// A cache row differs by at most one rounding of its type (F16: 4e-3 near 4).
constexpr double kCacheTol = 2e-3, kF16CacheTol = 8e-3;

std::vector<double> wide(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Chains the layer decodes of every layer at position p; 1 or 0.
int chain(G4MoeModel& m, int p, std::vector<float>& h) {
    for (int l = 0; l < int(m.spec().layers.size()); ++l) {
        if (m.layer_decode(l, p, h) != 1) return 0;
        VXGgml_HostReadBarrier();
    }
    return 1;
}

// Three copies of a model: chained layer decodes, the model decode with its head and
// without; n positions against the double model, then the cache rows.
void expect_decodes_match(const G4MoeSpec& spec, int n, double tol) {
    G4MoeModel chained(spec), headed(spec), bare(spec);
    G4MoeReference ref(chained);
    const auto x = chained.inputs(n, 5);
    for (int p = 0; p < n; ++p) {
        const auto want = ref.step(p, x[size_t(p)]);
        std::vector<float> h1 = x[size_t(p)], h2 = x[size_t(p)], h3 = x[size_t(p)], logits, none;
        ASSERT_EQ(chain(chained, p, h1), 1) << last();
        ASSERT_EQ(headed.decode(p, h2, logits), 1) << last();
        ASSERT_EQ(bare.decode(p, h3, none, false), 1) << last();
        EXPECT_LT(max_scaled_diff(h1, want.hidden), tol) << "layer chain at " << p;
        EXPECT_LT(max_scaled_diff(h3, want.hidden), tol) << "model hidden at " << p;
        EXPECT_LT(max_scaled_diff(logits, want.logits), tol) << "logits at " << p;
        EXPECT_LT(max_scaled_diff(h1, wide(h3)), tol) << p;  // either within tol of the model
    }
    for (int l = 0; l < int(spec.layers.size()); ++l)
        for (bool values : {false, true}) {
            const auto want = ref.cache_bytes(l, values);
            const double tol = spec.kv_type ? kF16CacheTol : kCacheTol;
            EXPECT_LT(max_cache_diff(chained.library_cache(l, values), want, spec.kv_type), tol) << l;
            EXPECT_LT(max_cache_diff(headed.library_cache(l, values), want, spec.kv_type), tol) << l;
        }
}

// Fresh processes first: a child must fork before this process has a backend.
// A fresh process with the verification switch on: the layer decode runs its experts on
// the device; the model decode runs them on the CPU and checks them against the device.
TEST(Gemma4MoEDecodeVerifySwitch, LayerDecodeTurnsToDeviceExpertsAndTheModelDecodeStillMatches) {
    const int status = vxg_test::run_in_child([] {
        setenv("VX_HOST_MOE_VERIFY", "1", 1);
        if (!vxg_test::ensure_test_backend()) return 90;
        G4MoeSpec spec = G4MoeSpec::standard();
        for (auto& l : spec.layers) l.host = true;
        G4MoeModel chained(spec), model(spec);
        G4MoeReference ref(chained);
        const auto x = chained.inputs(2, 7);
        int result = 0;
        const std::string err = vxg_test::capture_output(stderr, [&] {
            for (int p = 0; p < 2 && !result; ++p) {
                const auto want = ref.step(p, x[size_t(p)]);
                std::vector<float> h1 = x[size_t(p)], h2 = x[size_t(p)], logits;
                if (chain(chained, p, h1) != 1) result = 1;
                else if (model.decode(p, h2, logits) != 1) result = 2;
                else if (max_scaled_diff(h1, want.hidden) > kTol) result = 3;
                else if (max_scaled_diff(logits, want.logits) > kTol) result = 4;
            }
        });
        if (result) return result;
        if (err.find("[HOSTMOE-VERIFY] Gemma4 MoE layer decode") != std::string::npos) return 5;
        if (err.find("[HOSTMOE-VERIFY] Gemma4 MoE model decode layer=1") == std::string::npos) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

class Gemma4MoEDecode : public vxg_test::BackendTest {};

TEST_F(Gemma4MoEDecode, ChainedLayersEqualTheModelDecodeAndTheDoubleModelPastARingWrap) {
    for (int kv_type : {0, 1}) {
        G4MoeSpec spec = G4MoeSpec::standard();
        spec.kv_type = kv_type;
        expect_decodes_match(spec, 11, kv_type ? kF16Tol : kTol);
    }
}

TEST_F(Gemma4MoEDecode, CpuExpertsEqualDeviceExperts) {
    G4MoeSpec spec = G4MoeSpec::standard();
    for (auto& l : spec.layers) l.host = true;
    expect_decodes_match(spec, 3, kTol);
    // One layer on the CPU, one on the device, in one graph.
    spec.layers[1].host = false;
    expect_decodes_match(spec, 2, kTol);
    // Expert byte counts naming a longer buffer: the CPU experts and the device copies take
    // the experts' own bytes, so the graph, its shapes and its paths are those of the exact
    // counts: bit for bit.
    G4MoeModel exact(spec), longer(spec);
    for (Desc& d : longer.records()) {
        d.ffn_gate_up_exps_bytes += uint64_t(1) << 40;
        d.ffn_down_exps_bytes += uint64_t(1) << 40;
    }
    const auto x = exact.inputs(3, 9);
    for (int p = 0; p < 3; ++p) {
        std::vector<float> h1 = x[size_t(p)], h2 = x[size_t(p)], want, got;
        ASSERT_EQ(exact.decode(p, h1, want), 1) << last();
        ASSERT_EQ(longer.decode(p, h2, got), 1) << last();
        EXPECT_EQ(got, want) << "position " << p;
    }
}

// Record shapes the Parts call out: a single expert, a wide ring that has not filled,
// a scale just off 1, no rotary factors.
TEST_F(Gemma4MoEDecode, EdgeShapesMatchTheDoubleModel) {
    struct Case {
        const char* name;
        std::function<void(G4MoeSpec&)> edit;
        int n;
    };
    // A global layer of 64 rotary pairs first: its 64 factors are more than the second
    // global layer's heads have pairs.
    const auto two_widths = [](G4MoeSpec& s) {
        G4MoeLayerSpec wide = s.layers[1];
        wide.head_dim = 256;
        wide.n_rot = 128;
        s.layers[0] = wide;
        s.n_rope_freqs = 64;
    };
    const Case cases[] = {
        {"one expert used (weight exactly 1, with and without an expert scale)",
         [](G4MoeSpec& s) { for (auto& l : s.layers) l.used = 1; }, 3},
        {"ring of 512 rows at positions 0 .. 3",
         [](G4MoeSpec& s) { s.window = 512; s.layers[0].capacity = 512; }, 4},
        {"layer scale 1 + 1e-7", [](G4MoeSpec& s) { for (auto& l : s.layers) l.scale = 1.0000001f; }, 2},
        {"no rotary factors", [](G4MoeSpec& s) { s.n_rope_freqs = 0; }, 2},
        // Rope reads the first n_rot/2 factors (the kit's end at an unreadable page): every
        // count from there up computes and reads no more.
        {"factors as many as the head's pairs", [](G4MoeSpec& s) { s.n_rope_freqs = 16; }, 2},
        {"factors far past the head's pairs", [](G4MoeSpec& s) { s.n_rope_freqs = 200; }, 2},
        {"a count of 2^30 over the 8 factors read", [](G4MoeSpec& s) { s.freqs_count = 1 << 30; }, 2},
        {"one array over global widths 256 and 32, wider than the second's heads", two_widths, 2},
        {"2^30 over global widths 256 and 32",
         [&](G4MoeSpec& s) {
             two_widths(s);
             s.freqs_count = 1 << 30;
         },
         2},
        {"query heads twice the key/value heads", [](G4MoeSpec& s) { for (auto& l : s.layers) l.kv_heads = 1; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        G4MoeSpec spec = G4MoeSpec::standard();
        c.edit(spec);
        expect_decodes_match(spec, c.n, kTol);
    }
}

// Two models whose first layers differ, one global and one a ring: their graphs have the
// same node and leaf counts over other tensors (the rotary factors first read in another
// layer). The rank's graph allocator serves both in turn, each with a plan of its own.
TEST_F(Gemma4MoEDecode, ModelsOfTheSameCountsButAnotherFirstLayerTakeTurnsOnTheRanksAllocator) {
    G4MoeSpec global = G4MoeSpec::standard();
    global.layers[0].ring = false;
    G4MoeModel a(global), b(G4MoeSpec::standard());
    G4MoeReference ra(a), rb(b);
    const auto x = a.inputs(2, 8);
    for (int p = 0; p < 2; ++p) {
        const auto want_a = ra.step(p, x[size_t(p)]), want_b = rb.step(p, x[size_t(p)]);
        std::vector<float> ha = x[size_t(p)], hb = x[size_t(p)], la, lb;
        ASSERT_EQ(a.decode(p, ha, la), 1) << last();
        ASSERT_EQ(b.decode(p, hb, lb), 1) << last();
        EXPECT_LT(max_scaled_diff(la, want_a.logits), kTol) << p;
        EXPECT_LT(max_scaled_diff(lb, want_b.logits), kTol) << p;
    }
}

TEST_F(Gemma4MoEDecode, ALayerScaleJustOffOneIsApplied) {
    G4MoeModel a(G4MoeSpec::standard()), b(G4MoeSpec::standard());
    const auto x = a.inputs(1, 3);
    std::vector<float> ha = x[0], hb = x[0];
    b.records()[0].layer_scale = 1.0000001f;
    ASSERT_EQ(a.layer_decode(0, 0, ha), 1) << last();
    VXGgml_HostReadBarrier();
    Desc d = b.records()[0];
    d.hidden = hb.data();
    d.position = 0;
    ASSERT_EQ(VXGgml_Gemma4MoELayerDecode(&d), 1) << last();
    VXGgml_HostReadBarrier();
    EXPECT_NE(std::memcmp(ha.data(), hb.data(), ha.size() * sizeof(float)), 0);
    // The same layer and one product more: 1e-7 of scale and one rounding.
    EXPECT_LT(max_scaled_diff(hb, wide(ha)), 1e-6);
}

TEST_F(Gemma4MoEDecode, ASharedLayerReadsTheCachesItIsGivenAndLeavesThemUnchanged) {
    G4MoeModel m(G4MoeSpec::standard());
    const auto x = m.inputs(3, 9);
    for (int p = 0; p < 3; ++p) {
        std::vector<float> h = x[size_t(p)];
        ASSERT_EQ(chain(m, p, h), 1) << last();
    }
    for (int l = 0; l < 2; ++l) {
        std::vector<float> own = x[2], shared = x[2];
        ASSERT_EQ(m.layer_decode(l, 2, own), 1) << last();  // rewrites row 2 with the same values
        VXGgml_HostReadBarrier();
        const auto k = m.library_cache(l, false), v = m.library_cache(l, true);
        Desc d = m.records()[size_t(l)];
        d.kv_shared = 1;
        d.hidden = shared.data();
        d.position = 2;
        if (d.separate_kv) d.wk = d.wv = nullptr;  // not read
        d.attn_k_norm = nullptr;
        ASSERT_EQ(VXGgml_Gemma4MoELayerDecode(&d), 1) << last();
        VXGgml_HostReadBarrier();
        // The same rows attended without the projections to the cache: rounding order only.
        EXPECT_LT(max_scaled_diff(shared, wide(own)), 1e-6) << l;
        EXPECT_EQ(m.library_cache(l, false), k);
        EXPECT_EQ(m.library_cache(l, true), v);
    }
}

TEST_F(Gemma4MoEDecode, TheRecordsPositionsAreNotReadByTheModelDecode) {
    G4MoeModel m(G4MoeSpec::standard());
    G4MoeReference ref(m);
    const auto x = m.inputs(2, 4);
    for (Desc& d : m.records()) d.position = 999;
    for (int p = 0; p < 2; ++p) {
        const auto want = ref.step(p, x[size_t(p)]);
        std::vector<float> h = x[size_t(p)], logits;
        ASSERT_EQ(m.decode(p, h, logits), 1) << last();
        EXPECT_LT(max_scaled_diff(logits, want.logits), kTol);
    }
}

TEST_F(Gemma4MoEDecode, UnderAsynchronousComputeTheLayerOutputLandsAtTheBarrier) {
    VXGgml_SetAsyncCompute(1);
    G4MoeModel m(G4MoeSpec::standard());
    G4MoeReference ref(m);
    const auto x = m.inputs(1, 6);
    const auto want = ref.step(0, x[0]);
    std::vector<float> h = x[0];
    const bool deferred = vxg_test::backend_type() == vxg::kBackendMetal;
    for (int l = 0; l < 2; ++l) {
        const std::vector<float> before = h;
        ASSERT_EQ(m.layer_decode(l, 0, h), 1) << last();
        // The Metal type leaves the download for the barrier.
        if (deferred) EXPECT_EQ(h, before) << l;
        VXGgml_HostReadBarrier();
        EXPECT_NE(h, before) << l;
    }
    VXGgml_SetAsyncCompute(0);
    EXPECT_LT(max_scaled_diff(h, want.hidden), kTol);
}

// The largest position whose window still rounds to 256 columns within an int32: ring layers
// (no global cache needs that many rows) compute there and one further is refused. ggml's
// F32 rotary angles at such a position are far from the double model's, so the run, finite
// logits and the one ring row written show it.
TEST_F(Gemma4MoEDecode, TheLargestPositionComputesOnRingLayers) {
    G4MoeSpec spec;
    G4MoeLayerSpec ring;
    ring.ring = true;
    spec.layers = {ring, ring};
    G4MoeModel m(spec);
    const int p = vxg_gemma4::kLargestPosition;
    const auto k0 = m.library_cache(0, false);
    std::vector<float> h = m.inputs(1, 3)[0], logits;
    ASSERT_EQ(m.decode(p, h, logits), 1) << last();
    for (float v : logits) ASSERT_TRUE(std::isfinite(v));
    const std::vector<int> row{p % spec.window};
    EXPECT_EQ(vxg_test::changed_rows(k0, m.library_cache(0, false), spec.window, size_t(ring.head_dim) * 4), row);
    h = m.inputs(1, 3)[0];
    EXPECT_EQ(m.decode(p + 1, h, logits), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model decode: the rows end past the largest position.");
}

// Every refusal leaves the caches and the hidden state untouched.
TEST_F(Gemma4MoEDecode, RefusalsComeBeforeAnyWrite) {
    struct Case {
        const char* name;
        std::function<void(std::vector<Desc>&, int& position)> edit;
        const char* says;  // a part of the message
        int layer;         // the record at fault; -1: both
    };
    const Case cases[] = {
        {"second record's size", [](std::vector<Desc>& d, int&) { d[1].struct_size = 503; }, "layout drift", 1},
        {"capacity 0", [](std::vector<Desc>& d, int&) { d[0].kv_rows = 0; }, "capacity below 1", 0},
        {"global capacity at the position", [](std::vector<Desc>& d, int& p) { p = d[1].kv_rows; }, "too short", 1},
        {"negative position", [](std::vector<Desc>&, int& p) { p = -1; }, "negative position", -1},
        {"position at the top of int", [](std::vector<Desc>&, int& p) { p = std::numeric_limits<int>::max() - 8; },
         "past the largest position", -1},
        {"heads not a multiple", [](std::vector<Desc>& d, int&) { d[1].n_kv_heads = 3; }, "not a multiple", 1},
        {"no expert used", [](std::vector<Desc>& d, int&) { d[0].n_expert_used = 0; }, "0 used of 4", 0},
        {"more used than experts", [](std::vector<Desc>& d, int&) { d[1].n_expert_used = 5; }, "5 used of 4", 1},
        {"expert bytes short", [](std::vector<Desc>& d, int&) { d[1].ffn_gate_up_exps_bytes -= 34; },
         "ffn_gate_up_exps", 1},
        {"expert rows", [](std::vector<Desc>& d, int&) { d[0].ffn_down_exps_ne1 = 32; }, "ffn_down_exps", 0},
        {"expert width", [](std::vector<Desc>& d, int&) { d[0].ffn_down_exps_ne0 = 8; }, "ffn_down_exps", 0},
        {"odd expert rows", [](std::vector<Desc>& d, int&) { d[0].ffn_gate_up_exps_ne1 = 31; }, "odd row count", 0},
        {"expert rows past any count",
         [](std::vector<Desc>& d, int&) { d[0].ffn_gate_up_exps_ne1 = std::numeric_limits<int64_t>::max() - 1; },
         "more rows than its experts can hold", 0},
        // The largest even count whose rows over the four experts still fit: the bytes refuse it.
        {"expert rows at the largest count",
         [](std::vector<Desc>& d, int&) { d[0].ffn_gate_up_exps_ne1 = std::numeric_limits<int64_t>::max() / 4 - 1; },
         "ffn_gate_up_exps is not a usable", 0},
        {"cache type", [](std::vector<Desc>& d, int&) { d[0].kv_type = d[1].kv_type = 8; }, "F32/F16", -1},
        {"missing router", [](std::vector<Desc>& d, int&) { d[1].ffn_gate_inp = nullptr; }, "router", 1},
        {"wq rows", [](std::vector<Desc>& d, int&) { d[0].wq_ne1 -= 16; }, "wq", 0},
        {"rotary dims", [](std::vector<Desc>& d, int&) { d[1].n_rot = 33; }, "rotary", 1},
        {"one factor short of the rotary pairs", [](std::vector<Desc>& d, int&) { d[1].n_rope_freqs = 7; },
         "has fewer frequency factors than rotary pairs.", 1},
    };
    G4MoeModel m(G4MoeSpec::standard());
    const auto x = m.inputs(1, 2);
    const auto k0 = m.library_cache(0, false), k1 = m.library_cache(1, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Desc> d = m.records();
        int position = 0;
        c.edit(d, position);
        std::vector<float> h = x[0], logits(48);
        EXPECT_EQ(VXGgml_Gemma4MoEModelDecode(d.data(), 2, h.data(), 64, position, logits.data(), 30.0f, 48,
                                              nullptr, 0, 0, 0, 0, nullptr, 1, nullptr),
                  0);
        EXPECT_NE(last().find("Gemma4 MoE model decode: "), std::string::npos) << last();
        EXPECT_NE(last().find(c.says), std::string::npos) << last();
        // The layer decode of the record that carries the fault.
        for (int l = 0; l < 2; ++l) {
            if (c.layer >= 0 && c.layer != l) continue;
            Desc one = d[size_t(l)];
            one.hidden = h.data();
            one.position = position;
            EXPECT_EQ(VXGgml_Gemma4MoELayerDecode(&one), 0) << l;
            EXPECT_NE(last().find("Gemma4 MoE layer decode: "), std::string::npos) << last();
            EXPECT_NE(last().find(c.says), std::string::npos) << last();
        }
        EXPECT_EQ(h, x[0]);
        EXPECT_EQ(m.library_cache(0, false), k0);
        EXPECT_EQ(m.library_cache(1, false), k1);
    }
}

TEST_F(Gemma4MoEDecode, EntryLevelRefusalsCarryThePartsMessages) {
    G4MoeModel m(G4MoeSpec::standard());
    std::vector<Desc> d = m.records();
    std::vector<float> h(64, 0.5f);
    EXPECT_EQ(VXGgml_Gemma4MoELayerDecode(nullptr), 0);
    EXPECT_EQ(last(), "Gemma4 MoE layer decode: null descriptor.");
    Desc one = d[0];
    one.hidden = h.data();
    one.struct_size = 503;
    EXPECT_EQ(VXGgml_Gemma4MoELayerDecode(&one), 0);
    EXPECT_EQ(last(), "Gemma4 MoE layer decode: descriptor size mismatch (C#/native struct layout drift).");
    auto model = [&](const Desc* r, int n, float* hidden) {
        return VXGgml_Gemma4MoEModelDecode(r, n, hidden, 64, 0, nullptr, 0.0f, 0, nullptr, 0, 0, 0, 0, nullptr, 1,
                                           nullptr);
    };
    EXPECT_EQ(model(nullptr, 2, h.data()), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model decode: invalid arguments.");
    EXPECT_EQ(model(d.data(), 0, h.data()), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model decode: invalid arguments.");
    EXPECT_EQ(model(d.data(), 2, nullptr), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model decode: invalid arguments.");
    d[0].struct_size = 503;
    EXPECT_EQ(model(d.data(), 2, h.data()), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model decode: descriptor size mismatch (C#/native struct layout drift).");
    d = m.records();
    std::vector<Desc> three = {d[0], d[1], d[0]};
    three[2].kv_shared = 1;
    EXPECT_EQ(model(three.data(), 3, h.data()), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model decode: KV-donor (shared) layers unsupported; use per-layer path.");
    void* plan = &h;
    EXPECT_EQ(VXGgml_Gemma4MoEModelDecode(d.data(), 2, h.data(), 64, 0, nullptr, 0.0f, 0, nullptr, 0, 0, 0, 0,
                                          nullptr, 2, &plan),
              vxg_test::backend_type() == vxg::kBackendCuda ? 1 : 0);
    if (vxg_test::backend_type() != vxg::kBackendCuda) {
        EXPECT_EQ(plan, nullptr);
        EXPECT_EQ(last(), "Gemma4 MoE model decode: tensor-parallel mode requires the persistent decode graph.");
        // These types never keep a graph: plan mode fails before a record's fault is looked at.
        d[0].kv_rows = 0;
        plan = &h;
        EXPECT_EQ(VXGgml_Gemma4MoEModelDecode(d.data(), 2, h.data(), 64, 0, nullptr, 0.0f, 0, nullptr, 0, 0, 0, 0,
                                              nullptr, 2, &plan),
                  0);
        EXPECT_EQ(plan, nullptr);
        EXPECT_EQ(last(), "Gemma4 MoE model decode: tensor-parallel mode requires the persistent decode graph.");
    }
}

}  // namespace
