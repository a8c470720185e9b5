// Normalisation, its gradient and rotary embedding against plain loops in double.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "graphops/control.h"
#include "graphops/norm_rope.h"
#include "platform/metal_backend.h"
#include "runtime/graph/host_read_barrier.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Buf4;

// Returning a std::string makes EXPECT_EQ compare the text rather than two pointers.
std::string last_error() { return VXGgml_GetLastError(); }

class NormRopeEntries : public vxg_test::BackendTest {
protected:
    // Refused operators are state outside the fixture, and the loops that set them end with the
    // refusal switched on. Clearing it here keeps the next test unaffected, also when an ASSERT
    // leaves a test early.
    void TearDown() override { vxg::platform::metal_standin_reset_refusals(); }
};

// One row normalised in double.
std::vector<double> norm_row(int code, const double* x, int c, double eps) {
    // Both sums are gathered in one pass. The layer branch uses only the mean and the RMS branch
    // only the sum of squares.
    double mean = 0, sq = 0;
    for (int i = 0; i < c; ++i) mean += x[i], sq += x[i] * x[i];
    mean /= c;
    std::vector<double> out(static_cast<size_t>(c));
    if (code == VXG_NORM_LAYER) {
        double var = 0;
        for (int i = 0; i < c; ++i) var += (x[i] - mean) * (x[i] - mean);
        // The variance divides by c, not c - 1, as ggml's norm does.
        var /= c;
        // Epsilon is added under the root, not to the deviation, in both branches.
        for (int i = 0; i < c; ++i) out[size_t(i)] = (x[i] - mean) / std::sqrt(var + eps);
    } else {
        for (int i = 0; i < c; ++i) out[size_t(i)] = x[i] / std::sqrt(sq / c + eps);
    }
    return out;
}

TEST_F(NormRopeEntries, NormTable) {
    struct Case { int code; bool beta; float eps; };
    for (const Case c : {Case{1, false, 1e-5f}, Case{1, true, 1e-5f}, Case{2, false, 1e-6f}, Case{2, true, 0.0f}}) {
        Buf4 r(6, 3, 2, 1, 2), x(6, 3, 2), g(6, 1), b(6, 1);
        x.fill_random(1);
        g.fill_random(2, 0.5f, 1.5f);
        b.fill_random(3);
        // b is passed even in the cases without a beta. The flag alone decides whether it is used,
        // and the expected value below leaves it out accordingly.
        ASSERT_EQ(VXGgml_NormF32(c.code, r.p(), x.p(), g.p(), b.p(), c.beta, c.eps), 1) << last_error();
        // The 3 x 2 rows are walked as one run of six, while g and b hold a single row that serves
        // them all.
        for (int row = 0; row < 6; ++row) {
            std::vector<double> in(6, 0.0);
            for (int i = 0; i < 6; ++i) in[size_t(i)] = x[row * 6 + i];
            const auto n = norm_row(c.code, in.data(), 6, c.eps);
            for (int i = 0; i < 6; ++i) {
                const double want = n[size_t(i)] * g[i] + (c.beta ? b[i] : 0.0);
                // A norm of 6 in F32, then gamma and beta: a few ulps of values up to ~4.
                EXPECT_NEAR(r[row * 6 + i], want, 1e-4) << c.code << " row " << row;
            }
        }
        EXPECT_TRUE(r.padding_intact());
    }
    Buf4 r(2, 1), x(2, 1), g(2, 1), b(2, 1);
    // The mean square of {3, 4} is 12.5 and its root 3.5355, so the normalised row is {0.8485,
    // 1.1314}. Beta then adds 1 to the first element only, giving 1.8485 and 1.1314.
    x.set({3, 4});
    g.set({1, 1});
    b.set({1, 0});
    ASSERT_EQ(VXGgml_NormF32(VXG_NORM_RMS, r.p(), x.p(), g.p(), b.p(), 1, 0.0f), 1);
    EXPECT_NEAR(r[0], 1.8485, 1e-4);  // the literals carry 4 decimals
    EXPECT_NEAR(r[1], 1.1314, 1e-4);
    // Code 3 passes the shape and layout checks and is turned down by make_norm_tensor, whose
    // message must reach the caller unchanged.
    EXPECT_EQ(VXGgml_NormF32(3, r.p(), x.p(), g.p(), b.p(), 0, 0.0f), 0);
    EXPECT_EQ(last_error(), "Unsupported norm ggml op code.");
    // Three gamma values cannot be repeated over two features.
    Buf4 g3(3, 1);
    EXPECT_EQ(VXGgml_NormF32(1, r.p(), x.p(), g3.p(), b.p(), 0, 0.0f), 0);
    EXPECT_EQ(last_error(), "gamma/beta tensor shape cannot be broadcast to source tensor for ggml norm op.");
    // ggml's norms abort on such an epsilon: refused, the result untouched.
    for (int code : {VXG_NORM_LAYER, VXG_NORM_RMS}) {
        for (float eps : {-1e-6f, NAN}) {
            r.set({7, 7});
            EXPECT_EQ(VXGgml_NormF32(code, r.p(), x.p(), g.p(), b.p(), 0, eps), 0) << code << " " << eps;
            EXPECT_FALSE(last_error().empty());
            EXPECT_EQ(r[0], 7.0f);
        }
    }
}

