// The forward against the model in double, and its invariances: blocks equal steps, kept
// graphs equal transient ones, replays equal rebuilds, two ranks equal one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "graphops.h"
#include "runners/tarn_sable/tarn_sable_decode_cache.h"
#include "runners/tarn_sable/tarn_sable_masks.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/decode_input.h"
#include "runtime/tensor_parallel/tp_plan.h"
#include "testing/capture_output.h"
#include "testing/tarn_sable_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_tarn_sable::g_tqs_pools;
using vxg_tarn_sable::g_tqs_tp_pending;
using vxg_tarn_sable::TqsDecodeCache;
using vxg_test::TqsArgs;
using vxg_test::TqsModel;
using vxg_test::TqsReference;
using vxg_test::TqsSpec;
using vxg_test::tqs_max_diff;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// Against the double model: the Q8_0 product quantises its activations.
constexpr double kModelTol = 3e-2;
// Keys are normalised: the Q8_0 layer's error reaches the next layer's keys undamped.
constexpr double kCacheTol = 5e-2;
// Library against itself through another graph whose Q8_0 inputs are the same: rounding
// order only (~1e-6). So are every row that both graphs compute as blocks, and the keys and
// values of the layers before the Q8_0 product (layer 1's gate/up), whatever the graphs.
constexpr double kSameTol = 1e-4;
// The newest row, computed by a one-row graph and as the last row of a block: other row
// counts may take other kernels (ggml's CPU attention tiles 64 query rows or more) that sum
// in another order, a few ulps, which may tip one of the row's 32 Q8_0 activations to the
// next step, 1/127 of their largest. Through this model one such step moves the logits by
// at most 3.6e-3, while hiding the newest key, which only this row sees, moves them by
// 1.9e-2 or more; a fault on an older key shows in the row before, held to kSameTol
// (OneTippedActivationStaysWithinAndOneHiddenKeyShows computes all three).
constexpr double kSpanTol = 5e-3;
// The same step on the next layer's key and value of the row, normalised: at most 9.4e-3.
constexpr double kSpanCacheTol = 1.5e-2;
// Two ranks sum the boundaries in another order (and the Q8_0 activations may round apart).
constexpr double kRankTol = 5e-3;

struct Span {
    int n_past, rows;
};

// The call's logits (every row), or 0 rows on failure.
struct Result {
    int status = 0;
    std::vector<float> logits;
};

Result run(TqsModel& m, int n_past, int rows, const std::vector<int>& tok,
           const std::function<void(TqsArgs&)>& edit = {}) {
    Result r;
    // NaN first: a logit the call does not write shows as a difference.
    r.logits.assign(size_t(rows) * size_t(m.spec().vocab), std::numeric_limits<float>::quiet_NaN());
    std::vector<int> t(tok.begin() + n_past, tok.begin() + n_past + rows);
    TqsArgs a = m.args(n_past, rows, t.data(), nullptr, r.logits.data());
    if (edit) edit(a);
    r.status = a.invoke();
    return r;
}

std::vector<float> row(const std::vector<float>& v, int width, int r) {
    return std::vector<float>(v.begin() + size_t(r) * width, v.begin() + size_t(r + 1) * width);
}

// Keys and values of every position still held, against the model.
double cache_diff(TqsModel& m, const TqsReference& ref) {
    const TqsSpec& s = m.spec();
    double d = 0;
    for (int l = 0; l < m.layers(); ++l)
        for (bool values : {false, true}) {
            const std::vector<float> c = m.cache(l, values);
            const int rows = m.cache_rows(l), total = ref.position();
            for (int p = std::max(0, total - rows); p < total; ++p)
                for (int h = 0; h < s.kv_heads; ++h) {
                    const size_t at = (size_t(h) * rows + size_t(p % rows)) * s.head_dim;
                    std::vector<float> got(c.begin() + at, c.begin() + at + s.head_dim);
                    d = std::max(d, tqs_max_diff(got, ref.kv(l, values, p, h)));
                }
        }
    return d;
}

