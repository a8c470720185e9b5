// The elementwise, reduction, index and activation-gradient entry points against plain
// loops in double, on padded caller views, under the backend type of the test run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "graphops/control.h"
#include "graphops/elementwise.h"
#include "platform/metal_backend.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Buf2;
using vxg_test::Buf4;

// Returning std::string makes EXPECT_EQ against a literal compare text rather than pointer values.
std::string last_error() { return VXGgml_GetLastError(); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

class ElementwiseEntries : public vxg_test::BackendTest {
protected:
    // The SiLU gradient test ends with its refusal still switched on, and a failing ASSERT leaves
    // a test early. Resetting here covers both, because gtest runs TearDown either way, and keeps
    // the refusal out of later tests.
    void TearDown() override { vxg::platform::metal_standin_reset_refusals(); }
};

// Operations over (a, b) of one shape [5, 3, 2, 1] into a padded result. Bounds are
// relative: 0 for copies and selections, 1e-6 (~16 ulps) for one rounded F32 operation,
// 1e-5 where ggml's vector exp, erf or a division chain adds a few ulps more.
struct MapCase {
    const char* name;
    // Runs one entry on (result, a, b) and passes on its return value, where 1 means success. Rows
    // for one-operand entries ignore b.
    std::function<int(const Buf4& r, const Buf4& a, const Buf4& b)> call;
    // Expected value of a single element, computed in double. In the gradient rows the first
    // argument is the activation's input for relu and its output for sigmoid and tanh; the second
    // is the incoming gradient.
    std::function<double(double a, double b)> ref;
    // Scaled by max(1, |want|) in the loop below, so results smaller than 1 are held to the plain
    // value.
    double tol;
    // Lower end of the random range for a. The sqrt row raises it to 0.1 to stay inside the
    // function's domain, and the 1 / a row to 0.5 so that the quotient stays at or below 2.
    float lo = -2.0f;
};

TEST_F(ElementwiseEntries, ElementwiseTable) {
    const MapCase cases[] = {
        {"copy", [](auto& r, auto& a, auto&) { return VXGgml_CopyF32(r.p(), a.p()); },
         [](double a, double) { return a; }, 0},
        {"unary exp", [](auto& r, auto& a, auto&) { return VXGgml_UnaryF32(VXG_UNARY_EXP, r.p(), a.p()); },
         [](double a, double) { return std::exp(a); }, 1e-5},
        {"unary silu", [](auto& r, auto& a, auto&) { return VXGgml_UnaryF32(VXG_UNARY_SILU, r.p(), a.p()); },
         [](double a, double) { return a * sigmoid(a); }, 1e-5},
        {"unary gelu erf", [](auto& r, auto& a, auto&) { return VXGgml_UnaryF32(VXG_UNARY_GELU_ERF, r.p(), a.p()); },
         [](double a, double) { return 0.5 * a * (1 + std::erf(a / std::sqrt(2.0))); }, 1e-5},
        {"unary sqrt", [](auto& r, auto& a, auto&) { return VXGgml_UnaryF32(VXG_UNARY_SQRT, r.p(), a.p()); },
         [](double a, double) { return std::sqrt(a); }, 1e-6, 0.1f},
        {"binary sub", [](auto& r, auto& a, auto& b) { return VXGgml_BinaryTensorF32(VXG_BINARY_SUB, r.p(), a.p(), b.p()); },
         [](double a, double b) { return a - b; }, 1e-6},
        {"binary div", [](auto& r, auto& a, auto& b) { return VXGgml_BinaryTensorF32(VXG_BINARY_DIV, r.p(), a.p(), b.p()); },
         [](double a, double b) { return a / b; }, 1e-5, 0.5f},
        {"fused silu mul", [](auto& r, auto& a, auto& b) { return VXGgml_FusedActMulF32(VXG_FUSED_SILU_MUL, r.p(), a.p(), b.p()); },
         [](double a, double b) { return a * sigmoid(a) * b; }, 1e-5},
        {"fused mul sigmoid", [](auto& r, auto& a, auto& b) { return VXGgml_FusedActMulF32(VXG_FUSED_MUL_SIGMOID, r.p(), a.p(), b.p()); },
         [](double a, double b) { return a * sigmoid(b); }, 1e-5},
        {"scalar add", [](auto& r, auto& a, auto&) { return VXGgml_BinaryScalarF32(VXG_SCALAR_ADD, r.p(), a.p(), 1.5f); },
         [](double a, double) { return a + 1.5; }, 1e-6},
        {"scalar reverse sub", [](auto& r, auto& a, auto&) { return VXGgml_BinaryScalarF32(VXG_SCALAR_REVERSE_SUB, r.p(), a.p(), 1.0f); },
         [](double a, double) { return 1.0 - a; }, 1e-6},
        {"scalar mul", [](auto& r, auto& a, auto&) { return VXGgml_BinaryScalarF32(VXG_SCALAR_MUL, r.p(), a.p(), -3.0f); },
         [](double a, double) { return -3.0 * a; }, 1e-6},
        {"scalar div", [](auto& r, auto& a, auto&) { return VXGgml_BinaryScalarF32(VXG_SCALAR_DIV, r.p(), a.p(), 4.0f); },
         [](double a, double) { return a / 4.0; }, 1e-6},
        {"scalar reverse div", [](auto& r, auto& a, auto&) { return VXGgml_BinaryScalarF32(VXG_SCALAR_REVERSE_DIV, r.p(), a.p(), 1.0f); },
         [](double a, double) { return 1.0 / a; }, 1e-5, 0.5f},
        {"relu grad", [](auto& r, auto& a, auto& b) { return VXGgml_ActivationGradF32(VXG_ACT_GRAD_RELU, r.p(), a.p(), b.p(), nullptr, 0); },
         [](double x, double g) { return x > 0 ? g : 0.0; }, 0},
        {"sigmoid grad", [](auto& r, auto& a, auto& b) { return VXGgml_ActivationGradF32(VXG_ACT_GRAD_SIGMOID, r.p(), a.p(), b.p(), nullptr, 0); },
         [](double y, double g) { return y * (1 - y) * g; }, 1e-5},
        {"tanh grad", [](auto& r, auto& a, auto& b) { return VXGgml_ActivationGradF32(VXG_ACT_GRAD_TANH, r.p(), a.p(), b.p(), nullptr, 0); },
         [](double y, double g) { return (1 - y * y) * g; }, 1e-5},
    };
    for (const MapCase& c : cases) {
        // Fresh buffers for every case keep one entry's output from passing as the next one's.
        // Padding of 2, 1 and 0 floats gives the 5-float rows strides of 28, 24 and 20 bytes, so
        // an entry that applied one operand's stride to another would hit the wrong elements.
        Buf4 r(5, 3, 2, 1, 2), a(5, 3, 2, 1, 1), b(5, 3, 2, 1);
        a.fill_random(11, c.lo, 2.0f);
        // Keeping b between 0.5 and 2 keeps the divisor of the binary div row away from zero.
        b.fill_random(12, 0.5f, 2.0f);
        ASSERT_EQ(c.call(r, a, b), 1) << c.name << ": " << last_error();
        for (int64_t n = 0; n < r.count(); ++n) {
            // Indexing counts logical elements and skips the padding, so the same n names the same
            // position in all three buffers although their strides differ.
            const double want = c.ref(a[n], b[n]);
            // For the scalar mul row with a = 2, want is -6 and the bound is 6 * 1e-6 + 1e-7 =
            // 6.1e-6. Rows with tol 0 are left with the fixed 1e-7.
            EXPECT_NEAR(r[n], want, c.tol * std::max(1.0, std::fabs(want)) + 1e-7) << c.name << " element " << n;
        }
        // The values can be right while the gaps between rows were overwritten, so the gaps get a
        // check of their own.
        EXPECT_TRUE(r.padding_intact()) << c.name;
    }
}

TEST_F(ElementwiseEntries, BinaryBroadcastsRhs) {
    // rhs holds one value per row of lhs: it is repeated along the 4 elements of a row and again
    // over the 2 outer slices.
    Buf4 r(4, 3, 2), lhs(4, 3, 2), rhs(1, 3, 1);
    lhs.fill_random(1);
    rhs.set({2.0f, -4.0f, 0.5f});
    ASSERT_EQ(VXGgml_BinaryTensorF32(VXG_BINARY_MUL, r.p(), lhs.p(), rhs.p()), 1) << last_error();
    // n / 4 is the row number over both slices and % 3 brings it back to an rhs index. Element 17
    // lies in row 4, the second row of the second slice, and so uses rhs[1] = -4.
    for (int64_t n = 0; n < r.count(); ++n) EXPECT_FLOAT_EQ(r[n], lhs[n] * rhs[(n / 4) % 3]);
    // A single element is the extreme case of broadcasting: it has to reach all 24 elements of
    // lhs.
    Buf4 one(1, 1);
    one.set({8.0f});
    ASSERT_EQ(VXGgml_BinaryTensorF32(VXG_BINARY_DIV, r.p(), lhs.p(), one.p()), 1);
    for (int64_t n = 0; n < r.count(); ++n) EXPECT_FLOAT_EQ(r[n], lhs[n] / 8.0f);
    // A length of 3 can't be repeated to fill 4, so the entry has to refuse. The buffers need no
    // values because the shapes alone decide.
    Buf4 three(3, 1), r4(4, 1), l4(4, 1);
    EXPECT_EQ(VXGgml_BinaryTensorF32(VXG_BINARY_ADD, r4.p(), l4.p(), three.p()), 0);
    EXPECT_EQ(last_error(), "rhs tensor shape cannot be broadcast to lhs for ggml binary op.");
}

TEST_F(ElementwiseEntries, Reductions) {
    // The 4 x 2 x 3 source has six rows, and the result keeps one float for each. Three floats of
    // padding put those results 16 bytes apart, so a dense write would land in the padding.
    Buf4 src(4, 2, 3), r(1, 2, 3, 1, 3);
    src.fill_random(5);
    for (int code : {VXG_REDUCE_SUM, VXG_REDUCE_MEAN}) {
        ASSERT_EQ(VXGgml_ReduceLastDimF32(code, r.p(), src.p()), 1) << last_error();
        for (int64_t row = 0; row < 6; ++row) {
            double s = 0;
            // Row and column combine to row * 4 + i: the reduced dimension is the innermost one,
            // whose elements lie next to each other.
            for (int i = 0; i < 4; ++i) s += src[row * 4 + i];
            EXPECT_NEAR(r[row], code == VXG_REDUCE_SUM ? s : s / 4, 1e-5);  // 4 F32 adds of values below 1
        }
        EXPECT_TRUE(r.padding_intact());
    }
    Buf4 row(4, 1), one(1, 1);
    row.set({1, 2, 3, 6});
    // (1 + 2 + 3 + 6) / 4 = 3.
    ASSERT_EQ(VXGgml_ReduceLastDimF32(VXG_REDUCE_MEAN, one.p(), row.p()), 1);
    EXPECT_FLOAT_EQ(one[0], 3.0f);
    EXPECT_EQ(VXGgml_ReduceLastDimF32(3, one.p(), row.p()), 0);
    EXPECT_EQ(last_error(), "Unsupported reduction ggml op code.");
    // Passing the source as the result gives a last dimension of 4 where 1 is required.
    EXPECT_EQ(VXGgml_ReduceLastDimF32(VXG_REDUCE_SUM, row.p(), row.p()), 0);
    EXPECT_EQ(last_error(), "Result tensor shape must match source shape with the last dimension reduced to 1.");
}

TEST_F(ElementwiseEntries, IndexReductionTakesTheFirstExtremeAndWritesAtResultStrides) {
    Buf4 src(4, 2), r(1, 2, 1, 1, 1);  // result rows 8 bytes apart
    // Both rows contain a tie. Row 0 is 3 1 1 5, with its minimum at 1 and 2 and its maximum at 3;
    // row 1 is 0 9 9 -1, with its minimum at 3 and its maximum at 1 and 2. The lower index must
    // win.
    src.set({3, 1, 1, 5, 0, 9, 9, -1});
    ASSERT_EQ(VXGgml_IndexReductionF32(VXG_INDEX_ARGMIN, r.p(), src.p()), 1) << last_error();
    // Comparing the raw memory checks three things at once: indices are stored as floats, row 1
    // lands at its own stride, and the sentinel after each result survives.
    EXPECT_EQ(r.mem, (std::vector<float>{1.0f, vxg_test::kPadSentinel, 3.0f, vxg_test::kPadSentinel}));
    ASSERT_EQ(VXGgml_IndexReductionF32(VXG_INDEX_ARGMAX, r.p(), src.p()), 1);
    EXPECT_EQ(r[0], 3.0f);
    EXPECT_EQ(r[1], 1.0f);
    EXPECT_EQ(VXGgml_IndexReductionF32(0, r.p(), src.p()), 0);
    EXPECT_EQ(last_error(), "Unsupported index-reduction ggml op code.");
}

TEST_F(ElementwiseEntries, FusedSplitUsesTheTwoHalvesOfEachRow) {
    // Buf2 takes rows first, then columns, whereas Buf4 starts with the row length. gu is 2 rows
    // of 8 and r is 2 rows of 4, with different padding.
    Buf2 gu(2, 8, 3), r(2, 4, 1);
    gu.fill_random(7);
    for (int code : {VXG_FUSED_SILU_MUL, VXG_FUSED_MUL_SIGMOID}) {
        ASSERT_EQ(VXGgml_FusedActMulSplitF32(code, r.p(), gu.p(), 4), 1) << last_error();
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 4; ++j) {
                // Column j of the first half pairs with column j + 4 of the same row, for example
                // 1 with 5. Which of the two goes through the sigmoid depends on the code.
                const double a = gu.at(i, j), b = gu.at(i, j + 4);
                const double want = code == VXG_FUSED_SILU_MUL ? a * sigmoid(a) * b : a * sigmoid(b);
                EXPECT_NEAR(r.at(i, j), want, 1e-5);  // as the table's fused rows
            }
        EXPECT_TRUE(r.padding_intact());
    }
    EXPECT_EQ(VXGgml_FusedActMulSplitF32(1, r.p(), gu.p(), 0), 0);
    EXPECT_EQ(last_error(), "fused_act_mul_split: half_dim must be positive.");
    // A half of 3 would need 6 input columns and 3 result columns, but the buffers have 8 and 4.
    EXPECT_EQ(VXGgml_FusedActMulSplitF32(1, r.p(), gu.p(), 3), 0);
    EXPECT_EQ(last_error(), "fused_act_mul_split: shape mismatch.");
}

