// The dense Gemma 4 verification against the model in double and against the decode:
// logits, hidden states and written cache rows of N rows at once, ring windows across
// wraps, tiles, bidirectional rows, sharing layers, wide heads, plan mode and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "runners/gemma4/gemma4_verify_tp_pending.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/capture_output.h"
#include "testing/gemma4_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Gemma4Feed;
using vxg_test::Gemma4LayerSpec;
using vxg_test::Gemma4Model;
using vxg_test::Gemma4Reference;
using vxg_test::Gemma4Spec;
using vxg_test::Gemma4VerifyFeed;
using vxg_test::library_cache;
using vxg_test::max_cache_diff;
using vxg_test::max_scaled_diff;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

// As the decode's: half-precision GELU tables and the Q8_0 product's quantized
// activations give a few 1e-3 against double; graph faults show as order one.
constexpr double kLogitTol = 2e-2;
constexpr double kF16LogitTol = 3e-2;
constexpr double kHiddenTol = 2e-2;

std::vector<float> flat(const std::vector<std::vector<float>>& rows, int first, int n) {
    std::vector<float> out;
    for (int j = first; j < first + n; ++j) out.insert(out.end(), rows[size_t(j)].begin(), rows[size_t(j)].end());
    return out;
}

std::vector<float> row(const std::vector<float>& all, int j, int width) {
    return std::vector<float>(all.begin() + int64_t(j) * width, all.begin() + int64_t(j + 1) * width);
}

std::vector<double> final_normed(const std::vector<double>& h, const std::vector<float>& w, double eps) {
    double ss = 0;
    for (double v : h) ss += v * v;
    const double r = 1.0 / std::sqrt(ss / double(h.size()) + eps);
    std::vector<double> out(h.size());
    for (size_t i = 0; i < h.size(); ++i) out[i] = h[i] * r * w[i];
    return out;
}


// One model run through spans of rows: each span is verified in one call and compared,
// row by row, with the reference stepping the same positions.
struct VerifyRun {
    Gemma4Model& m;
    Gemma4Reference ref;
    std::vector<std::vector<float>> x;
    std::vector<int> tok;
    double worst_logits = 0, worst_hidden = 0;

    VerifyRun(Gemma4Model& model, int total) : m(model), ref(model), x(model.inputs(total, 7)), tok(model.tokens(total, 8)) {}

    // Verifies rows [p, p + n) (head folded unless told); false when the call fails.
    bool span(int p, int n, Gemma4VerifyFeed f = {}) {
        std::vector<float> h = flat(x, p, n), logits;
        std::vector<int> t(tok.begin() + p, tok.begin() + p + n);
        std::vector<float> ple;
        std::vector<Gemma4Reference::Step> want;
        for (int j = 0; j < n; ++j) {
            want.push_back(ref.step(p + j, x[size_t(p + j)], tok[size_t(p + j)]));
            ple.insert(ple.end(), want.back().ple_all.begin(), want.back().ple_all.end());
        }
        if (!f.token_path) f.ple_inputs = &ple;
        if (m.verify(p, n, h, t, logits, f) != 1) return false;
        const int e = m.spec().embd, v = m.spec().vocab;
        for (int j = 0; j < n; ++j) {
            const auto& w = want[size_t(j)];
            const std::vector<double> hid = f.head ? final_normed(w.hidden, m.output_norm(), m.spec().eps) : w.hidden;
            worst_hidden = std::max(worst_hidden, max_scaled_diff(row(h, j, e), hid));
            if (f.head) worst_logits = std::max(worst_logits, max_scaled_diff(row(logits, j, v), w.logits));
        }
        return true;
    }

    double worst_cache() {
        double worst = 0;
        for (int l = 0; l < int(m.spec().layers.size()); ++l) {
            if (m.source(l) != l) continue;
            for (bool values : {false, true})
                worst = std::max(worst, max_cache_diff(library_cache(m, l, values), ref.cache_bytes(l, values),
                                                       m.spec().kv_type));
        }
        return worst;
    }
};

// A ring of `window` rows (the reference's window) and a global layer of `global_rows`.
Gemma4Spec ring_and_global(int window, int global_rows) {
    Gemma4Spec s;
    s.window = window;
    Gemma4LayerSpec ring;
    ring.ring = true;
    Gemma4LayerSpec global;
    global.capacity = global_rows;
    global.separate_gate = true;
    s.layers = {ring, global};
    return s;
}