std::vector<TqsDecodeCache*> kept(int rank = 0) {
    std::vector<TqsDecodeCache*> out;
    for (TqsDecodeCache& s : g_tqs_pools[rank].slots)
        if (s.in_use) out.push_back(&s);
    return out;
}

TqsDecodeCache* slot_of(TqsModel& m, int rows) {
    TqsArgs a = m.args(0, rows, nullptr, nullptr, nullptr);
    for (TqsDecodeCache* s : kept())
        if (s->model_key == uint64_t(reinterpret_cast<uintptr_t>(a.attn_norm[0])) && s->shape.rows == rows) return s;
    return nullptr;
}

// Spans through the model; every row's logits against the double model, then the caches.
int spans_match(const TqsSpec& spec, const std::vector<Span>& spans) {
    TqsModel m(spec);
    TqsReference ref(m);
    const int total = spans.back().n_past + spans.back().rows;
    const std::vector<int> tok = m.tokens(total, 3);
    for (const Span& sp : spans) {
        const Result r = run(m, sp.n_past, sp.rows, tok);
        if (r.status != 1) {
            std::fprintf(stderr, "span %d+%d: %s\n", sp.n_past, sp.rows, VXGgml_GetLastError());
            return 1;
        }
        for (int j = 0; j < sp.rows; ++j) {
            const double d = tqs_max_diff(row(r.logits, spec.vocab, j), ref.step(tok[size_t(sp.n_past + j)], nullptr));
            if (d > kModelTol) {
                std::fprintf(stderr, "position %d differs by %g\n", sp.n_past + j, d);
                return 2;
            }
        }
    }
    const double d = cache_diff(m, ref);
    if (d > kCacheTol) {
        std::fprintf(stderr, "caches differ by %g\n", d);
        return 3;
    }
    return 0;
}

// Rings of 16 rows, a window of 6: calls of up to 10 rows wrap the rings across calls.
const std::vector<Span> kWrappingSpans = {{0, 10}, {10, 1}, {11, 9}, {20, 1}, {21, 1}, {22, 10}, {32, 8}, {40, 1}};

TqsSpec linear_rings(int kv_capacity) {
    TqsSpec s;
    s.ring_capacity = 0;
    s.kv_capacity = kv_capacity;
    return s;
}

