// The host batched step against the reference per sequence, and against itself: heads in
// parallel equal heads in order bit for bit, two tokens equal two calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graphops.h"
#include "runners/mamba2/mamba2_batched_step.h"
#include "testing/graph_test_util.h"
#include "testing/mamba2_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Mamba2RefLayer;
using vxg_test::Mamba2RefState;

// F32 on the host against double: exp and softplus of the step, sums of d_state <= 16,
// and the gated RMS norm, which scales small outputs' error up; ~1e-6 each.
constexpr double kTol = 2e-4;
// Extra floats after each projected row, so that stepping by the row width instead of the stride
// would read wrong values.
constexpr int kPad = 3;

struct Seq {
    std::vector<float> conv, ssm;
};

// Sequences of the given token counts over consecutive rows of one projected matrix.
struct Batch {
    // Held by reference, so the layer must outlive the batch.
    const Mamba2RefLayer& l;
    std::vector<float> tap_major;
    int64_t stride;
    int rows = 0;
    std::vector<float> p, out;
    std::vector<Seq> seqs;
    std::vector<VXGgmlNemotronMamba2Seq> records;
    float no_conv_rows = 0.0f;  // d_conv 1 keeps no rows, yet the pointer must be set

    // Token counts {3, 1, 0, 2} give 6 rows and first rows 0, 3, 4 and 4; a negative count takes
    // no rows. Batches built from the same layer, counts and seed start out equal, which the
    // comparison tests rely on.
    Batch(const Mamba2RefLayer& layer, const std::vector<int>& tokens, uint32_t seed)
        : l(layer), tap_major(layer.conv_weight_tap_major()), stride(layer.width() + kPad) {
        for (int t : tokens) rows += std::max(t, 0);
        p = vxg_test::mamba2_rows(l, rows, stride, seed);
        // A fill value that makes untouched output recognisable.
        out.assign(size_t(rows) * l.d_inner, -9.0f);
        int row = 0;
        for (size_t s = 0; s < tokens.size(); ++s) {
            // Every sequence gets its own seed, so that mixing up two sequences' states would
            // show.
            seqs.push_back({vxg_test::seeded_values(size_t(l.conv_state_count()), seed + 10 + uint32_t(s)),
                            vxg_test::seeded_values(size_t(l.ssm_state_count()), seed + 50 + uint32_t(s), -0.5f, 0.5f)});
        }
        // The records point into the vectors of seqs, which must not be resized from here on.
        // After a call, seqs therefore holds the updated states.
        for (size_t s = 0; s < tokens.size(); ++s) {
            records.push_back({row, tokens[s], 0, seqs[s].conv.empty() ? &no_conv_rows : seqs[s].conv.data(),
                               seqs[s].ssm.data()});
            row += std::max(tokens[s], 0);
        }
    }

    // The pointers refer to this batch and stay valid only while it lives. Tests may change the
    // result or pass it to run_batched_step directly.
    vxg_mamba2::BatchedStepArgs args() {
        vxg_mamba2::BatchedStepArgs a;
        a.num_seqs = int(records.size()), a.seqs = records.data(), a.projected = p.data(), a.proj_stride = int(stride);
        a.dims = {l.d_inner, l.d_state, l.n_head, l.head_dim, l.n_group, l.d_conv};
        a.eps = l.eps, a.conv_weight = tap_major.data(), a.conv_bias = l.bias_or_null(), a.dt_bias = l.dt_bias.data();
        a.A = l.A.data(), a.D = l.d_or_null(), a.norm_weight = l.norm_or_null(), a.out = out.data();
        return a;
    }

    // Goes through the C entry, so it includes the argument checks and the parallel head runner.
    int call() {
        const auto a = args();
        return VXGgml_NemotronMamba2BatchedStepF32(a.num_seqs, a.seqs, nullptr, a.projected, a.proj_stride,
                                                   l.d_inner, l.d_state, l.n_head, l.eps, l.head_dim, l.n_group,
                                                   l.d_conv, a.conv_weight, a.conv_bias, a.dt_bias, a.A, a.D,
                                                   a.norm_weight, a.out);
    }
};

class Mamba2BatchedStepTest : public vxg_test::BackendTest {};

