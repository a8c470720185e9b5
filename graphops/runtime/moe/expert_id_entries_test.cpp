// Per-expert entry points against naive loops, and ids that do not fit the experts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

// Copying into a std::string makes the assertions compare text instead of pointers.
std::string last_error() { return VXGgml_GetLastError(); }

// Describes v as gapless row-major data, with strides counted in elements and the size in bytes.
// Dimensions 2, 3, 4 give strides 12, 4, 1 and 96 bytes. The descriptor borrows v, so v must
// outlive it and must not be resized.
VXGgmlTensorView3DDesc dense3(std::vector<float>& v, int d0, int d1, int d2) {
    return {v.data(), d0, d1, d2, d1 * d2, d2, 1, int64_t(v.size() * 4)};
}

class ExpertIdEntries : public vxg_test::BackendTest {};

// slots is the number of input rows per token and must divide used; k is the length of each dot
// product.
struct MulMatIdCase {
    int tokens, slots, used, experts, rows, k;
};

class MulMatIdCases : public ExpertIdEntries, public ::testing::WithParamInterface<MulMatIdCase> {};

TEST_P(MulMatIdCases, MatchesSelectedExperts) {
    const MulMatIdCase c = GetParam();
    std::vector<float> w = vxg_test::seeded_values(size_t(c.experts * c.rows * c.k), 1);
    std::vector<float> x = vxg_test::seeded_values(size_t(c.tokens * c.slots * c.k), 2);
    std::vector<float> out(size_t(c.tokens * c.used * c.rows));
    std::vector<int32_t> ids(size_t(c.tokens * c.used));
    // The modulus keeps each id in range while the order stays scattered: with 4 experts the ids
    // run 1, 2, 3, 0 and then repeat.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t((i * 5 + 1) % size_t(c.experts));
    VXGgmlTensorView3DDesc rd = dense3(out, c.tokens, c.used, c.rows), wd = dense3(w, c.experts, c.rows, c.k),
                           xd = dense3(x, c.tokens, c.slots, c.k);
    VXGgmlContiguousTensorDesc id{ids.data(), int64_t(ids.size()), 3, 0};
    ASSERT_EQ(VXGgml_MulMatIdF32(&rd, &wd, &xd, &id, c.tokens, c.used), 1) << last_error();
    for (int t = 0; t < c.tokens; ++t)
        for (int j = 0; j < c.used; ++j)
            for (int r = 0; r < c.rows; ++r) {
                const int e = ids[size_t(t * c.used + j)];
                // mag sums the absolute products beside the dot. Terms may cancel to a dot near
                // zero while the rounding error still grows with their sizes, so a tolerance
                // relative to the dot alone would be too tight.
                double dot = 0, mag = 0;
                for (int k = 0; k < c.k; ++k) {
                    // The weight index steps over whole experts, then rows, then k. The input
                    // index wraps the slot as ggml does: with 2 slots, j = 3 reads row 1.
                    const double p = double(w[size_t((e * c.rows + r) * c.k + k)]) * x[size_t((t * c.slots + j % c.slots) * c.k + k)];
                    dot += p;
                    mag += std::fabs(p);
                }
                // An F32 dot of at most 64: ~64 * 6e-8 of the sum of |products| at worst.
                ASSERT_NEAR(out[size_t((t * c.used + j) * c.rows + r)], dot, 1e-5 * mag + 1e-6) << t << "," << j << "," << r;
            }
}

INSTANTIATE_TEST_SUITE_P(Slots, MulMatIdCases,
                         ::testing::Values(MulMatIdCase{3, 1, 2, 4, 5, 32},    // one input row for every expert
                                           MulMatIdCase{2, 3, 3, 5, 4, 17},    // slot j reads row j
                                           MulMatIdCase{4, 2, 4, 3, 6, 64}));  // rows j mod 2

// The message omits the operation's name, because the test runs each case through both entries and
// puts "mulmatid " or "addid " in front.
struct BadIds {
    const char* what;
    std::vector<int32_t> ids;
    const char* message;
};