// Child processes first: they need a process without a backend.
TEST(TqsForwardProcess, GpuTypeReadsWholeRingsWithAsynchronousInputs) {
    const int status = vxg_test::run_in_child([] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        const int r = spans_match(TqsSpec{}, {{0, 4}, {4, 1}, {5, 1}, {6, 10}, {16, 1}, {17, 1}});
        if (r) return r;
        // The ring layers read the whole ring even before it is full.
        TqsModel m(TqsSpec{});
        const std::vector<int> tok = m.tokens(2, 1);
        if (run(m, 0, 1, tok).status != 1) return 10;
        TqsDecodeCache* s = slot_of(m, 1);
        if (!s || s->shape.ring_len != 16 || s->shape.ring_start != 0) return 11;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(TqsForwardProcess, TwoRanksOfSplitHeadsAndFeedForwardEqualOneRank) {
    const int status = vxg_test::run_in_child([] {
        if (!vxg_test::ensure_test_backend()) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2) != 1) return 2;
        const TqsSpec spec = linear_rings(128);
        TqsModel one(spec), split(spec);
        const std::vector<int> tok = one.tokens(80, 4);
        const int V = spec.vocab;
        for (Span sp : std::vector<Span>{{0, 70}, {70, 1}, {71, 1}, {72, 3}}) {
            VXGgml_SetActiveDevice(0);
            const Result want = run(one, sp.n_past, sp.rows, tok);
            if (want.status != 1) return 3;
            std::vector<void*> plans(2, nullptr);
            std::vector<std::vector<float>> lg(2, std::vector<float>(size_t(V) * sp.rows, -5.0f));
            std::vector<int> t(tok.begin() + sp.n_past, tok.begin() + sp.n_past + sp.rows);
            for (int rank = 0; rank < 2; ++rank) {
                VXGgml_SetActiveDevice(rank);
                TqsArgs a = split.args(sp.n_past, sp.rows, t.data(), nullptr, lg[size_t(rank)].data(), rank, 2);
                a.tp_degree = 2;
                a.plan_out = &plans[size_t(rank)];
                if (a.invoke() != 1) {
                    std::fprintf(stderr, "rank %d: %s\n", rank, VXGgml_GetLastError());
                    return 4;
                }
                if (!plans[size_t(rank)]) return 5;
            }
            auto* p1 = static_cast<vxg::TpRankPlan*>(plans[1]);
            if (p1->output_tensor || !p1->extra_downloads.empty()) return 6;
            // A pending plan outlives a reset of the kept graphs.
            if (sp.rows > 64) VXGgml_TarnSableResetDecodeCache();
            VXGgml_SetActiveDevice(0);
            if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 7;
            const double d = tqs_max_diff(lg[0], want.logits);
            if (d > kRankTol) {
                std::fprintf(stderr, "span at %d differs by %g\n", sp.n_past, d);
                return 8;
            }
            if (lg[1] != std::vector<float>(lg[1].size(), -5.0f)) return 9;
        }
        VXGgml_TarnSableReleaseTpGraphs();
        for (int r = 0; r < 2; ++r)
            if (g_tqs_tp_pending[r].holds()) return 10;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(TqsForwardProcess, TheTraceReportsEveryLayerOfOneCall) {
    const int status = vxg_test::run_in_child([] {
        setenv("VX_TARN_SABLE_LAYER_TRACE", "1", 1);
        if (!vxg_test::ensure_test_backend()) return 90;
        TqsModel m(TqsSpec{});
        const std::vector<int> tok = m.tokens(6, 1);
        const std::string text = vxg_test::capture_output(stderr, [&] {
            run(m, 0, 4, tok);
            run(m, 4, 1, tok);
            run(m, 5, 1, tok);
        });
        int lines = 0;
        for (size_t at = text.find("[TQSTRACE-fused] pos=0 rows=4 layer="); at != std::string::npos;
             at = text.find("[TQSTRACE-fused]", at + 1))
            ++lines;
        return lines == m.layers() + 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

class TqsForward : public vxg_test::BackendTest {};

TEST_F(TqsForward, BlocksAndStepsMatchTheModelWithRingsWrappedAcrossCalls) {
    EXPECT_EQ(spans_match(TqsSpec{}, kWrappingSpans), 0);
    TqsSpec f16;
    f16.kv_type = 1;
    f16.seed = 8;
    EXPECT_EQ(spans_match(f16, {{0, 9}, {9, 1}, {10, 10}, {20, 1}}), 0);
}

TEST_F(TqsForward, WindowedLayersOnPositionIndexedCachesMatchTheModel) {
    EXPECT_EQ(spans_match(linear_rings(128), {{0, 70}, {70, 1}, {71, 5}, {76, 1}}), 0);
}

// The layer whose gate/up product is Q8_0 (TqsModel); its rounding reaches the layers after it.
constexpr int kQ8Layer = 1;

// Keys and values of two models after the same rows through other graphs: the layers up to
// the Q8_0 product to rounding order, the ones after it to one tipped activation.
void expect_caches_agree(TqsModel& a, TqsModel& b) {
    for (int l = 0; l < a.layers(); ++l)
        for (bool v : {false, true})
            EXPECT_LT(tqs_max_diff(a.cache(l, v), b.cache(l, v)), l <= kQ8Layer ? kSameTol : kSpanCacheTol)
                << "layer " << l << (v ? " values" : " keys");
}

TEST_F(TqsForward, RowsThenOneDecodeEqualOneBlockOfAllRows) {
    TqsModel a(TqsSpec{}), b(TqsSpec{});
    const std::vector<int> tok = a.tokens(13, 4);
    const Result rows = run(a, 0, 12, tok);
    ASSERT_EQ(rows.status, 1) << VXGgml_GetLastError();
    const Result step = run(a, 12, 1, tok);
    ASSERT_EQ(step.status, 1) << VXGgml_GetLastError();
    const Result block = run(b, 0, 13, tok);
    ASSERT_EQ(block.status, 1) << VXGgml_GetLastError();
    EXPECT_LT(tqs_max_diff(step.logits, row(block.logits, a.spec().vocab, 12)), kSpanTol);
    // Row 11 is a row of a block in both: a fault on any of the keys it sees shows here.
    const int V = a.spec().vocab;
    EXPECT_LT(tqs_max_diff(row(rows.logits, V, 11), row(block.logits, V, 11)), kSameTol);
    expect_caches_agree(a, b);
}

TEST_F(TqsForward, SixtyFourRowsKeepTheirGraphAndEqualSixtyFiveTransientRows) {
    TqsModel a(linear_rings(128)), b(linear_rings(128));
    const std::vector<int> tok = a.tokens(65, 6);
    ASSERT_EQ(run(a, 0, 64, tok).status, 1) << VXGgml_GetLastError();
    TqsDecodeCache* slot = slot_of(a, 64);
    ASSERT_NE(slot, nullptr);
    const ggml_cgraph* graph = slot->graph;
    const Result again = run(a, 0, 64, tok);  // same caches, same rows: a replay
    ASSERT_EQ(again.status, 1) << VXGgml_GetLastError();
    EXPECT_EQ(slot_of(a, 64)->graph, graph);
    const Result step = run(a, 64, 1, tok);
    ASSERT_EQ(step.status, 1) << VXGgml_GetLastError();
    const Result block = run(b, 0, 65, tok);
    ASSERT_EQ(block.status, 1) << VXGgml_GetLastError();
    EXPECT_EQ(slot_of(b, 65), nullptr);
    EXPECT_LT(tqs_max_diff(step.logits, row(block.logits, a.spec().vocab, 64)), kSpanTol);
    // Row 63 is a row of a block in both: a fault on any of the keys it sees shows here.
    EXPECT_LT(tqs_max_diff(row(again.logits, a.spec().vocab, 63), row(block.logits, a.spec().vocab, 63)), kSameTol);
    expect_caches_agree(a, b);
}

// The span bounds above, in the double model of the spans they compare (13 rows, and 65 on
// position-indexed caches). One Q8_0 step of any of the newest row's activations stays
// within them. A fault on one key shows: the newest key, which only the newest row sees,
// hidden from it moves its logits past three times kSpanTol (the library's own Q8_0
// roundings change such an effect by a part of itself); any older key hidden from the row
// before, which both graphs compute as blocks, moves that row's logits past 10 kSameTol.
TEST(TqsSpanBounds, OneTippedActivationStaysWithinAndOneHiddenKeyShows) {
    auto diff = [](const std::vector<double>& got, const std::vector<double>& want) {
        double d = 0;
        for (size_t i = 0; i < got.size(); ++i) d = std::max(d, std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i])));
        return d;
    };
    struct Spans {
        TqsSpec spec;
        int rows;
        unsigned seed;  // of the tokens, as in the tests above
    };
    for (const Spans& c : {Spans{TqsSpec{}, 13, 4}, Spans{linear_rings(128), 65, 6}}) {
        SCOPED_TRACE(c.rows);
        const TqsSpec& spec = c.spec;
        const int last = c.rows - 1;
        const TqsModel m(spec);
        const std::vector<int> tok = m.tokens(c.rows, c.seed);
        struct Run {
            std::vector<double> logits[2];  // of the row before the newest, and of the newest
            std::vector<double> cache;      // the newest row's keys and values after the Q8_0 layer
        };
        auto run = [&](const std::function<void(TqsReference&)>& change) {
            TqsReference r(m);
            change(r);
            Run out;
            for (int p = 0; p <= last; ++p) {
                std::vector<double> y = r.step(tok[size_t(p)], nullptr);
                if (p >= last - 1) out.logits[p - last + 1] = std::move(y);
            }
            for (bool v : {false, true})
                for (int h = 0; h < spec.kv_heads; ++h) {
                    const std::vector<double>& kv = r.kv(kQ8Layer + 1, v, last, h);
                    out.cache.insert(out.cache.end(), kv.begin(), kv.end());
                }
            return out;
        };
        const Run base = run([](TqsReference&) {});
        double tip_logits = 0, tip_cache = 0;
        for (int i = 0; i < spec.embd; ++i) {
            const Run o = run([&](TqsReference& r) { r.tip = {kQ8Layer, last, i}; });
            tip_logits = std::max(tip_logits, diff(o.logits[1], base.logits[1]));
            tip_cache = std::max(tip_cache, diff(o.cache, base.cache));
        }
        EXPECT_LT(tip_logits, kSpanTol);
        EXPECT_LT(tip_cache, kSpanCacheTol);
        double newest = 1e30, older = 1e30;
        for (int l = 0; l < m.layers(); ++l) {
            newest = std::min(newest, diff(run([&](TqsReference& r) { r.hide = {l, last, last}; }).logits[1], base.logits[1]));
            const int q = last - 1;
            for (int key = spec.ring[size_t(l)] != 0 ? std::max(0, q - spec.window + 1) : 0; key <= q; ++key)
                older = std::min(older, diff(run([&](TqsReference& r) { r.hide = {l, q, key}; }).logits[0], base.logits[0]));
        }
        EXPECT_GT(newest, 3 * kSpanTol);
        EXPECT_GT(older, 10 * kSameTol);
    }
}

TEST_F(TqsForward, ReplaysAcrossAWindowBoundaryEqualRebuildsAndTheModel) {
    TqsSpec spec = linear_rings(300);
    spec.ring = {1, 0};
    TqsModel a(spec), b(spec);
    TqsReference ref(a);
    const int first = 250, last = 262;
    const std::vector<int> tok = a.tokens(last, 7);
    ASSERT_EQ(run(a, 0, first, tok).status, 1) << VXGgml_GetLastError();
    ASSERT_EQ(run(b, 0, first, tok).status, 1) << VXGgml_GetLastError();
    for (int p = 0; p < first; ++p) ref.step(tok[size_t(p)], nullptr);
    std::vector<std::vector<float>> replayed;
    const ggml_cgraph* graph = nullptr;
    for (int p = first; p < last; ++p) {
        const Result r = run(a, p, 1, tok);
        ASSERT_EQ(r.status, 1) << VXGgml_GetLastError();
        replayed.push_back(r.logits);
        TqsDecodeCache* s = slot_of(a, 1);
        ASSERT_NE(s, nullptr);
        // One graph serves totals up to 256: the longer global window (at 256) and the
        // ring window's later start (at 261) rebuild it.
        if (p != first && p != 256 && p != 261) EXPECT_EQ(s->graph, graph) << p;
        EXPECT_EQ(s->shape.global_len, p < 256 ? 256 : 300) << p;
        EXPECT_EQ(s->shape.ring_start, p < 261 ? 0 : 256) << p;
        graph = s->graph;
        EXPECT_LT(tqs_max_diff(r.logits, ref.step(tok[size_t(p)], nullptr)), kModelTol) << p;
    }
    for (int p = first; p < last; ++p) {
        VXGgml_TarnSableResetDecodeCache();
        const Result r = run(b, p, 1, tok);
        ASSERT_EQ(r.status, 1) << VXGgml_GetLastError();
        EXPECT_LT(tqs_max_diff(r.logits, replayed[size_t(p - first)]), kSameTol) << p;
    }
}

TEST_F(TqsForward, ChangedFloatsOrCaptureLayersRebuildTheGraph) {
    TqsModel m(TqsSpec{});
    const std::vector<int> tok = m.tokens(4, 2);
    ASSERT_EQ(run(m, 0, 1, tok).status, 1);
    const ggml_cgraph* first = slot_of(m, 1)->graph;
    m.clear_caches();
    const Result scaled = run(m, 0, 1, tok, [](TqsArgs& a) { a.softcap = 0.0f; });
    ASSERT_EQ(scaled.status, 1);
    EXPECT_NE(slot_of(m, 1)->graph, first);
    TqsModel fresh(TqsSpec{});
    const Result plain = run(fresh, 0, 1, tok, [](TqsArgs& a) { a.softcap = 0.0f; });
    EXPECT_LT(tqs_max_diff(scaled.logits, plain.logits), kSameTol);

    // Capture of layer 2, then of layer 1, into the same destination.
    const int e = m.spec().embd;
    std::vector<float> cap(size_t(e), -7.0f);
    int which = 2;
    auto capture = [&](TqsArgs& a) {
        a.softcap = 0.0f;
        a.capture = cap.data();
        a.capture_layers = &which;
        a.n_capture = 1;
    };
    m.clear_caches();
    ASSERT_EQ(run(m, 0, 1, tok, capture).status, 1);
    const std::vector<float> layer2 = cap;
    which = 1;
    m.clear_caches();
    ASSERT_EQ(run(m, 0, 1, tok, capture).status, 1);
    EXPECT_GT(tqs_max_diff(cap, layer2), 1e-3);
    TqsReference ref(m);
    ref.step(tok[0], nullptr);
    EXPECT_LT(tqs_max_diff(cap, ref.layer_inputs()[1]), 1e-3);  // layer 0 is F32: sums of 32
    // A layer index that names no layer leaves its block untouched, built or replayed.
    which = 9;
    for (int i = 0; i < 2; ++i) {
        std::fill(cap.begin(), cap.end(), -7.0f);
        m.clear_caches();
        ASSERT_EQ(run(m, 0, 1, tok, capture).status, 1);
        EXPECT_EQ(cap, std::vector<float>(size_t(e), -7.0f));
    }
}

// Thousands of captures, each a copy node of its own, outgrow the layers' share of the
// graph and the fixed context: the graph grows with them. Every block holds the input of
// its layer; blocks naming no layer stay as they were.
TEST_F(TqsForward, ThousandsOfCapturesFitTheirGraphAndHoldTheirLayersInputs) {
    TqsModel m(TqsSpec{});
    const int e = m.spec().embd, L = m.layers();
    const std::vector<int> tok = m.tokens(1, 4);
    TqsReference ref(m);
    ref.step(tok[0], nullptr);
    constexpr int kCaptures = 3000;
    std::vector<int> which(kCaptures);
    for (int i = 0; i < kCaptures; ++i) which[size_t(i)] = i % (L + 2) - 1;  // -1, 0 .. L - 1, L
    std::vector<float> cap(size_t(kCaptures) * e, std::numeric_limits<float>::quiet_NaN());
    const Result r = run(m, 0, 1, tok, [&](TqsArgs& a) {
        a.capture = cap.data();
        a.capture_layers = which.data();
        a.n_capture = kCaptures;
    });
    ASSERT_EQ(r.status, 1) << VXGgml_GetLastError();
    for (int i = 0; i < kCaptures; ++i) {
        const std::vector<float> block = row(cap, e, i);
        const int l = which[size_t(i)];
        if (l < 0 || l >= L) {
            EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return std::isnan(v); })) << i;
            continue;
        }
        // After F32 layers only sums of 32 (as for one capture above); past layer 1's Q8_0
        // product, its quantised activations (the model's tolerance).
        const double tol = l < 2 ? 1e-3 : kModelTol;
        EXPECT_LT(tqs_max_diff(block, ref.layer_inputs()[size_t(l)]), tol) << i << ": layer " << l;
    }
}