struct RefusalCase {
    const char* name;
    std::function<int()> call;
    // Compared as the full sentence, so rewording an entry's error text breaks this table.
    const char* message;
};

TEST_F(ElementwiseEntries, RefusalsBeforeAnyGraph) {
    Buf4 a(4, 2), b(4, 2), c(4, 3), one(1, 1);
    Buf4 strided(4, 2);
    // Four floats take 16 bytes, yet the second row now starts at byte 8.
    strided.d.nb1 = 8;  // rows overlap: not a standard view
    // Each row spoils one argument and keeps the others valid, so the sentence shows which check
    // fired. The lambdas capture the buffers by reference and run later, in the loop.
    const RefusalCase cases[] = {
        {"unary code 14", [&] { return VXGgml_UnaryF32(14, a.p(), b.p()); }, "Unsupported unary ggml op code."},
        {"unary code 0", [&] { return VXGgml_UnaryF32(0, a.p(), b.p()); }, "Unsupported unary ggml op code."},
        {"unary shape", [&] { return VXGgml_UnaryF32(1, a.p(), c.p()); },
         "Source tensor shape does not match result shape for unary ggml op."},
        {"unary layout", [&] { return VXGgml_UnaryF32(1, a.p(), strided.p()); },
         "Tensor layout is not supported by the unary ggml Metal path."},
        {"copy shape", [&] { return VXGgml_CopyF32(a.p(), c.p()); },
         "Source tensor shape does not match result shape for ggml copy."},
        {"null src", [&] { return VXGgml_CopyF32(a.p(), nullptr); }, "Null pointer passed for src."},
        {"binary code", [&] { return VXGgml_BinaryTensorF32(5, a.p(), b.p(), b.p()); }, "Unsupported binary ggml op code."},
        {"binary result", [&] { return VXGgml_BinaryTensorF32(1, c.p(), b.p(), b.p()); },
         "Result tensor shape does not match lhs tensor shape."},
        {"fused code", [&] { return VXGgml_FusedActMulF32(4, a.p(), b.p(), b.p()); },
         "Unsupported fused activation-multiply ggml op code."},
        {"fused shape", [&] { return VXGgml_FusedActMulF32(1, a.p(), b.p(), c.p()); },
         "All tensor shapes must match for fused activation-multiply op."},
        {"scalar code", [&] { return VXGgml_BinaryScalarF32(7, a.p(), b.p(), 1.0f); }, "Unsupported scalar ggml op code."},
        {"scalar shape", [&] { return VXGgml_BinaryScalarF32(1, a.p(), c.p(), 1.0f); },
         "Result tensor shape does not match source tensor shape for scalar ggml op."},
        {"grad code", [&] { return VXGgml_ActivationGradF32(5, a.p(), b.p(), b.p(), nullptr, 0); },
         "Unsupported activation-grad ggml op code."},
        {"grad shape", [&] { return VXGgml_ActivationGradF32(1, a.p(), b.p(), b.p(), c.p(), 1); },
         "Tensor shape mismatch passed to ggml activation grad."},
        {"grad null accumulation", [&] { return VXGgml_ActivationGradF32(1, a.p(), b.p(), b.p(), nullptr, 1); },
         "Null pointer passed for accumulation."},
    };
    // This c hides the Buf4 of the same name; the lambdas above still refer to the buffer.
    for (const RefusalCase& c : cases) {
        // Taken anew for each case and compared after the call: a refused call must leave the
        // result memory as it was, padding included.
        const std::vector<float> before = a.mem;
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(last_error(), c.message) << c.name;
        EXPECT_EQ(a.mem, before) << c.name;
    }
}