TEST_F(NormRopeEntries, NormChunksLongPlanesAndKeepsPerRowWeightsWhole) {
    // More than two full chunks, so the split has a first, a middle and a short last piece of 4464
    // rows.
    const int rows = 70000;
    Buf4 r(4, rows), x(4, rows), g(4, 1), grow(4, 2);
    x.fill_random(5);
    g.fill_random(6, 0.5f, 1.5f);
    grow.fill_random(7, 0.5f, 1.5f);
    // The one-row gamma allows chunking. The two-row gamma fails single_row, so the same source
    // goes through as a single node, and both must agree with the reference.
    for (const Buf4* w : {&g, &grow}) {
        ASSERT_EQ(VXGgml_NormF32(VXG_NORM_LAYER, r.p(), x.p(), w->p(), nullptr, 0, 1e-5f), 1) << last_error();
        // The first row, both sides of the first chunk boundary, the start of the third chunk and
        // the last row: a wrong view offset or remainder would show at one of these.
        for (int row : {0, 32767, 32768, 65536, rows - 1}) {
            double in[4];
            for (int i = 0; i < 4; ++i) in[i] = x[int64_t(row) * 4 + i];
            const auto n = norm_row(1, in, 4, 1e-5);
            // The modulo repeats gamma over the rows. It is 0 throughout for the one-row gamma,
            // while with two rows, row 32767 uses the second and row 32768 the first.
            for (int i = 0; i < 4; ++i)
                // As the norm table: F32 over rows of 4.
                EXPECT_NEAR(r[int64_t(row) * 4 + i], n[size_t(i)] * (*w)[(row % w->ne[1]) * 4 + i], 1e-4) << row;
        }
    }
}

// L = sum(adj * norm(x) * gamma) in double.
double norm_loss(int code, const std::vector<double>& x, const std::vector<double>& adj, const std::vector<double>& g,
                 int c, double eps) {
    // A scalar loss whose derivative by x is the dx the entry computes, and whose derivative by g
    // is dgamma. There is no bias term, since a bias would not change either of them.
    double l = 0;
    for (size_t row = 0; row < x.size() / size_t(c); ++row) {
        const auto n = norm_row(code, &x[row * size_t(c)], c, eps);
        for (int i = 0; i < c; ++i) l += adj[row * size_t(c) + size_t(i)] * n[size_t(i)] * g[size_t(i)];
    }
    return l;
}