TEST_F(TqsForward, OneRowReplayUploadsOnlyTheNewlyVisibleGlobalMaskEntries) {
    TqsModel m(linear_rings(128));
    const std::vector<int> tok = m.tokens(20, 3);
    ASSERT_EQ(run(m, 0, 10, tok).status, 1);
    ASSERT_EQ(run(m, 10, 1, tok).status, 1);
    TqsDecodeCache* s = slot_of(m, 1);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->global_mask, nullptr);
    ASSERT_EQ(s->global_mask_pos, 10);
    // Mark the device's entry 0: a whole upload would overwrite it.
    const uint16_t mark = 0x3C00;
    ggml_backend_tensor_set(s->global_mask, &mark, 0, sizeof(mark));
    ASSERT_EQ(run(m, 13, 1, tok).status, 1);
    std::vector<uint16_t> dev(size_t(ggml_nelements(s->global_mask)));
    ggml_backend_tensor_get(s->global_mask, dev.data(), 0, dev.size() * sizeof(uint16_t));
    EXPECT_EQ(dev[0], mark);
    for (int c = 1; c <= 13; ++c) EXPECT_EQ(dev[size_t(c)], vxg_tarn_sable::kMaskVisible) << c;
    for (size_t c = 14; c < dev.size(); ++c) EXPECT_EQ(dev[c], vxg_tarn_sable::kMaskHidden) << c;
    EXPECT_EQ(s->global_mask_pos, 13);
}

