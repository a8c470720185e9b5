// The quantisation round trip (kind 12) over every grid value and midpoint of its value
// formats, against a grid search in double, and its block scale against its formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "graphops/dsv4_fused.h"
#include "testing/child_abort.h"
#include "testing/dsv4_fused_node.h"
#include "testing/graph_test_util.h"

namespace {

using vxg_test::floats_of;
using vxg_test::fused_desc;
using vxg_test::FusedNode;

// Non-negative magnitudes of the formats, by code: E4M3 without NaN, and E2M1.
std::vector<double> e4m3_grid() {
    std::vector<double> g;
    // Stops before code 127, which is NaN in E4M3; code 126 is 1.75 * 2^8 = 448, the largest
    // value.
    for (int c = 0; c < 127; ++c) {
        const int e = c >> 3, m = c & 7;
        // Exponent field 0 holds the subnormals, in steps of 2^-9. Code 7 is 7/512 and code 8 is
        // 2^-6 = 8/512, so the grid rises without a gap.
        g.push_back(e == 0 ? std::ldexp(m, -9) : std::ldexp(1.0 + m / 8.0, e - 7));
    }
    return g;
}

// The position in the list is the code, and the tie rule depends on its parity, so the order
// matters.
const std::vector<double> kE2m1 = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};

// The grid value nearest to a (a clamped to the largest), ties to the even code.
double nearest_on_grid(double a, const std::vector<double>& grid) {
    // Also keeps the loop below from reading past the end. A NaN would fall through to grid value
    // 0, so callers must filter it out first.
    if (a >= grid.back()) return grid.back();
    size_t i = 0;
    while (grid[i + 1] < a) ++i;
    const double lo = a - grid[i], hi = grid[i + 1] - a;
    if (lo < hi) return grid[i];
    if (hi < lo) return grid[i + 1];
    // On E2M1, 2.5 lies between codes 4 and 5 and gives 2, while 3.5 lies between codes 5 and 6
    // and gives 4.
    return grid[i % 2 == 0 ? i : i + 1];
}

// Uses ggml's own conversion, so the reference does not share the rounding code of the operation
// under test.
float bf16(float x) {
    if (!std::isfinite(x)) return x;
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(x));
}

size_t block_of(int format) { return format == 2 ? 16 : 32; }
const std::vector<double>& grid_of(int format) {
    // Built once and kept for the whole run, so the returned reference stays valid.
    static const std::vector<double> e4m3 = e4m3_grid();
    return format == 0 ? e4m3 : kE2m1;
}

double pow2_not_below(double p) {
    int e = 0;
    const double m = std::frexp(p, &e);
    // frexp gives a mantissa in [0.5, 1), and exactly 0.5 means p is already a power of two. For 8
    // it gives 0.5 and e 4, so 2^3 = 8; for 5 it gives 0.625 and e 3, so the result rounds up to
    // 8.
    return m == 0.5 ? std::ldexp(1.0, e - 1) : std::ldexp(1.0, e);
}

// The argument is computed in float exactly as in vxg_dsv41_quant_scale, so both sides start from
// the same bits; only the rounding onto a power of two or the grid is done another way.
double scale_ref(float amax, int format) {
    switch (format) {
        case 0: return pow2_not_below(double(std::fmax(amax, 1e-4f) * (1.0f / 448.0f)));
        case 1: return pow2_not_below(double(std::fmax(amax, 3.0f * 0x1p-125f) * (1.0f / 6.0f)));
        // Format 2 snaps its scale to the nearest E4M3 value instead of rounding up to a power of
        // two.
        default: return nearest_on_grid(double(std::fmin(std::fmax(amax, 3.0f * 0x1p-8f) / 6.0f, 448.0f)), e4m3_grid());
    }
}