TEST_F(Mamba2BatchedStepTest, EachSequenceMatchesTheReference) {
    struct Case {
        int n_head, head_dim, d_state, n_group, d_conv;
        vxg_test::Mamba2RefOptions options;
    };
    // The state sizes cover both loops of a head: 8 and 16 use only the vector loop, 5 only the
    // scalar one. Three heads stay on the serial path, d_conv 1 keeps no conv rows, and the last
    // case turns its options off.
    for (Case c : {Case{4, 4, 8, 2, 4, {}}, Case{3, 2, 5, 1, 2, {}}, Case{8, 2, 16, 4, 1, {}},
                   Case{4, 4, 8, 1, 3, {false, false, false}}}) {
        SCOPED_TRACE(testing::Message() << c.n_head << " heads, d_conv " << c.d_conv);
        const auto l = vxg_test::make_mamba2_layer(c.n_head, c.head_dim, c.d_state, c.n_group, c.d_conv, 200,
                                                   c.options);
        const std::vector<int> tokens = {3, 1, 0, 2};
        Batch b(l, tokens, 300);
        // Copied first, because the call overwrites the states that the reference has to start
        // from.
        std::vector<Seq> before = b.seqs;
        ASSERT_EQ(b.call(), 1) << VXGgml_GetLastError();
        EXPECT_STREQ(VXGgml_GetLastError(), "");
        for (size_t s = 0; s < tokens.size(); ++s) {
            SCOPED_TRACE(testing::Message() << "sequence " << s);
            // For the sequence without tokens the reference makes no step, so the comparison below
            // demands unchanged states.
            Mamba2RefState ref = vxg_test::mamba2_state_from(before[s].conv, before[s].ssm);
            const int first = b.records[s].first_row;
            // Runs to the end of the matrix; the token count passed below limits how many rows the
            // reference uses.
            std::vector<float> rows(b.p.begin() + first * b.stride, b.p.end());
            const auto want = vxg_test::mamba2_reference_rows(l, rows, std::max(tokens[s], 0), b.stride, ref);
            const std::vector<float> got(b.out.begin() + int64_t(first) * l.d_inner,
                                         b.out.begin() + int64_t(first + std::max(tokens[s], 0)) * l.d_inner);
            EXPECT_LT(vxg_test::max_rel_diff(got, want), kTol);
            EXPECT_LT(vxg_test::max_rel_diff(b.seqs[s].ssm, ref.ssm), kTol);
            EXPECT_LT(vxg_test::max_rel_diff(b.seqs[s].conv, ref.conv), 1e-7);  // rows copied, not computed
        }
    }
}

TEST_F(Mamba2BatchedStepTest, ParallelHeadsEqualASerialRunBitForBit) {
    // Three heads are below the threshold of four, so both runs are serial there; 4 and 8 reach
    // the parallel loop.
    for (int heads : {3, 4, 8}) {
        SCOPED_TRACE(testing::Message() << heads << " heads");
        const auto l = vxg_test::make_mamba2_layer(heads, 4, 16, 1, 4, 400 + heads);
        // Two equal batches, since each run changes its states in place.
        Batch parallel(l, {2, 1, 3}, 500), serial(l, {2, 1, 3}, 500);
        ASSERT_EQ(parallel.call(), 1) << VXGgml_GetLastError();
        // Called below the C entry, which has no way to choose the head runner.
        vxg_mamba2::run_batched_step(serial.args(), vxg_mamba2::run_heads_serially);
        // One head's arithmetic is the same on whichever thread runs it.
        EXPECT_EQ(std::memcmp(parallel.out.data(), serial.out.data(), serial.out.size() * 4), 0);
        for (size_t s = 0; s < serial.seqs.size(); ++s) {
            EXPECT_EQ(std::memcmp(parallel.seqs[s].ssm.data(), serial.seqs[s].ssm.data(), serial.seqs[s].ssm.size() * 4), 0);
            EXPECT_EQ(parallel.seqs[s].conv, serial.seqs[s].conv);
        }
    }
}

TEST_F(Mamba2BatchedStepTest, TwoTokensEqualTwoCalls) {
    const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 4, 600);
    Batch once(l, {2}, 700), twice(l, {2}, 700);
    ASSERT_EQ(once.call(), 1);
    // The same record serves both calls: first one token at row 0, then one at row 1. The states
    // carry over in caller memory, and the output row follows first_row, so the second call does
    // not overwrite the first result.
    twice.records[0].n_tokens = 1;
    ASSERT_EQ(twice.call(), 1);
    twice.records[0].first_row = 1;
    ASSERT_EQ(twice.call(), 1);
    // Tokens go one after another through the same host loop either way.
    EXPECT_EQ(std::memcmp(once.out.data(), twice.out.data(), once.out.size() * 4), 0);
    EXPECT_EQ(once.seqs[0].ssm, twice.seqs[0].ssm);
    EXPECT_EQ(once.seqs[0].conv, twice.seqs[0].conv);
}