// A ring layer and one that shares its caches: the tiled path's model.
Gemma4Spec ring_pair(int window) {
    Gemma4Spec s;
    s.window = window;
    Gemma4LayerSpec ring;
    ring.ring = true;
    Gemma4LayerSpec shared = ring;
    shared.source = 0;
    shared.ple = false;
    s.layers = {ring, shared};
    return s;
}

// Spans verified one after another; 0 when every row and cache matches the reference.
int spans_match(const Gemma4Spec& spec, const std::vector<std::pair<int, int>>& spans) {
    Gemma4Model m(spec);
    const int total = spans.back().first + spans.back().second;
    VerifyRun run(m, total);
    for (auto [p, n] : spans)
        if (!run.span(p, n)) {
            ADD_FAILURE() << "span at " << p << ": " << last();
            return 1;
        }
    EXPECT_LT(run.worst_logits, kLogitTol);
    EXPECT_LT(run.worst_hidden, kHiddenTol);
    EXPECT_LT(run.worst_cache(), 5e-3);
    return run.worst_logits < kLogitTol && run.worst_hidden < kHiddenTol ? 0 : 2;
}

int run_standin_vulkan(const std::function<int()>& body) {
    return vxg_test::run_in_child([&] {
        vxg::cpu_stands_in_for_vulkan_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendVulkan)) return 90;
        return body();
    });
}