TEST_F(ElementwiseEntries, ActivationGradAccumulates) {
    Buf4 r(3, 1), y(3, 1), g(3, 1), acc(3, 1);
    y.set({0.5f, 0.5f, 0.5f});
    g.set({1, 1, 1});
    acc.set({1, 1, 1});
    // A null accumulation operand is accepted here because the flag is 0; with the flag at 1 it is
    // refused, as the table above checks. The result is y * (1 - y) * g = 0.5 * 0.5 * 1 = 0.25.
    ASSERT_EQ(VXGgml_ActivationGradF32(VXG_ACT_GRAD_SIGMOID, r.p(), y.p(), g.p(), nullptr, 0), 1);
    EXPECT_FLOAT_EQ(r[0], 0.25f);
    ASSERT_EQ(VXGgml_ActivationGradF32(VXG_ACT_GRAD_SIGMOID, r.p(), y.p(), g.p(), acc.p(), 1), 1);
    // The accumulation operand is added to the gradient: 1 + 0.25.
    EXPECT_FLOAT_EQ(r[2], 1.25f);
}

// SiLU's gradient in both forms (silu_back and the explicit formula) against central
// differences of silu.
TEST_F(ElementwiseEntries, SiluGradMatchesFiniteDifferencesInBothForms) {
    // The first pass leaves silu_back available and the second refuses it, which pushes the entry
    // to the explicit formula. Both passes use the same inputs and the same bound.
    for (bool refuse : {false, true}) {
        vxg::platform::metal_standin_set_op_refused(GGML_OP_SILU_BACK, refuse);
        Buf4 r(6, 2), x(6, 2), g(6, 2);
        // The range reaches below about -1.28, where SiLU turns and its slope becomes negative, so
        // both signs of the derivative are exercised.
        x.fill_random(3, -4.0f, 4.0f);
        g.fill_random(4);
        ASSERT_EQ(VXGgml_ActivationGradF32(VXG_ACT_GRAD_SILU, r.p(), x.p(), g.p(), nullptr, 0), 1) << last_error();
        for (int64_t n = 0; n < r.count(); ++n) {
            const double h = 1e-4, v = x[n];
            auto silu = [](double t) { return t * sigmoid(t); };
            const double fd = (silu(v + h) - silu(v - h)) / (2 * h) * g[n];
            // The difference quotient in double is off by ~h^2 = 1e-8; the F32 gradient
            // by a few ulps of values up to ~4.
            EXPECT_NEAR(r[n], fd, 1e-4) << "refused " << refuse << " element " << n;
        }
    }
}