TEST_F(ExpertIdEntries, IdsAreCheckedBeforeTheGraph) {
    std::vector<float> w = vxg_test::seeded_values(3 * 4 * 8, 1), x = vxg_test::seeded_values(2 * 1 * 8, 2);
    std::vector<float> src = vxg_test::seeded_values(2 * 2 * 4, 3), bias = vxg_test::seeded_values(3 * 4, 4);
    // The fill value 5 exposes any write to the result: every call in this test must fail, and the
    // buffer is compared once the bad-id cases have run.
    std::vector<float> out(2 * 2 * 4, 5.0f);
    VXGgmlTensorView3DDesc rd = dense3(out, 2, 2, 4), wd = dense3(w, 3, 4, 8), xd = dense3(x, 2, 1, 8),
                           sd = dense3(src, 2, 2, 4);
    VXGgmlTensorView2DDesc bd{bias.data(), 3, 4, 4, 1, int64_t(bias.size() * 4)};
    // Two tokens with two slots need exactly 4 ids, so 5 and 3 fail on count. The other two rows
    // have the right count and fail on range, 3 being the first id past the 3 experts.
    const BadIds cases[] = {{"too many", {0, 1, 2, 0, 1}, "expects tokens x expert_used ids."},
                            {"too few", {0, 1, 2}, "expects tokens x expert_used ids."},
                            {"past the experts", {0, 1, 3, 0}, "expert id out of range."},
                            {"negative", {0, -1, 2, 0}, "expert id out of range."}};
    for (const BadIds& c : cases) {
        std::vector<int32_t> ids = c.ids;
        VXGgmlContiguousTensorDesc id{ids.data(), int64_t(ids.size()), 3, 0};
        EXPECT_EQ(VXGgml_MulMatIdF32(&rd, &wd, &xd, &id, 2, 2), 0) << c.what;
        EXPECT_EQ(last_error(), std::string("mulmatid ") + c.message) << c.what;
        EXPECT_EQ(VXGgml_AddIdF32(&rd, &sd, &bd, &id, 2, 2), 0) << c.what;
        EXPECT_EQ(last_error(), std::string("addid ") + c.message) << c.what;
    }
    EXPECT_EQ(out, std::vector<float>(16, 5.0f));
    // These ids are valid, so the failures below come from the dimensions. Asking for 3 slots
    // passes the broadcast check, as 3 % 1 is 0, and then fails on the result's dim1 of 2 before
    // the id count is compared.
    std::vector<int32_t> ok = {0, 1, 2, 0};
    VXGgmlContiguousTensorDesc id{ok.data(), 4, 3, 0};
    EXPECT_EQ(VXGgml_MulMatIdF32(&rd, &wd, &xd, &id, 2, 3), 0);
    EXPECT_EQ(last_error(), "mulmatid expects result shape [tokens, expert_used, rows].");
    EXPECT_EQ(VXGgml_MulMatIdF32(&rd, &wd, &xd, &id, 0, 2), 0);
    EXPECT_EQ(last_error(), "mulmatid requires positive id matrix dimensions.");
}

TEST_F(ExpertIdEntries, AddIdAddsTheSelectedBias) {
    const int T = 3, U = 2, R = 5, E = 4;
    std::vector<float> src = vxg_test::seeded_values(size_t(T * U * R), 1), bias = vxg_test::seeded_values(size_t(E * R), 2);
    // Each result row has 7 floats, 5 of data and 2 of padding, and -9 marks the padding so that a
    // stray write would show.
    std::vector<float> out(size_t(T * U * (R + 2)), -9.0f);
    std::vector<float> ids_f = {3, 0, 1.9f, 2, 0, 3};  // float ids truncate toward zero
    // The strides are 14, 7 and 1: a row step skips the padding, and a token step covers two
    // padded rows.
    VXGgmlTensorView3DDesc rd{out.data(), T, U, R, U * (R + 2), R + 2, 1, int64_t(out.size() * 4)};
    VXGgmlTensorView3DDesc sd = dense3(src, T, U, R);
    VXGgmlTensorView2DDesc bd{bias.data(), E, R, R, 1, int64_t(bias.size() * 4)};
    VXGgmlContiguousTensorDesc id{ids_f.data(), int64_t(ids_f.size()), 0, 0};
    ASSERT_EQ(VXGgml_AddIdF32(&rd, &sd, &bd, &id, T, U), 1) << last_error();
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < U; ++j) {
            // The conversion to int truncates as the entry does, so 1.9 picks bias row 1 in the
            // reference too.
            const int e = int(ids_f[size_t(t * U + j)]);
            for (int r = 0; r < R; ++r)
                // One F32 add, the same one the reference makes.
                EXPECT_FLOAT_EQ(out[size_t((t * U + j) * (R + 2) + r)], src[size_t((t * U + j) * R + r)] + bias[size_t(e * R + r)]);
            // The first padding float after the row must still hold the caller's value.
            EXPECT_EQ(out[size_t((t * U + j) * (R + 2) + R)], -9.0f);
        }
}

}  // namespace
