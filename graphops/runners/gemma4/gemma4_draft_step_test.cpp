// The Gemma 4 draft step against the draft model in double over synthetic target caches:
// ring windows past a wrap, a global cache read whole, two layers on one cache, chained
// steps, and the silent zeros and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/gemma4_draft_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Vec;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

using Draft = vxg_test::Gemma4Draft;

double max_scaled(const std::vector<float>& got, const Vec& want) {
    double m = 1, d = 0;
    for (double v : want) m = std::max(m, std::fabs(v));
    if (got.size() != want.size()) return INFINITY;
    for (size_t i = 0; i < want.size(); ++i) {
        const double e = std::fabs(got[i] - want[i]);
        if (!(e <= d)) d = e;  // a NaN left in the output stays the worst
    }
    return d / m;
}

// The CPU GELU goes through a half-precision table: a few 1e-3 against double.
constexpr double kTol = 1e-2;

class Gemma4DraftStep : public vxg_test::BackendTest {};

TEST_F(Gemma4DraftStep, ChainedStepsOverRingAndGlobalCachesMatchTheModel) {
    // A 512-row ring read at 1000 (positions 488..999, from ring row 488), a global cache
    // read whole at 1000, and the ring again in a third layer.
    Draft d({{true, 512, {}, {}}, {false, 1003, {}, {}}}, {{0, 1.0f}, {1, 0.75f}, {0, 1.0000005f}});
    std::vector<float> th = d.rnd(Draft::et, 1.0f);
    int token = 3;
    for (int position : {1000, 1001, 1002}) {
        const auto want = d.reference(token, th, position);
        std::vector<float> logits, hidden;
        ASSERT_EQ(d.step(token, th, position, logits, hidden), 1) << last();
        EXPECT_LT(max_scaled(logits, want.logits), kTol) << position;
        EXPECT_LT(max_scaled(hidden, want.hidden), kTol) << position;
        th = hidden;  // one step's hidden state feeds the next
        token = (token + 7) % Draft::vocab;
    }
}

TEST_F(Gemma4DraftStep, EarlyPositionsReadOnlyTheRowsBeforeThem) {
    Draft d({{true, 16, {}, {}}, {false, 5, {}, {}}}, {{0, 1.0f}, {1, 1.0f}});
    const std::vector<float> th = d.rnd(Draft::et, 1.0f);
    for (int position : {1, 5}) {
        const auto want = d.reference(2, th, position);
        std::vector<float> logits, hidden;
        ASSERT_EQ(d.step(2, th, position, logits, hidden), 1) << last();
        EXPECT_LT(max_scaled(logits, want.logits), kTol) << position;
    }
}

// Rope reads the first n_rot/2 factors of a global layer (here also its head's pairs):
// fewer are refused, and every larger count computes and reads no more.
TEST_F(Gemma4DraftStep, FactorCountsFromTheRotaryPairsUpMatchTheModel) {
    const struct {
        const char* what;
        int factors, named;  // the array's length, the count named (0: its length)
        const char* error;
    } cases[] = {
        {"the rotary pairs", 4, 0, nullptr},
        {"far past the head's pairs", 100, 0, nullptr},
        {"2^30 over the 4 read", 4, 1 << 30, nullptr},
        {"one short of the rotary pairs", 3, 0,
         "Gemma4 draft step: layer 1 has fewer frequency factors than rotary pairs."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Draft d({{true, 16, {}, {}}, {false, 8, {}, {}}}, {{0, 1.0f}, {1, 1.0f}});
        const std::vector<float> th = d.rnd(Draft::et, 1.0f);
        d.factors = d.rnd(size_t(c.factors), 0.5f, 1.5f);
        d.factors_named = c.named;
        std::vector<float> logits, hidden;
        if (c.error) {
            EXPECT_EQ(d.step(2, th, 5, logits, hidden), 0);
            EXPECT_EQ(last(), c.error);
            continue;
        }
        ASSERT_EQ(d.step(2, th, 5, logits, hidden), 1) << last();
        EXPECT_LT(max_scaled(logits, d.reference(2, th, 5).logits), kTol);
        if (!c.named) continue;
        // The count read makes the same graph over the same shapes: bit for bit.
        std::vector<float> exact, exact_hidden;
        d.factors_named = 0;
        ASSERT_EQ(d.step(2, th, 5, exact, exact_hidden), 1) << last();
        EXPECT_EQ(logits, exact);
    }
}

TEST_F(Gemma4DraftStep, RefusalsAndSilentZerosWriteNoOutput) {
    Draft d({{true, 16, {}, {}}, {false, 8, {}, {}}}, {{0, 1.0f}, {1, 1.0f}});
    const std::vector<float> th = d.rnd(Draft::et, 1.0f);
    const struct {
        const char* what;
        int token, position;
        Draft::Edit edit;
        const char* error;  // null: 0 with the last error as it was
    } cases[] = {
        {"position 0", 1, 0, {}, nullptr},
        {"global cache one row short", 1, 9, {}, nullptr},
        {"ring of no rows", 1, 4, {Draft::heads, {0, 8}, {}, 0}, "capacity below 1"},
        {"query heads not a multiple", 1, 4, {3, {}, {}, 0}, "not a multiple"},
        {"token outside its table", 99, 4, {}, "outside its table"},
        {"short weight bytes", 1, 4, {Draft::heads, {}, {}, 16}, "is not a usable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> logits, hidden;
        Draft::Edit broken;
        broken.n_heads = 0;
        ASSERT_EQ(d.step(1, th, 4, logits, hidden, &broken), 0);
        const std::string before = last();
        EXPECT_EQ(d.step(c.token, th, c.position, logits, hidden, &c.edit), 0);
        if (c.error)
            EXPECT_NE(last().find(c.error), std::string::npos) << last();
        else
            EXPECT_EQ(last(), before);
        // The kit fills both with NaN before the call.
        for (float v : logits) ASSERT_TRUE(std::isnan(v));
        for (float v : hidden) ASSERT_TRUE(std::isnan(v));
    }
}

}  // namespace