TEST_F(TqsForward, HiddenRowsInAndOutWithoutTheInGraphStages) {
    TqsModel m(TqsSpec{});
    TqsReference ref(m);
    const int e = m.spec().embd;
    const std::vector<float> in = m.rows(12, 9);
    for (Span sp : std::vector<Span>{{0, 8}, {8, 1}, {9, 3}}) {
        std::vector<float> h(in.begin() + size_t(sp.n_past) * e, in.begin() + size_t(sp.n_past + sp.rows) * e);
        TqsArgs a = m.args(sp.n_past, sp.rows, nullptr, h.data(), nullptr);
        ASSERT_EQ(a.invoke(), 1) << VXGgml_GetLastError();
        for (int j = 0; j < sp.rows; ++j) {
            std::vector<double> want;
            ref.step(0, in.data() + size_t(sp.n_past + j) * e, &want);
            EXPECT_LT(tqs_max_diff(row(h, e, j), want), kModelTol) << sp.n_past + j;
        }
    }
}

TEST_F(TqsForward, LastRowLogitsOnlyUnlessAllRowsAreAsked) {
    TqsModel a(TqsSpec{}), b(TqsSpec{});
    const std::vector<int> tok = a.tokens(8, 5);
    const int V = a.spec().vocab;
    std::vector<float> last(size_t(V) * 8, -3.0f);
    std::vector<int> t = tok;
    TqsArgs args = a.args(0, 8, t.data(), nullptr, last.data());
    args.logits_all = 0;
    ASSERT_EQ(args.invoke(), 1) << VXGgml_GetLastError();
    const Result all = run(b, 0, 8, tok);
    ASSERT_EQ(all.status, 1);
    EXPECT_LT(tqs_max_diff(std::vector<float>(last.begin(), last.begin() + V), row(all.logits, V, 7)), kSameTol);
    EXPECT_EQ(last[size_t(V)], -3.0f);
}

