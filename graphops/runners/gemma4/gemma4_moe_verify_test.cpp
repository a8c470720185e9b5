// The Gemma 4 mixture-of-experts verification against the model in double and against
// single-token decodes: every case of the attended keys, tiled and untiled layers, CPU
// experts, two-rank plans and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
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

// As in the decode's tests; verification and decode differ by summation order and the
// rounding of quantized activations only (one Q8_0 step of 1/127 may tip apart).
constexpr double kTol = 2e-2, kCacheTol = 2e-3, kDecodeTol = 1e-2;
// F16 rows up to ~4.7: one that rounds apart is off by 2^-8 there; two for margin.
constexpr double kF16CacheTol = 8e-3;
constexpr double kRankTol = 2e-3;

std::vector<float> row(const std::vector<float>& rows, int j, int e) {
    return {rows.begin() + j * e, rows.begin() + (j + 1) * e};
}

// Caches holding the double model's rows of positions 0 .. p - 1.
void fill_caches(G4MoeModel& m, const G4MoeReference& ref) {
    for (int l = 0; l < int(m.spec().layers.size()); ++l)
        for (bool values : {false, true}) {
            const std::vector<uint8_t> bytes = ref.cache_bytes(l, values);
            std::memcpy(m.cache_data(l, values), bytes.data(), bytes.size());
        }
}

// n rows verified at p from caches of the double model's prefix: each row against the
// double model and against n single-token decodes; then the cache rows.
int verify_matches(const G4MoeSpec& spec, int p, int n, const uint8_t* bidir = nullptr) {
    G4MoeModel verified(spec), decoded(spec);
    G4MoeReference ref(verified);
    const int e = spec.embd;
    const auto x = verified.inputs(p + n, 31);
    for (int j = 0; j < p; ++j) ref.step(j, x[size_t(j)]);
    fill_caches(verified, ref);
    fill_caches(decoded, ref);
    std::vector<float> rows;
    for (int j = 0; j < n; ++j) rows.insert(rows.end(), x[size_t(p + j)].begin(), x[size_t(p + j)].end());
    if (verified.verify(p, n, rows, bidir) != 1) return 1;
    for (int j = 0; j < n; ++j) {
        const auto want = ref.step(p + j, x[size_t(p + j)]);
        std::vector<float> h = x[size_t(p + j)], none;
        if (decoded.decode(p + j, h, none, false) != 1) return 2;
        const std::vector<float> got = row(rows, j, e);
        if (max_scaled_diff(got, want.hidden) > kTol) return 3;
        if (max_scaled_diff(got, std::vector<double>(h.begin(), h.end())) > kDecodeTol) return 4;
    }
    for (int l = 0; l < int(spec.layers.size()); ++l)
        for (bool values : {false, true}) {
            const auto want = ref.cache_bytes(l, values);
            const double cache_tol = spec.kv_type ? kF16CacheTol : kCacheTol;
            if (max_cache_diff(verified.library_cache(l, values), want, spec.kv_type) > cache_tol) return 5;
            if (max_cache_diff(verified.library_cache(l, values), decoded.library_cache(l, values), spec.kv_type) >
                cache_tol)
                return 6;
        }
    return 0;
}

G4MoeSpec with_global_rows(int rows) {
    G4MoeSpec spec = G4MoeSpec::standard();
    spec.layers[1].capacity = rows;
    return spec;
}