TEST_F(ElementwiseEntries, IndexSelectGathersAndAccumulates) {
    Buf2 src(4, 3, 1), r(3, 3, 2);
    src.fill_random(9);
    // Row 3 is picked twice and out of order, so the result rows are source rows 3, 0 and 3.
    std::vector<int32_t> idx = {3, 0, 3};
    auto d = vxg_test::i32_desc(idx);
    ASSERT_EQ(VXGgml_IndexSelectF32(r.p(), src.p(), &d, 0), 1) << last_error();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(r.at(i, j), src.at(idx[i], j));
    // With the last argument at 1 the gathered rows are added to what r already holds. r still
    // contains the first call's output, hence twice the source values.
    ASSERT_EQ(VXGgml_IndexSelectF32(r.p(), src.p(), &d, 1), 1);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(r.at(i, j), 2 * src.at(idx[i], j));
    EXPECT_TRUE(r.padding_intact());

    // The source has 4 rows, so 4 is the first index past the end.
    std::vector<int32_t> bad = {0, 4, 1};
    auto bd = vxg_test::i32_desc(bad);
    EXPECT_EQ(VXGgml_IndexSelectF32(r.p(), src.p(), &bd, 0), 0);
    EXPECT_EQ(last_error(), "Index out of range passed to ggml indexselect.");
    // Indices may also come as floats. A negative one is refused here, while the gradient entry
    // below skips it.
    std::vector<float> neg = {0.0f, -1.0f, 2.0f};
    auto nd = vxg_test::f32_desc(neg);
    EXPECT_EQ(VXGgml_IndexSelectF32(r.p(), src.p(), &nd, 0), 0);
    EXPECT_EQ(last_error(), "Index out of range passed to ggml indexselect.");
}