TEST_F(NormRopeEntries, NormGradAgainstFiniteDifferencesInEveryForm) {
    const int c = 5, rows = 3;
    for (int code : {VXG_NORM_LAYER, VXG_NORM_RMS}) {
        for (bool refuse_back : {false, true}) {
            // Refusing the backward operator sends rms_norm_grad to its explicit formula, so the
            // RMS code is checked on both routes. Layer norm does not use that operator and is
            // simply run twice.
            vxg::platform::metal_standin_set_op_refused(GGML_OP_RMS_NORM_BACK, refuse_back);
            Buf4 r(c, rows, 1, 1, 1), gg(c, 1), gb(c, 1), adj(c, rows), x(c, rows), g(c, 1);
            adj.fill_random(1);
            x.fill_random(2);
            g.fill_random(3, 0.5f, 2.0f);  // not uniform: the scale must enter dx per feature
            // The three outputs start with random values because the entry adds to them. An entry
            // that overwrote them would fail the difference checks below.
            r.fill_random(4);
            gg.fill_random(5);
            gb.fill_random(6);
            // Copies taken before the call, to be subtracted from the outputs afterwards.
            const auto r0 = r.values(), gg0 = gg.values(), gb0 = gb.values();
            const float eps = 1e-5f;
            ASSERT_EQ(VXGgml_NormGradF32(code, r.p(), gg.p(), gb.p(), adj.p(), x.p(), g.p(), 1, eps), 1) << last_error();
            std::vector<double> xd, ad, gd;
            for (float v : x.values()) xd.push_back(v);
            for (float v : adj.values()) ad.push_back(v);
            for (float v : g.values()) gd.push_back(v);
            // Central differences of the loss in double (off by ~h^2 = 1e-10) against F32
            // gradients through 1 / sigma of rows of 5: a few ulps of values up to ~6, ~1e-6;
            // dbeta is a plain column sum of 3.
            const double h = 1e-5;
            // One input element is moved at a time. It changes its whole row through the mean and
            // the deviation, so the loss is evaluated afresh on each side.
            for (size_t k = 0; k < xd.size(); ++k) {
                auto xp = xd, xm = xd;
                xp[k] += h, xm[k] -= h;
                const double fd = (norm_loss(code, xp, ad, gd, c, eps) - norm_loss(code, xm, ad, gd, c, eps)) / (2 * h);
                EXPECT_NEAR(r[int64_t(k)] - r0[k], fd, 2e-5) << "code " << code << " refused " << refuse_back << " dx " << k;
            }
            for (int i = 0; i < c; ++i) {
                auto gp = gd, gm = gd;
                // One gamma element scales its feature in all three rows, so this difference
                // already contains the sum over rows that dgamma must hold.
                gp[size_t(i)] += h, gm[size_t(i)] -= h;
                const double fd = (norm_loss(code, xd, ad, gp, c, eps) - norm_loss(code, xd, ad, gm, c, eps)) / (2 * h);
                EXPECT_NEAR(gg[i] - gg0[size_t(i)], fd, 2e-5) << "dgamma " << i;
                double col = 0;
                // A bias is added after the scale, so its gradient is the column sum of adj,
                // whatever x, gamma and epsilon are.
                for (int row = 0; row < rows; ++row) col += adj[row * c + i];
                EXPECT_NEAR(gb[i] - gb0[size_t(i)], col, 1e-5) << "dbeta " << i;
            }
            EXPECT_TRUE(r.padding_intact());
        }
    }
    // The forward entry would accept a gamma with one row per source row, but the gradient takes
    // exactly one feature row. gradBeta may be null here because its flag is 0.
    Buf4 r(4, 2), gg(4, 1), adj(4, 2), x(4, 2), g2(4, 2);
    EXPECT_EQ(VXGgml_NormGradF32(1, r.p(), gg.p(), nullptr, adj.p(), x.p(), g2.p(), 0, 0.0f), 0);
    EXPECT_EQ(last_error(), "gamma/gradGamma/gradBeta must match the last source dimension for ggml norm grad.");
}

// Normal-mode rotation of one row in double.
void rope_row(double* v, int n, double pos, double base) {
    // Neighbouring elements form the pairs, so n must be even. With n = 8 the exponents are 0,
    // -1/4, -1/2 and -3/4: the first pair turns by pos itself and later pairs more slowly.
    for (int i = 0; i < n; i += 2) {
        const double theta = pos * std::pow(base, -double(i) / n);
        // Both old values are saved first, because the second formula still needs the one the
        // first overwrites.
        const double a = v[i], b = v[i + 1];
        v[i] = a * std::cos(theta) - b * std::sin(theta);
        v[i + 1] = a * std::sin(theta) + b * std::cos(theta);
    }
}