// The tile rows are read once per process.
TEST(Gemma4MoEVerifyTiles, ThreeTilesOnAGlobalLayerAndUntiledWithBidirectionalRowsAgree) {
    const int status = vxg_test::run_in_child([] {
        setenv("VX_G4_MOE_ATTN_TILE", "256", 1);
        if (!vxg_test::ensure_test_backend()) return 90;
        // 600 rows, more than two tiles: every layer runs 256 + 256 + 88 rows.
        G4MoeSpec spec = with_global_rows(640);
        if (int r = verify_matches(spec, 4, 600)) return r;
        // No row flagged: the same attention, untiled.
        std::vector<uint8_t> none(600, 0);
        G4MoeModel tiled(spec), untiled(spec);
        const auto x = tiled.inputs(600, 3);
        std::vector<float> a, b;
        for (const auto& r : x) a.insert(a.end(), r.begin(), r.end());
        b = a;
        if (tiled.verify(0, 600, a) != 1 || untiled.verify(0, 600, b, none.data()) != 1) return 20;
        if (max_scaled_diff(a, std::vector<double>(b.begin(), b.end())) > kDecodeTol) return 21;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4MoEVerifyPlans, TwoRanksOfHeadsFeedForwardRowsAndExpertWidthEqualOneRank) {
    // The test's backend type and the replaying type the CPU stands in for.
    for (int type : {vxg_test::backend_type(), vxg::kBackendCuda}) {
        const int status = vxg_test::run_in_child([type] {
            if (type == vxg::kBackendCuda) vxg::cpu_stands_in_for_cuda_for_tests(true);
            if (!vxg::ensure_backend(type)) return 90;
            if (VXGgml_TensorParallelInitLoopback(type, 2) != 1) return 2;
            G4MoeModel m(G4MoeSpec::standard());
            const auto x = m.inputs(5, 8);
            std::vector<float> rows;
            for (const auto& r : x) rows.insert(rows.end(), r.begin(), r.end());
            std::vector<float> one = rows;
            if (m.verify(0, 5, one) != 1) return 3;
            std::vector<void*> plans(2, nullptr);
            std::vector<std::vector<float>> h(2, rows);
            for (int rank = 0; rank < 2; ++rank) {
                VXGgml_SetActiveDevice(rank);
                if (m.verify(0, 5, h[size_t(rank)], nullptr, &plans[size_t(rank)], rank, 2) != 1) return 4;
                if (!plans[size_t(rank)]) return 5;
            }
            VXGgml_SetActiveDevice(0);
            if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 6;
            if (max_scaled_diff(h[0], std::vector<double>(one.begin(), one.end())) > kRankTol) return 7;
            VXGgml_Gemma4MoEReleaseVerifyTpGraphs();
            return 0;
        });
        EXPECT_EQ(status, 0) << type;
    }
}

class Gemma4MoEVerify : public vxg_test::BackendTest {};

TEST_F(Gemma4MoEVerify, RowsEqualTheDoubleModelAndSingleTokenDecodesInEveryKeyCase) {
    struct Case {
        const char* name;
        G4MoeSpec spec;
        int p, n;
    };
    G4MoeSpec f16 = G4MoeSpec::standard();
    f16.kv_type = 1;
    // Rope reads the first n_rot/2 factors, which end at an unreadable page: a larger count
    // reads no more, and one array serves global layers whose heads have fewer pairs.
    G4MoeSpec huge_count = G4MoeSpec::standard();
    huge_count.freqs_count = 1 << 30;
    G4MoeSpec two_widths = G4MoeSpec::standard();
    two_widths.layers[0] = two_widths.layers[1];
    two_widths.layers[0].head_dim = 256;
    two_widths.layers[0].n_rot = 128;
    two_widths.n_rope_freqs = 64;
    two_widths.freqs_count = 1 << 30;
    G4MoeSpec wide_ring = with_global_rows(128);
    wide_ring.window = 512;
    wide_ring.layers[0].capacity = 512;
    const Case cases[] = {
        {"ring window in the cache", G4MoeSpec::standard(), 3, 4},
        {"fresh rows past the ring at position 0", G4MoeSpec::standard(), 0, 12},
        {"previous window and fresh rows", G4MoeSpec::standard(), 6, 4},
        {"previous and fresh at 600, one tile", with_global_rows(640), 600, 8},
        {"ring of 512 at 100: its cache window, untiled", wide_ring, 100, 8},
        {"F16 caches", f16, 5, 5},
        {"a factor count of 2^30 over the 8 read", huge_count, 3, 4},
        {"64 factors over global widths 256 and 32, named 2^30", two_widths, 3, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_matches(c.spec, c.p, c.n), 0) << c.name << ": " << last();
    }
}

TEST_F(Gemma4MoEVerify, CpuExpertsEqualDeviceExperts) {
    G4MoeSpec spec = G4MoeSpec::standard();
    for (auto& l : spec.layers) l.host = true;
    EXPECT_EQ(verify_matches(spec, 6, 4), 0) << last();
    spec.layers[0].host = false;
    EXPECT_EQ(verify_matches(spec, 0, 3), 0) << last();
}

TEST_F(Gemma4MoEVerify, FlaggedRowsSeeEachOther) {
    // One layer, rows 1 and 2 flagged: row 1 also sees row 2's key, so its state changes;
    // the other rows see what they see causally.
    G4MoeSpec spec = G4MoeSpec::standard();
    spec.layers.resize(1);
    G4MoeModel a(spec), b(spec);
    const auto x = a.inputs(4, 12);
    std::vector<float> causal, both;
    for (const auto& r : x) causal.insert(causal.end(), r.begin(), r.end());
    both = causal;
    const uint8_t flags[4] = {0, 1, 1, 0};
    ASSERT_EQ(a.verify(0, 4, causal), 1) << last();
    ASSERT_EQ(b.verify(0, 4, both, flags), 1) << last();
    const int e = spec.embd;
    auto differ = [&](int j) {
        return max_scaled_diff(row(causal, j, e), [&] {
            const auto r = row(both, j, e);
            return std::vector<double>(r.begin(), r.end());
        }());
    };
    // The same graph; rows whose mask entries are equal round alike.
    EXPECT_LT(differ(0), 1e-5);
    EXPECT_GT(differ(1), 1e-3);
    EXPECT_LT(differ(2), 1e-5);
    EXPECT_LT(differ(3), 1e-5);
}

// Nothing rounds the verification's positions: on ring layers its rows reach the int32 top.
// ggml's F32 rotary angles there are far from the double model's, so the run, finite
// states and the ring rows written show it.
TEST_F(Gemma4MoEVerify, RowsUpToTheInt32TopComputeOnRingLayers) {
    G4MoeSpec spec;
    G4MoeLayerSpec ring;
    ring.ring = true;
    spec.layers = {ring, ring};
    G4MoeModel m(spec);
    const int n = 3, p = 2147483647 - (n - 1);
    std::vector<float> rows;
    for (const auto& r : m.inputs(n, 2)) rows.insert(rows.end(), r.begin(), r.end());
    const auto k0 = m.library_cache(0, false);
    std::vector<float> h = rows;
    ASSERT_EQ(m.verify(p, n, h), 1) << last();
    for (float v : h) ASSERT_TRUE(std::isfinite(v));
    std::vector<int> written;
    for (int j = 0; j < n; ++j) written.push_back(int((int64_t(p) + j) % spec.window));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(vxg_test::changed_rows(k0, m.library_cache(0, false), spec.window, size_t(ring.head_dim) * 4), written);
    h = rows;
    EXPECT_EQ(m.verify(p + 1, n, h), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model verify: the rows end past the largest position.");
}

TEST_F(Gemma4MoEVerify, RefusalsComeBeforeAnyWrite) {
    G4MoeModel m(G4MoeSpec::standard());
    const auto x = m.inputs(3, 2);
    std::vector<float> rows;
    for (const auto& r : x) rows.insert(rows.end(), r.begin(), r.end());
    const auto k0 = m.library_cache(0, false);
    auto call = [&](std::vector<Desc> d, int position, int n) {
        std::vector<float> h = rows;
        const int r = VXGgml_Gemma4MoEModelVerify(d.data(), int(d.size()), h.data(), 64, position, n, nullptr, 1,
                                                  nullptr);
        EXPECT_EQ(h, rows);
        return r;
    };
    std::vector<Desc> d = m.records();
    EXPECT_EQ(VXGgml_Gemma4MoEModelVerify(nullptr, 2, rows.data(), 64, 0, 3, nullptr, 1, nullptr), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model verify: invalid arguments.");
    d[0].struct_size = 503;
    EXPECT_EQ(call(d, 0, 3), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model verify: descriptor size mismatch (C#/native struct layout drift).");
    d = m.records();
    // Fewer than two rows: 0, the last error left as it was.
    EXPECT_EQ(call(d, 0, 1), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model verify: descriptor size mismatch (C#/native struct layout drift).");
    d[1].kv_shared = 1;
    EXPECT_EQ(call(d, 0, 3), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model verify: KV-donor (shared) layers unsupported; use per-op path.");
    d = m.records();
    EXPECT_EQ(call(d, 30, 3), 0);
    EXPECT_EQ(last(), "Gemma4 MoE model verify: global cache too small for sequence; use per-op path.");
    struct Case {
        const char* name;
        std::function<void(std::vector<Desc>&)> edit;
        const char* says;
    };
    const Case cases[] = {
        {"second record's size", [](std::vector<Desc>& r) { r[1].struct_size = 505; }, "layout drift"},
        {"capacity 0", [](std::vector<Desc>& r) { r[0].kv_rows = 0; }, "capacity below 1"},
        {"no expert used", [](std::vector<Desc>& r) { r[0].n_expert_used = 0; }, "0 used of 4"},
        {"more used than experts", [](std::vector<Desc>& r) { r[1].n_expert_used = 9; }, "9 used of 4"},
        {"heads", [](std::vector<Desc>& r) { r[0].n_heads = 3; }, "not a multiple"},
        {"expert bytes", [](std::vector<Desc>& r) { r[0].ffn_down_exps_bytes = 64; }, "ffn_down_exps"},
    };
    for (const Case& c : cases) {
        d = m.records();
        c.edit(d);
        EXPECT_EQ(call(d, 0, 3), 0) << c.name;
        EXPECT_NE(last().find(c.says), std::string::npos) << c.name << ": " << last();
    }
    EXPECT_EQ(call(m.records(), -1, 3), 0);
    EXPECT_NE(last().find("negative position"), std::string::npos) << last();
    EXPECT_EQ(m.library_cache(0, false), k0);
}

}  // namespace