TEST_F(TqsForward, RefusalsNameTheirReasonAndLeaveTheCachesUntouched) {
    TqsModel m(TqsSpec{});
    const std::vector<int> tok = m.tokens(64, 1);
    const std::string invalid = "Tarn-Sable forward: invalid arguments.";
    std::vector<int> bad_tokens(4, 0);
    const void* null_entry[3] = {nullptr, nullptr, nullptr};
    struct Case {
        const char* name;
        std::function<void(TqsArgs&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no rows", [](TqsArgs& a) { a.n_rows = 0; }, invalid},
        {"no layers", [](TqsArgs& a) { a.n_layers = 0; }, invalid},
        {"negative position", [](TqsArgs& a) { a.n_past = -1; }, invalid},
        {"no kv heads", [](TqsArgs& a) { a.n_kv_heads = 0; }, invalid},
        {"heads not a multiple", [](TqsArgs& a) { a.n_heads = 3; }, invalid},
        {"token past the table", [&](TqsArgs& a) { bad_tokens[2] = 50; a.tokens = bad_tokens.data(); }, invalid},
        {"negative token", [&](TqsArgs& a) { bad_tokens[2] = -1; a.tokens = bad_tokens.data(); }, invalid},
        {"null array", [](TqsArgs& a) { a.k_norm = nullptr; }, invalid},
        {"null ring flags", [](TqsArgs& a) { a.swa = nullptr; }, invalid},
        {"null entry", [&](TqsArgs& a) { a.wv = null_entry; }, invalid},
        {"wrong width", [](TqsArgs& a) { a.head_dim = 4; }, invalid},
        {"short bytes", [](TqsArgs& a) { static int64_t b[3] = {8, 8, 8}; a.bytes[4] = b; }, invalid},
        {"cache type", [](TqsArgs& a) { a.kv_type = GGML_TYPE_Q8_0; }, invalid},
        {"rows and window past the ring", [&](TqsArgs& a) { a.n_past = 10; a.n_rows = 11; a.tokens = tok.data(); },
         invalid},
        {"past the capacity", [](TqsArgs& a) { a.n_past = 61; }, "Tarn-Sable forward: sequence exceeds the KV cache capacity."},
        {"no hidden rows", [](TqsArgs& a) { a.tokens = nullptr; },
         "Tarn-Sable forward: hidden_data is required unless the input and output stages are both in-graph."},
        {"no hidden output", [](TqsArgs& a) { a.logits = nullptr; },
         "Tarn-Sable forward: hidden_data is required unless the input and output stages are both in-graph."},
    };
    for (const Case& c : cases) {
        std::vector<float> logits(size_t(m.spec().vocab) * 4);
        std::vector<int> t(tok.begin(), tok.begin() + 4);
        TqsArgs a = m.args(0, 4, t.data(), nullptr, logits.data());
        c.edit(a);
        EXPECT_EQ(a.invoke(), 0) << c.name;
        EXPECT_EQ(std::string(VXGgml_GetLastError()), c.message) << c.name;
        for (int l = 0; l < m.layers(); ++l)
            EXPECT_EQ(m.cache(l, false), std::vector<float>(m.cache(l, false).size(), 0.0f)) << c.name;
    }
    // Exactly at the capacity is accepted.
    EXPECT_EQ(run(m, 0, 10, tok).status, 1);
    TqsSpec linear = linear_rings(64);
    TqsModel edge(linear);
    EXPECT_EQ(run(edge, 0, 64, tok).status, 1) << VXGgml_GetLastError();
}

TEST_F(TqsForward, RangeWritesOfAGraphInputSkipEmptyAndOversizedRanges) {
    TqsModel m(TqsSpec{});
    const std::vector<int> tok = m.tokens(2, 2);
    ASSERT_EQ(run(m, 0, 1, tok).status, 1);
    ggml_tensor* t = slot_of(m, 1)->global_mask;
    ASSERT_NE(t, nullptr);
    std::vector<uint16_t> before(size_t(ggml_nelements(t))), after(before.size());
    ggml_backend_tensor_get(t, before.data(), 0, before.size() * 2);
    const uint16_t v[2] = {0x1111, 0x2222};
    vxg::decode_input_set_range_async(t, v, 4, 0);
    vxg::decode_input_set_range_async(t, v, ggml_nbytes(t) - 2, 4);
    ggml_backend_tensor_get(t, after.data(), 0, after.size() * 2);
    EXPECT_EQ(after, before);
    vxg::decode_input_set_range_async(t, v, 4, 4);
    ggml_backend_tensor_get(t, after.data(), 0, after.size() * 2);
    EXPECT_EQ(after[2], 0x1111);
    EXPECT_EQ(after[3], 0x2222);
}

}  // namespace