TEST_F(NormRopeEntries, RopeForwardMatchesReferenceAndBackwardRestores) {
    for (bool refuse_back : {false, true}) {
        // Refusing the backward rope operator makes the inverse call below do without it, and the
        // round trip has to hold either way.
        vxg::platform::metal_standin_set_op_refused(GGML_OP_ROPE_BACK, refuse_back);
        Buf4 x(8, 4, 2), y(8, 4, 2, 1, 1), back(8, 4, 2);
        x.fill_random(9);
        ASSERT_EQ(VXGgml_RoPEF32(y.p(), x.p(), 4, 10, 0, 0), 1) << last_error();
        for (int row = 0; row < 8; ++row) {
            double v[8];
            for (int i = 0; i < 8; ++i) v[i] = x[row * 8 + i];
            // Positions start at 10 and run over the four rows of a plane, then restart: rows 0
            // and 4 both sit at 10, rows 3 and 7 at 13.
            rope_row(v, 8, 10 + row % 4, 500000.0);
            // ggml builds the angles in float: position times a running product of ratios,
            // a few 1e-6 rad here, on values below 1.5.
            for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[row * 8 + i], v[i], 1e-4) << row;
        }
        EXPECT_TRUE(y.padding_intact());
        // The last argument asks for the inverse rotation, with the same start position so that
        // the angles cancel.
        ASSERT_EQ(VXGgml_RoPEF32(back.p(), y.p(), 4, 10, 0, 1), 1) << last_error();
        vxg::host_read_barrier();
        // The same float angles turned back: a few ulps.
        for (int64_t n = 0; n < x.count(); ++n) EXPECT_NEAR(back[n], x[n], 1e-5) << "refused " << refuse_back;
    }
}

TEST_F(NormRopeEntries, RopeExAccumulatesAndChecksItsArguments) {
    Buf4 x(8, 2, 3), y(8, 2, 3);
    x.fill_random(3);
    // One position for each of the 2 x 3 rows, equal to the row index, which is why the reference
    // below uses row as its position.
    std::vector<int32_t> pos = {0, 1, 2, 3, 4, 5};
    auto pd = vxg_test::i32_desc(pos);
    // The destination starts at 1 and the call is made in its accumulating form, so the expected
    // values are the rotation plus 1.
    y.set(std::vector<float>(48, 1.0f));
    ASSERT_EQ(VXGgml_RoPEExF32(y.p(), x.p(), &pd, 4, 0, 0, 10000.0f, 1, 0, 1, 0, 0, 1, 0), 1) << last_error();
    vxg::host_read_barrier();
    for (int row = 0; row < 6; ++row) {
        double v[8];
        for (int i = 0; i < 8; ++i) v[i] = x[row * 8 + i];
        rope_row(v, 4, row, 10000.0);  // only the first rope_dim dimensions turn
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[row * 8 + i], v[i] + 1.0, 1e-4) << row;  // as the plain rope
    }
    // A rope_dim of 64 needs 32 factors, so 31 is one too few.
    std::vector<float> factors(31, 1.0f);
    Buf4 big(64, 6);
    Buf4 bigr(64, 6);
    EXPECT_EQ(VXGgml_RoPEExFreqFactorsF32(bigr.p(), big.p(), &pd, 64, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, 0, factors.data(), 31), 0);
    EXPECT_EQ(last_error(), "rope_ex freq_factors length must equal rope_dim/2.");
    // The same wrong length is accepted with a null pointer, which means no factors are given.
    EXPECT_EQ(VXGgml_RoPEExFreqFactorsF32(bigr.p(), big.p(), &pd, 64, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, 0, nullptr, 31), 1)
        << last_error();
    // rope_dim 6 is fine for a width of 8, so the mode is the only thing left to complain about.
    EXPECT_EQ(VXGgml_RoPEExF32(y.p(), x.p(), &pd, 6, 8, 0, 1e4f, 1, 0, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), "rope_ex mode must be 0 (normal) or 2 (neox).");
    EXPECT_EQ(VXGgml_RoPEExF32(y.p(), x.p(), &pd, 5, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), "rope_dim must be positive, even, and within the source embedding dimension.");
    vxg::host_read_barrier();
}