TEST_F(ElementwiseEntries, IndexSelectGradScatterAddsAndSkipsNegatives) {
    Buf2 grad(4, 2, 1), adj(3, 2);
    grad.fill_random(1);
    adj.fill_random(2);
    // The entry adds into grad in place, so the starting values have to be kept for the
    // comparison.
    const Buf2 before = grad;
    // Adjoint rows 0 and 1 both go to row 2 and must add up rather than overwrite each other;
    // adjoint row 2 has index -1 and contributes nothing.
    std::vector<int32_t> idx = {2, 2, -1};
    auto d = vxg_test::i32_desc(idx);
    ASSERT_EQ(VXGgml_IndexSelectGradF32(grad.p(), adj.p(), &d), 1) << last_error();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 2; ++c) {
            const double want = before.at(r, c) + (r == 2 ? double(adj.at(0, c)) + adj.at(1, c) : 0.0);
            EXPECT_NEAR(grad.at(r, c), want, 1e-6) << r << "," << c;  // two F32 adds of values below 2
        }
    EXPECT_TRUE(grad.padding_intact());
    // The -1 is allowed, so the refusal comes from the 4, one past the last of the 4 rows.
    std::vector<int32_t> bad = {0, 4, -1};
    auto bd = vxg_test::i32_desc(bad);
    EXPECT_EQ(VXGgml_IndexSelectGradF32(grad.p(), adj.p(), &bd), 0);
    EXPECT_EQ(last_error(), "Index out of range passed to ggml indexselectgrad.");
}