TEST_F(Mamba2BatchedStepTest, EmptyRecordsWithoutStatesAreSkipped) {
    const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 1, 800);
    // Only the middle sequence has a row. With d_conv 1 its conv state is empty, so its record
    // points at no_conv_rows to satisfy the null check.
    Batch b(l, {0, 1, -2}, 900);
    // The same null pointers would be refused on a record with a positive token count.
    b.records[0].conv_state = b.records[0].ssm_state = nullptr;
    b.records[2].conv_state = b.records[2].ssm_state = nullptr;
    ASSERT_EQ(b.call(), 1) << VXGgml_GetLastError();
}

// Every refusal comes before any sequence moves: states and outputs stay as they were.
TEST_F(Mamba2BatchedStepTest, RefusesBadArgumentsBeforeAnythingMoves) {
    const auto l = vxg_test::make_mamba2_layer(4, 4, 8, 2, 4, 1000);
    const std::string null_arg = "Mamba2BatchedStep: null arg or num_seqs<=0.";
    const std::string dims = "Mamba2BatchedStep: invalid Mamba2 dimensions.";
    const std::string null_state = "Mamba2BatchedStep: per-seq state pointer is null.";
    struct Case {
        const char* what;
        void (*spoil)(vxg_mamba2::BatchedStepArgs&, std::vector<VXGgmlNemotronMamba2Seq>&);
        const std::string* message;
    };
    using A = vxg_mamba2::BatchedStepArgs;
    using S = std::vector<VXGgmlNemotronMamba2Seq>;
    // The layer has d_inner 16 and rows 68 wide, so head_dim 2 gives only 4 * 2 = 8, 3 groups do
    // not divide 4 heads, and the spoiled stride is 67. The late cases spoil the third sequence,
    // which a check made while stepping would reach only after two sequences had moved.
    const Case cases[] = {
        {"no sequences", [](A& a, S&) { a.num_seqs = 0; }, &null_arg},
        {"null A", [](A& a, S&) { a.A = nullptr; }, &null_arg},
        {"null out", [](A& a, S&) { a.out = nullptr; }, &null_arg},
        {"d_state 0", [](A& a, S&) { a.dims.d_state = 0; }, &dims},
        {"heads times head_dim", [](A& a, S&) { a.dims.head_dim = 2; }, &dims},
        {"groups", [](A& a, S&) { a.dims.n_group = 3; }, &dims},
        {"stride below the row", [](A& a, S&) { a.proj_stride = int(a.dims.width()) - 1; }, &dims},
        {"negative first row", [](A&, S& s) { s[1].first_row = -1; }, &dims},
        {"late null state", [](A&, S& s) { s[2].ssm_state = nullptr; }, &null_state},
        {"late null conv state", [](A&, S& s) { s[2].conv_state = nullptr; }, &null_state},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Batch b(l, {1, 2, 1}, 1100);
        const std::vector<Seq> before = b.seqs;
        auto a = b.args();
        // The arguments point at b.records, so a spoiled record reaches the call too.
        c.spoil(a, b.records);
        // Passes the spoiled arguments one by one, since b.call() would build them afresh from the
        // batch.
        const int ok = VXGgml_NemotronMamba2BatchedStepF32(
            a.num_seqs, a.seqs, nullptr, a.projected, a.proj_stride, a.dims.d_inner, a.dims.d_state, a.dims.n_head,
            a.eps, a.dims.head_dim, a.dims.n_group, a.dims.d_conv, a.conv_weight, a.conv_bias, a.dt_bias, a.A, a.D,
            a.norm_weight, a.out);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(VXGgml_GetLastError(), *c.message);
        for (size_t s = 0; s < before.size(); ++s) {
            EXPECT_EQ(b.seqs[s].conv, before[s].conv);
            EXPECT_EQ(b.seqs[s].ssm, before[s].ssm);
        }
        // The output must still hold the constructor's fill value throughout.
        EXPECT_EQ(b.out, std::vector<float>(b.out.size(), -9.0f));
    }
}

}  // namespace