// Every block quantised and dequantised as the round trip defines it.
std::vector<float> round_trip_ref(const std::vector<float>& in, int format) {
    const size_t block = block_of(format);
    std::vector<float> out(in.size());
    for (size_t b = 0; b < in.size(); b += block) {
        float amax = 0.0f;
        // Skipping NaN lets the other values of the block still set its scale.
        for (size_t i = b; i < b + block; ++i)
            if (!std::isnan(in[i])) amax = std::fmax(amax, std::fabs(bf16(in[i])));
        const float scale = float(scale_ref(amax, format));
        for (size_t i = b; i < b + block; ++i) {
            const float q = bf16(in[i]) / scale;
            // The search works on magnitudes, so copysign restores the sign, and the product is
            // rounded to BF16 once more.
            out[i] = std::isnan(q)
                         ? q
                         : bf16(float(std::copysign(nearest_on_grid(std::fabs(q), grid_of(format)), q) * scale));
        }
    }
    return out;
}

// width must divide the input length; the quotient becomes the row count.
std::vector<float> round_trip(const std::vector<float>& in, int64_t width, int format, int threads = 1) {
    FusedNode f;
    ggml_tensor* out = f.node(GGML_TYPE_F32, width, int64_t(in.size()) / width, 1, 1,
                              {f.f32(in, width, int64_t(in.size()) / width)}, fused_desc(12, format), -1);
    f.run(threads);
    return floats_of(out);
}

// NaN differs from itself, so comparing vectors with == would fail; here NaN at the same index in
// both counts as equal.
bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
}

// --- rows that end the process: first ---

TEST(Dsv4QuantRoundTripAbort, BadFormatAndUnevenWidthEndTheProcess) {
    // The first two cases have a valid width, so only the format can fail. The others pass the
    // format check: 48 and 16 are not multiples of 32, and 24 is not a multiple of 16.
    struct Case {
        int format;
        int64_t width;
        const char* text;
    } cases[] = {{3, 32, "d->i0 >= 0 && d->i0 <= 2"},
                 {-1, 32, "d->i0 >= 0 && d->i0 <= 2"},
                 {0, 48, "src->ne[0] % block == 0"},
                 {1, 16, "src->ne[0] % block == 0"},
                 {2, 24, "src->ne[0] % block == 0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", width " << c.width);
        vxg_test::expect_abort_with(
            [&] { round_trip(std::vector<float>(size_t(2 * c.width), 1.0f), c.width, c.format); }, c.text);
    }
}

// --- grid values and midpoints ---

// Blocks whose first value is the format's largest magnitude times scale, so that the
// block scale is scale exactly; the rest of each block carries values, signs alternating.
std::vector<float> anchored_blocks(const std::vector<double>& values, int format, double scale) {
    const size_t block = block_of(format);
    // For E4M3 the anchor is 448 times scale, and the scale formula divides by 448 again; for E2M1
    // the factor is 6.
    const float anchor = float(grid_of(format).back() * scale);
    std::vector<float> out;
    for (size_t i = 0; i < values.size(); ++i) {
        // Each block gives one slot to the anchor, so the 127 E4M3 values at 31 per block fill
        // five blocks.
        if (out.size() % block == 0) out.push_back(anchor);
        out.push_back(float((i % 2 ? -1.0 : 1.0) * values[i] * scale));
    }
    while (out.size() % block != 0) out.push_back(0.0f);
    return out;
}

// Grid values need at most 4 significant bits, so BF16 holds them exactly and the input can be
// expected back unchanged.
TEST(Dsv4QuantRoundTrip, GridValuesTimesPowersOfTwoAreFixedPoints) {
    for (int format = 0; format <= 2; ++format)
        for (int k = -6; k <= 6; ++k) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", scale 2^" << k);
            const std::vector<float> in = anchored_blocks(grid_of(format), format, std::ldexp(1.0, k));
            EXPECT_EQ(round_trip(in, int64_t(block_of(format)), format), in);
        }
}