// Fresh processes first: a child must fork before this process has a backend.
TEST(Gemma4VerifyProcess, LongFirstSpanUntiledWhenTheTileIsWiderMatchesTheModel) {
    const int status = vxg_test::run_in_child([] {
        setenv("VX_G4_SWA_TILE", "4096", 1);
        if (!vxg_test::ensure_test_backend()) return 90;
        return spans_match(ring_pair(512), {{0, 3000}});
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4VerifyProcess, ProfiledShortSpansPrintTheirPhasesAndLongOnesDoNot) {
    const int status = vxg_test::run_in_child([] {
        setenv("VX_GMTP_NATIVE_PROFILE", "1", 1);
        if (!vxg_test::ensure_test_backend()) return 90;
        Gemma4Model m(Gemma4Spec::standard());
        const auto x = m.inputs(24, 1);
        const auto tok = m.tokens(24, 2);
        int ok = 1;
        const std::string err = vxg_test::capture_output(stderr, [&] {
            for (auto [p, n] : std::vector<std::pair<int, int>>{{0, 4}, {4, 17}}) {
                std::vector<float> h = flat(x, p, n), logits;
                std::vector<int> t(tok.begin() + p, tok.begin() + p + n);
                ok &= m.verify(p, n, h, t, logits, {});
            }
        });
        if (!ok) return 2;
        if (err.find("[gemma4 verify phases] rows=4 pos=0 nodes=") == std::string::npos) return 3;
        if (err.find(" fold=1 ms: build=") == std::string::npos) return 4;
        return err.find("rows=17") == std::string::npos ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4VerifyProcess, PaddedRowsOnTheVulkanTypeLeaveTheRowsAndCachesExact) {
    const int status = run_standin_vulkan([] { return spans_match(ring_and_global(64, 256), {{0, 100}, {100, 70}}); });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4VerifyProcess, TwoRankPlansOfHeadsAndFeedForwardRowsEqualComputeMode) {
    const int status = vxg_test::run_in_child([] {
        if (!vxg_test::ensure_test_backend()) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2) != 1) return 2;
        Gemma4Model m(Gemma4Spec::standard()), other(Gemma4Spec::standard());
        const auto x = m.inputs(10, 8);
        const auto tok = m.tokens(10, 9);
        for (auto [p, n] : std::vector<std::pair<int, int>>{{0, 6}, {6, 4}}) {
            std::vector<float> one = flat(x, p, n), logits;
            std::vector<int> t(tok.begin() + p, tok.begin() + p + n);
            Gemma4VerifyFeed raw;
            raw.head = false;
            if (m.verify(p, n, one, t, logits, raw) != 1) return 3;
            std::vector<void*> plans(2, nullptr);
            std::vector<std::vector<float>> h(2, flat(x, p, n)), lg(2);
            for (int rank = 0; rank < 2; ++rank) {
                VXGgml_SetActiveDevice(rank);
                Gemma4VerifyFeed f;
                f.tp_degree = 2;
                f.plan_out = &plans[size_t(rank)];
                if (m.verify(p, n, h[size_t(rank)], t, lg[size_t(rank)], f, rank, 2) != 1) return 4;
                if (!plans[size_t(rank)]) return 5;
            }
            // A computing call on a rank (another model's caches) keeps that rank's pending plan.
            VXGgml_SetActiveDevice(1);
            std::vector<float> again = flat(x, p, n), unused;
            Gemma4VerifyFeed compute;
            compute.head = false;
            compute.plan_out = nullptr;
            if (other.verify(p, n, again, t, unused, compute, 1, 2) != 1) return 6;
            if (vxg_gemma4::g_g4_verify_tp_pending[1].plan.graph == nullptr) return 7;
            VXGgml_SetActiveDevice(0);
            if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 8;
            // The plans wrote the same rows again: the caches hold them once.
            const double d = max_scaled_diff(h[0], std::vector<double>(one.begin(), one.end()));
            if (d > 2e-3) {
                std::fprintf(stderr, "rank 0 differs by %g at %d\n", d, p);
                return 9;
            }
        }
        VXGgml_Gemma4ReleaseVerifyTpGraphs();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4VerifyProcess, ReleaseFromAnotherRankEmptiesEveryRecordAndKeepsTheActiveRank) {
    const int status = vxg_test::run_in_child([] {
        if (!vxg_test::ensure_test_backend()) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 4) != 1) return 2;
        Gemma4Model m(Gemma4Spec::standard());
        const auto x = m.inputs(3, 8);
        const std::vector<int> t = m.tokens(3, 9);
        for (int rank : {1, 3}) {
            VXGgml_SetActiveDevice(rank);
            std::vector<float> h = flat(x, 0, 3), lg;
            void* plan = nullptr;
            Gemma4VerifyFeed f;
            f.tp_degree = 2;
            f.plan_out = &plan;
            if (m.verify(0, 3, h, t, lg, f) != 1 || !plan) {
                std::fprintf(stderr, "rank %d: %s\n", rank, last().c_str());
                return 3;
            }
        }
        if (!vxg_gemma4::g_g4_verify_tp_pending[1].holds() || !vxg_gemma4::g_g4_verify_tp_pending[3].holds()) return 4;
        VXGgml_SetActiveDevice(2);
        VXGgml_Gemma4ReleaseVerifyTpGraphs();
        if (vxg::g_active_rank != 2) return 5;
        for (int r = 0; r < vxg::kMaxRanks; ++r)
            if (vxg_gemma4::g_g4_verify_tp_pending[r].holds()) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

class Gemma4Verify : public vxg_test::BackendTest {};

TEST_F(Gemma4Verify, RingWindowsTilesAndWideHeadsMatchTheModel) {
    Gemma4Spec wide = ring_and_global(8, 300);
    wide.layers[1].head_dim = 512;
    wide.layers[1].n_rot = 64;
    wide.n_rope_freqs = 32;
    // Rope reads the first n_rot/2 factors, which end at an unreadable page: a larger count
    // reads no more, and one array serves global layers whose heads have fewer pairs.
    Gemma4Spec huge = ring_and_global(8, 32);
    huge.freqs_count = 1 << 30;
    Gemma4Spec widths = huge;
    widths.layers[1].head_dim = 64;
    widths.layers[1].n_rot = 32;
    widths.layers[0] = widths.layers[1];
    widths.layers[0].head_dim = 256;
    widths.layers[0].n_rot = 128;
    widths.n_rope_freqs = 64;
    const struct {
        const char* what;
        Gemma4Spec spec;
        std::vector<std::pair<int, int>> spans;
    } cases[] = {
        // The previous 512 rows are copied first, rows 600..607 land in ring rows 88..95.
        {"previous window across a wrap", ring_and_global(512, 640), {{0, 600}, {600, 8}}},
        // 3000 rows from 0: three tiles of 1024 query rows, only the last 512 rows written.
        {"three tiles", ring_pair(512), {{0, 3000}}},
        // Head width 512 reads 256-row windows of a 300-row cache; the mask hides the rest.
        {"wide heads", wide, {{0, 3}, {3, 4}, {7, 2}}},
        {"a factor count of 2^30 over the 8 read", huge, {{0, 3}, {3, 2}}},
        {"64 factors over global widths 256 and 64, named 2^30", widths, {{0, 3}, {3, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(spans_match(c.spec, c.spans), 0);
    }
}

TEST_F(Gemma4Verify, SharingLayersMatchWithAndWithoutReusedKeys) {
    for (const char* reuse : {"1", "0"}) {
        setenv("VX_GMTP_REUSE_KV", reuse, 1);
        SCOPED_TRACE(reuse);
        EXPECT_EQ(spans_match(Gemma4Spec::standard(), {{0, 5}, {5, 6}, {11, 2}}), 0);
    }
    unsetenv("VX_GMTP_REUSE_KV");
}

// One layer: marked rows 2..4 of 6 see each other; rows 0, 1, 4 and 5 see nothing new.
TEST_F(Gemma4Verify, BidirectionalRowsChangeOnlyTheMarkedRowsThatGainKeys) {
    Gemma4Spec spec = ring_pair(8);
    spec.layers.pop_back();
    Gemma4Model causal(spec), marked(spec);
    const auto x = causal.inputs(6, 3);
    const auto tok = causal.tokens(6, 4);
    std::vector<float> hc = flat(x, 0, 6), hm = hc, lc, lm;
    const uint8_t rows[6] = {0, 0, 1, 1, 1, 0};
    Gemma4VerifyFeed f;
    ASSERT_EQ(causal.verify(0, 6, hc, tok, lc, f), 1) << last();
    f.bidir_rows = rows;
    ASSERT_EQ(marked.verify(0, 6, hm, tok, lm, f), 1) << last();
    const int v = spec.vocab;
    for (int j = 0; j < 6; ++j) {
        const auto a = row(lm, j, v);
        const auto b = row(lc, j, v);
        const double d = max_scaled_diff(a, std::vector<double>(b.begin(), b.end()));
        if (j == 2 || j == 3)
            EXPECT_GT(d, 1e-3) << "row " << j;
        else
            EXPECT_LT(d, 1e-5) << "row " << j;
    }
    // The keys written do not depend on the mask.
    for (bool values : {false, true})
        EXPECT_EQ(library_cache(causal, 0, values), library_cache(marked, 0, values));
}

TEST_F(Gemma4Verify, SpansEqualTheStepsInLogitsHiddenStatesAndCacheRows) {
    for (int kv_type : {0, 1}) {
        Gemma4Spec spec = Gemma4Spec::standard();
        spec.kv_type = kv_type;
        Gemma4Model m(spec);
        VerifyRun run(m, 26);
        // Fresh rows past the ring (12 > 8 at 0), previous window + fresh with a wrapped
        // write (rows 12..17: ring rows 4..7 then 0..1), and a short span.
        ASSERT_TRUE(run.span(0, 12)) << last();
        ASSERT_TRUE(run.span(12, 6)) << last();
        Gemma4VerifyFeed raw;
        raw.head = false;
        ASSERT_TRUE(run.span(18, 3, raw)) << last();
        Gemma4VerifyFeed pre;
        pre.token_path = false;
        ASSERT_TRUE(run.span(21, 5, pre)) << last();
        const double tol = kv_type == 1 ? kF16LogitTol : kLogitTol;
        EXPECT_LT(run.worst_logits, tol) << "kv type " << kv_type;
        EXPECT_LT(run.worst_hidden, kHiddenTol) << "kv type " << kv_type;
        EXPECT_LT(run.worst_cache(), kv_type == 1 ? 1e-2 : 5e-3) << "kv type " << kv_type;
    }
}

TEST_F(Gemma4Verify, VerifiedRowsContinueADecodedPrefixAndDecodingContinuesThem) {
    Gemma4Model m(Gemma4Spec::standard());
    VerifyRun run(m, 20);
    for (int p = 0; p < 9; ++p) {
        const auto want = run.ref.step(p, run.x[size_t(p)], run.tok[size_t(p)]);
        std::vector<float> h = run.x[size_t(p)], logits;
        ASSERT_EQ(m.decode(p, h, run.tok[size_t(p)], logits), 1) << last();
    }
    ASSERT_TRUE(run.span(9, 7)) << last();
    double worst = 0;
    for (int p = 16; p < 20; ++p) {
        const auto want = run.ref.step(p, run.x[size_t(p)], run.tok[size_t(p)]);
        std::vector<float> h = run.x[size_t(p)], logits;
        ASSERT_EQ(m.decode(p, h, run.tok[size_t(p)], logits), 1) << last();
        worst = std::max(worst, max_scaled_diff(logits, want.logits));
    }
    EXPECT_LT(run.worst_logits, kLogitTol);
    EXPECT_LT(worst, kLogitTol);
}

}  // namespace

namespace {

using vxg_test::Gemma4Edit;

// Nothing rounds the verification's positions: on ring layers its rows reach the int32 top.
// ggml's F32 rotary angles there are far from the double model's, so the run, finite logits
// and the ring rows written show it.
TEST_F(Gemma4Verify, RowsUpToTheInt32TopComputeOnRingLayers) {
    Gemma4Spec spec;
    Gemma4LayerSpec ring;
    ring.ring = true;
    spec.layers = {ring, ring};
    Gemma4Model m(spec);
    const int n = 3, p = 2147483647 - (n - 1);
    const std::vector<uint8_t> k0 = m.cache(0, false);
    std::vector<float> h = flat(m.inputs(n, 1), 0, n), logits;
    ASSERT_EQ(m.verify(p, n, h, m.tokens(n, 2), logits, {}), 1) << last();
    for (float v : logits) ASSERT_TRUE(std::isfinite(v));
    std::vector<int> rows;
    for (int j = 0; j < n; ++j) rows.push_back(int((int64_t(p) + j) % spec.window));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(vxg_test::changed_rows(k0, library_cache(m, 0, false), spec.window, size_t(ring.head_dim) * 4), rows);
    // One position further the last row's position is past the top.
    h = flat(m.inputs(n, 1), 0, n);
    EXPECT_EQ(m.verify(p + 1, n, h, m.tokens(n, 2), logits, {}), 0);
    EXPECT_EQ(last(), "Gemma4 model verify: position past the largest position.");
}

TEST_F(Gemma4Verify, RefusalsAndSilentZerosLeaveTheCachesUntouched) {
    const struct {
        const char* what;
        int position, rows;
        std::function<void(Gemma4Edit&)> edit;
        int bad_token;      // >= 0: row 1's token id
        const char* error;  // null: 0 with the last error as it was
    } cases[] = {
        {"one row", 0, 1, nullptr, -1, nullptr},
        {"global cache one row short", 28, 4, [](Gemma4Edit& e) { e.kv_rows[1] = 31; }, -1, nullptr},
        {"ring of no rows", 0, 3, [](Gemma4Edit& e) { e.kv_rows[0] = 0; }, -1, "capacity below 1"},
        {"source outside the model", 0, 3, [](Gemma4Edit& e) { e.kv_sources[2] = 7; }, -1, "outside the model"},
        {"source later than its layer", 0, 3, [](Gemma4Edit& e) { e.kv_sources[0] = 2; }, -1,
         "Gemma4 model verify: layer 0 reads the caches of layer 2, a later layer."},
        {"source that shares", 0, 3, [](Gemma4Edit& e) { e.kv_sources[4] = 2; }, -1, "which reads another layer's"},
        {"source of another head count", 0, 3, [](Gemma4Edit& e) { e.n_kv_heads[2] = 1; }, -1,
         "key/value heads differ"},
        {"query heads not a multiple", 0, 3, [](Gemma4Edit& e) { e.n_heads = 3; }, -1, "not a multiple"},
        {"short weight bytes", 0, 3, [](Gemma4Edit& e) { e.wq_bytes[0] = 64; }, -1, "is not a usable"},
        {"token outside its table", 0, 3, nullptr, 999, "outside its table"},
    };
    Gemma4Spec spec = Gemma4Spec::standard();
    spec.layers.push_back(spec.layers[2]);  // a second ring layer reading layer 0's caches
    Gemma4Model m(spec);
    const auto x = m.inputs(4, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A known last error to see whether the call keeps it.
        std::vector<float> none;
        std::vector<int> no_tokens;
        std::vector<float> lg;
        ASSERT_EQ(m.verify(0, 3, none, no_tokens, lg, {.edit = [](Gemma4Edit& e) { e.n_heads = 0; }}), 0);
        const std::string before = last();
        std::vector<uint8_t> k0 = m.cache(0, false), v1 = m.cache(1, true);
        std::vector<float> h = flat(x, 0, c.rows), logits;
        std::vector<int> tok = m.tokens(c.rows, 2);
        if (c.bad_token >= 0) tok[1] = c.bad_token;
        Gemma4VerifyFeed f;
        f.edit = c.edit;
        EXPECT_EQ(m.verify(c.position, c.rows, h, tok, logits, f), 0);
        if (c.error)
            EXPECT_NE(last().find(c.error), std::string::npos) << last();
        else
            EXPECT_EQ(last(), before);
        EXPECT_EQ(m.cache(0, false), k0);
        EXPECT_EQ(m.cache(1, true), v1);
    }
}

}  // namespace
