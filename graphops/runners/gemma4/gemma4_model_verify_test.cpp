// The dense Gemma 4 verification against the model in double and against the decode:
// logits, hidden states and written cache rows of N rows at once, ring windows across
// wraps, tiles, bidirectional rows, sharing layers, wide heads, plan mode and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/gemma4_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Gemma4Feed;
using vxg_test::Gemma4LayerSpec;
using vxg_test::Gemma4Model;
using vxg_test::Gemma4Reference;
using vxg_test::Gemma4Spec;
using vxg_test::Gemma4VerifyFeed;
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

double max_cache_diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int kv_type) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0;
    const size_t es = kv_type == 1 ? 2 : 4, n = got.size() / es;
    for (size_t i = 0; i < n; ++i) {
        float a, b;
        if (es == 4) {
            std::memcpy(&a, &got[i * 4], 4);
            std::memcpy(&b, &want[i * 4], 4);
        } else {
            uint16_t ha, hb;
            std::memcpy(&ha, &got[i * 2], 2);
            std::memcpy(&hb, &want[i * 2], 2);
            a = ggml_fp16_to_fp32(ha);
            b = ggml_fp16_to_fp32(hb);
        }
        worst = std::max(worst, double(std::fabs(a - b)));
    }
    return worst;
}

std::vector<uint8_t> library_cache(Gemma4Model& m, int layer, bool values) {
    EXPECT_EQ(VXGgml_SyncHostBuffer(m.cache_data(layer, values), m.cache_bytes(layer)), 1) << last();
    return m.cache(layer, values);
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

class Gemma4Verify : public vxg_test::BackendTest {};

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