TEST(Dsv4QuantRoundTrip, MidpointsRoundToTheEvenCode) {
    for (int format = 0; format <= 2; ++format) {
        const std::vector<double>& g = grid_of(format);
        std::vector<double> mids, want;
        for (size_t i = 0; i + 1 < g.size(); ++i) {
            mids.push_back((g[i] + g[i + 1]) / 2);
            // The even one of codes i and i + 1 wins, so successive midpoints round down and up in
            // turn.
            want.push_back(g[i % 2 == 0 ? i : i + 1]);
        }
        for (int k = -6; k <= 6; k += 3) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", scale 2^" << k);
            const double s = std::ldexp(1.0, k);
            // The expected values go through the same builder, so anchors, signs and padding line
            // up with the result.
            EXPECT_EQ(round_trip(anchored_blocks(mids, format, s), int64_t(block_of(format)), format),
                      anchored_blocks(want, format, s));
        }
    }
    // The rounding a value exactly halfway between 2 and 3 times the scale takes.
    std::vector<float> in(32, 0.0f);
    // The largest value 6 makes the block scale 1, so 2.5 reaches the rounding step unchanged.
    in[0] = 6.0f;
    in[1] = 2.5f;
    EXPECT_EQ(round_trip(in, 32, 1)[1], 2.0f);
}

TEST(Dsv4QuantRoundTrip, RandomBlocksMatchTheGridSearch) {
    std::vector<float> in = vxg_test::seeded_values(64 * 12, 5, -1.0f, 1.0f);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] *= std::ldexp(1.0f, int(i / 32 % 12) * 3 - 18);  // blocks of many sizes
    for (int format = 0; format <= 2; ++format) {
        SCOPED_TRACE(format);
        EXPECT_EQ(round_trip(in, 64, format), round_trip_ref(in, format));
    }
}

TEST(Dsv4QuantRoundTrip, ZerosStayZeroAndNanStaysNan) {
    for (int format = 0; format <= 2; ++format) {
        SCOPED_TRACE(format);
        // The floor on amax keeps the scale above zero, so an all-zero block does not become 0 /
        // 0.
        EXPECT_EQ(round_trip(std::vector<float>(32, 0.0f), 32, format), std::vector<float>(32, 0.0f));
        std::vector<float> in = vxg_test::seeded_values(32, 7);
        in[3] = std::numeric_limits<float>::quiet_NaN();
        const std::vector<float> got = round_trip(in, 32, format);
        EXPECT_TRUE(std::isnan(got[3]));
        // The whole block is compared, which also shows that the NaN leaves its neighbours and
        // their scale alone.
        EXPECT_TRUE(same_values(got, round_trip_ref(in, format)));
    }
}

TEST(Dsv4QuantRoundTrip, SeveralThreadsEqualOne) {
    // 37 rows of 64 make 74 blocks of 32, which do not divide evenly among 4 threads.
    const std::vector<float> in = vxg_test::seeded_values(64 * 37, 9, -5.0f, 5.0f);
    for (int format = 0; format <= 2; ++format) EXPECT_EQ(round_trip(in, 64, format, 4), round_trip(in, 64, format, 1));
}

// --- the block scale ---

TEST(Dsv4QuantScale, FollowsItsFormulasOverALogarithmicGrid) {
    // Zero exercises the floor of each formula. At the other end, format 2 reaches its cap of 448
    // once amax passes 6 * 448 = 2688.
    std::vector<float> amax = {0.0f};
    for (double a = 1e-12; a < 1e12; a *= 1.37) amax.push_back(float(a));
    for (int format = 0; format <= 2; ++format)
        for (float a : amax)
            EXPECT_EQ(double(vxg_dsv41_quant_scale(a, format)), scale_ref(a, format)) << format << " " << a;
    // Called directly, an unknown format yields NaN; the graph operation ends the process instead.
    EXPECT_TRUE(std::isnan(vxg_dsv41_quant_scale(1.0f, 3)));
}

}  // namespace