TEST_F(ElementwiseEntries, IndexSelectGradTakesLongIndexListsAndRefusesHugeOnes) {
    const int n = 9600;  // more scatter steps than a fixed 16 MiB context holds
    Buf2 grad(3, 1), adj(n, 1);
    for (int i = 0; i < n; ++i) adj.at(i, 0) = 1.0f;
    std::vector<int32_t> idx(static_cast<size_t>(n));
    // Cycling through 0, 1, 2 sends 9600 / 3 = 3200 ones to each row of grad.
    for (int i = 0; i < n; ++i) idx[size_t(i)] = i % 3;
    auto d = vxg_test::i32_desc(idx);
    // The entry adds to existing contents, so the sums come out as 3200 only from a zero start.
    grad.at(0, 0) = grad.at(1, 0) = grad.at(2, 0) = 0.0f;
    ASSERT_EQ(VXGgml_IndexSelectGradF32(grad.p(), adj.p(), &d), 1) << last_error();
    EXPECT_FLOAT_EQ(grad.at(0, 0), 3200.0f);
    EXPECT_FLOAT_EQ(grad.at(2, 0), 3200.0f);

    const int huge = 70000;
    Buf2 big(huge, 1);
    // All ids are 0 and thus in range, which leaves the length of the list as the reason for the
    // refusal.
    std::vector<int32_t> zeros(static_cast<size_t>(huge), 0);
    auto zd = vxg_test::i32_desc(zeros);
    EXPECT_EQ(VXGgml_IndexSelectGradF32(grad.p(), big.p(), &zd), 0);
    EXPECT_EQ(last_error(), "Too many indices passed to ggml indexselectgrad.");
}

}  // namespace