TEST_F(NormRopeEntries, MRopeNeedsFourPositionsPerTokenAndASection) {
    Buf4 x(8, 2, 5), y(8, 2, 5);
    x.fill_random(4);
    // Five tokens with four positions each. The two rows inside a plane share their token's
    // positions, whereas the plain rope further down needs one position per row, ten in all.
    std::vector<int32_t> pos(20, 3);
    auto pd = vxg_test::i32_desc(pos);
    // NaN fails every later comparison, so an element left unwritten, or added to instead of
    // overwritten, is caught.
    y.set(std::vector<float>(size_t(y.count()), std::nanf("")));
    ASSERT_EQ(VXGgml_RoPEMRoPEF32(y.p(), x.p(), &pd, 8, 8, 2, 1, 1, 1e4f, 1, 0, 1, 0, 0, 0, 0), 1) << last_error();
    vxg::host_read_barrier();
    // Every section at the same position turns as the plain neox rope at that position:
    // the same rotation from the same angles, up to float rounding of values below 1.
    Buf4 plain(8, 2, 5);
    std::vector<int32_t> plain_pos(10, 3);
    auto ppd = vxg_test::i32_desc(plain_pos);
    ASSERT_EQ(VXGgml_RoPEExF32(plain.p(), x.p(), &ppd, 8, 2, 0, 1e4f, 1, 0, 1, 0, 0, 0, 0), 1) << last_error();
    vxg::host_read_barrier();
    for (int64_t n = 0; n < x.count(); ++n) ASSERT_NEAR(y[n], plain[n], 1e-6) << n;
    std::vector<int32_t> short_pos(19, 0);
    auto sd = vxg_test::i32_desc(short_pos);
    EXPECT_EQ(VXGgml_RoPEMRoPEF32(y.p(), x.p(), &sd, 8, 8, 2, 1, 1, 1e4f, 1, 0, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), "rope_mrope positions length must be 4 * seqLen.");
    EXPECT_EQ(VXGgml_RoPEMRoPEF32(y.p(), x.p(), &pd, 8, 0, 2, 1, 1, 1e4f, 1, 0, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), "rope_mrope mode must be 8 (mrope), 24 (vision) or 40 (imrope).");
    EXPECT_EQ(VXGgml_RoPEMRoPEF32(y.p(), x.p(), &pd, 8, 8, 0, 0, 0, 1e4f, 1, 0, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), "rope_mrope sections must be non-negative with one of the first three positive.");
    // rope_dim 8 equals the full width here, where vision mode wants half of it, 4.
    EXPECT_EQ(VXGgml_RoPEMRoPEF32(y.p(), x.p(), &pd, 8, 24, 2, 1, 1, 1e4f, 1, 0, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), "rope_mrope vision mode requires rope_dim == ne0/2.");
    const char* const kSectionSum = "rope_mrope sections must sum to at most the source embedding dimension.";
    // 9 alone exceeds the width of 8. 65537 would shrink to 1 if cut to 16 bits, and INT32_MAX
    // plus the other sections overflows a 32-bit sum, so a narrow check would let them slip
    // through.
    for (int32_t big : {9, 65537, INT32_MAX}) {
        EXPECT_EQ(VXGgml_RoPEMRoPEF32(y.p(), x.p(), &pd, 8, 8, big, 1, 1, 1e4f, 1, 0, 1, 0, 0, 0, 0), 0) << big;
        EXPECT_EQ(last_error(), kSectionSum) << big;
        // The section near the end of the argument list counts towards the sum as well: 2 + 1 + 1
        // + 9 = 13.
        EXPECT_EQ(VXGgml_RoPEMRoPEF32(y.p(), x.p(), &pd, 8, 40, 2, 1, 1, 1e4f, 1, 0, 1, 0, 0, big, 0), 0) << big;
        EXPECT_EQ(last_error(), kSectionSum) << big;
    }
}

}  // namespace
