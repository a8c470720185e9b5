/*
 * Runs the builders that turn operator codes into ggml nodes and compares what they compute with
 * references worked out in double. Numeric cases go through eval, which wraps one builder in a
 * small graph, computes it on the active backend and returns the output values. Refusal cases
 * compute nothing: they expect a null node and an exact sentence in the last-error text, so that
 * text is cleared before each attempt. The cross-entropy cases use neither graph nor backend,
 * since the label builder fills a plain host vector.
 */
#include "runtime/ops/op_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "graphops/control.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/core/last_error.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace vxg {
namespace {

using Build = std::function<ggml_tensor*(ggml_context*, ggml_tensor*, ggml_tensor*)>;

// Builds one node from two [n] inputs on the test backend and returns its values.
std::vector<float> eval(const Build& build, const std::vector<float>& a, const std::vector<float>& b,
                        int64_t ne0 = -1, int64_t ne1 = 1) {
    ContextHandle ctx = vxg_test::make_graph_context();
    // Without an explicit shape the inputs become one row of a.size() values. Passing 3 and 2
    // instead lays six values out as two rows of three.
    if (ne0 < 0) ne0 = int64_t(a.size());
    ggml_tensor* ta = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_tensor* tb = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_tensor* out = build(ctx.get(), ta, tb);
    EXPECT_NE(out, nullptr);
    // EXPECT_NE only records the failure, so this return is what keeps a null node out of the
    // graph.
    if (!out) return {};
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, out);
    // Storage is given to the tensors that exist in the context at this point, so the node has to
    // be built first and the uploads have to follow. tb gets storage even when the builder ignores
    // it, which lets its upload go ahead regardless. buf owns that storage and must live until the
    // download.
    BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), active_backend()));
    vxg_test::upload_values(ta, a);
    vxg_test::upload_values(tb, b);
    EXPECT_EQ(ggml_backend_graph_compute(active_backend(), g), GGML_STATUS_SUCCESS);
    ggml_backend_synchronize(active_backend());
    return vxg_test::download_values(out);
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// The tanh approximation of GELU. At x = 1 the tanh argument is about 0.8336, its tanh 0.6824, and
// the result 0.8412, against 0.8413 for the erf form.
double gelu_tanh(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}

class OpCodesTest : public vxg_test::BackendTest {};

// One row of the unary table: the code under test, its reference in double and the allowed error.
struct UnaryCase {
    int code;
    std::function<double(double)> ref;
    double tol;  // relative: 0 exact, 1e-6 one F32 rounding, 1e-5 ggml's vector exp, log or
                 // erf, 2e-3 the tanh GELU's half-precision table (input and value in F16)
};

TEST_F(OpCodesTest, UnaryCodesAgainstReference) {
    // Both signs and zero are present because codes 5, 9 and 11 change behaviour at zero; step and
    // sign must both give 0 there.
    const std::vector<float> x = {-2.5f, -1.0f, -0.25f, 0.0f, 0.5f, 1.0f, 3.0f};
    // Logarithm and square root, codes 3 and 4, get these inputs instead, as they need positive
    // arguments.
    const std::vector<float> pos = {0.01f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 9.0f};
    const UnaryCase cases[] = {
        {1, [](double v) { return -v; }, 0},
        {2, [](double v) { return std::exp(v); }, 1e-5},
        {3, [](double v) { return std::log(v); }, 1e-5},
        {4, [](double v) { return std::sqrt(v); }, 1e-6},
        {5, [](double v) { return v > 0 ? v : 0.0; }, 0},
        {6, sigmoid, 1e-6},
        {7, [](double v) { return std::tanh(v); }, 1e-6},
        {8, [](double v) { return v * sigmoid(v); }, 1e-5},
        {9, [](double v) { return v > 0 ? 1.0 : 0.0; }, 0},
        {10, [](double v) { return std::fabs(v); }, 0},
        {11, [](double v) { return double((v > 0) - (v < 0)); }, 0},
        {12, gelu_tanh, 2e-3},
        {13, [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }, 1e-5},
    };
    for (const UnaryCase& c : cases) {
        const std::vector<float>& in = (c.code == 3 || c.code == 4) ? pos : x;
        const auto out = eval([&](ggml_context* ctx, ggml_tensor* a, ggml_tensor*) {
            return make_unary_tensor(ctx, UnaryOpCode(c.code), a);
        }, in, in);
        // eval returns an empty vector for a null node; stopping here keeps the loop below from
        // reading past its end.
        ASSERT_EQ(out.size(), in.size()) << c.code;
        for (size_t i = 0; i < in.size(); ++i) {
            const double want = c.ref(in[i]);
            // The tolerance is absolute for references up to 1 in size and relative above. exp(3)
            // is about 20.09, so 1e-5 allows about 2e-4, while exp(-2.5), about 0.08, is allowed
            // 1e-5. A tolerance of 0 demands equality.
            EXPECT_NEAR(out[i], want, c.tol * std::max(1.0, std::fabs(want))) << "code " << c.code << " x " << in[i];
        }
    }
}

// At -3 the erf form gives about -0.00405 and the tanh form about -0.00364. That gap is smaller
// than the 2e-3 granted to code 12 in the table above, so the table alone could not tell the two
// codes apart at this point.
TEST_F(OpCodesTest, ExactAndTanhGeluDiffer) {
    const std::vector<float> x = {-3.0f};
    auto run = [&](int code) {
        return eval([&](ggml_context* ctx, ggml_tensor* a, ggml_tensor*) {
            return make_unary_tensor(ctx, UnaryOpCode(code), a);
        }, x, x)[0];
    };
    EXPECT_NEAR(run(13), -3.0 * 0.5 * (1.0 + std::erf(-3.0 / std::sqrt(2.0))), 1e-6);
    EXPECT_NE(run(12), run(13));
}

// A builder call with a bad code, and the exact sentence it must leave behind. Builders with two
// operands receive the same tensor for both.
struct UnknownCase {
    std::function<ggml_tensor*(ggml_context*, ggml_tensor*)> build;
    const char* message;
};

TEST(OpCodesUnknown, EveryBuilderRefusesUnknownCodes) {
    ContextHandle ctx = vxg_test::make_graph_context(1 << 20);
    ggml_tensor* x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    // Unary codes 0 and 14 sit just outside the 1 to 13 exercised above; fused code 4 and binary
    // code 0 likewise border the codes used in the tests below.
    const UnknownCase cases[] = {
        {[](ggml_context* c, ggml_tensor* t) { return make_unary_tensor(c, UnaryOpCode(0), t); },
         "Unsupported unary ggml op code."},
        {[](ggml_context* c, ggml_tensor* t) { return make_unary_tensor(c, UnaryOpCode(14), t); },
         "Unsupported unary ggml op code."},
        {[](ggml_context* c, ggml_tensor* t) { return make_fused_act_mul_tensor(c, FusedActMulOpCode(4), t, t); },
         "Unsupported fused activation-multiply ggml op code."},
        {[](ggml_context* c, ggml_tensor* t) { return make_binary_tensor(c, BinaryTensorOpCode(0), t, t); },
         "Unsupported binary ggml op code."},
        {[](ggml_context* c, ggml_tensor* t) { return make_norm_tensor(c, NormOpCode(3), t, 0.0f); },
         "Unsupported norm ggml op code."},
        {[](ggml_context* c, ggml_tensor* t) { return make_reduction_tensor(c, ReductionOpCode(-1), t); },
         "Unsupported reduction ggml op code."},
    };
    for (const UnknownCase& c : cases) {
        // Both unary cases expect the same sentence, so without clearing, the second could pass on
        // text left by the first.
        clear_last_error();
        EXPECT_EQ(c.build(ctx.get(), x), nullptr);
        EXPECT_EQ(std::string(VXGgml_GetLastError()), c.message);
    }
}

TEST_F(OpCodesTest, FusedActMulAppliesTheActivationToTheRightOperand) {
    const std::vector<float> a = {2.0f, -1.0f, 0.5f}, b = {0.0f, 3.0f, -2.0f};
    for (int code : {1, 2, 3}) {
        const auto out = eval([&](ggml_context* ctx, ggml_tensor* ta, ggml_tensor* tb) {
            return make_fused_act_mul_tensor(ctx, FusedActMulOpCode(code), ta, tb);
        }, a, b);
        for (size_t i = 0; i < a.size(); ++i) {
            // Codes 1 and 2 activate the first operand and multiply by the second; code 3 gates
            // the first by the sigmoid of the second. For a = -1 and b = 3, code 1 gives -0.269 *
            // 3 = -0.807 and code 3 gives -1 * 0.953 = -0.953.
            double want = code == 1 ? a[i] * sigmoid(a[i]) * b[i]
                        : code == 2 ? gelu_tanh(a[i]) * b[i]
                                    : a[i] * sigmoid(b[i]);
            EXPECT_NEAR(out[i], want, 2e-3) << code << " " << i;  // the GELU table, as above
        }
    }
    // 2 * sigmoid(0), not sigmoid(2) * 0.
    EXPECT_NEAR(eval([](ggml_context* c, ggml_tensor* x, ggml_tensor* y) {
        return make_fused_act_mul_tensor(c, FusedActMulOpCode::kMulSigmoid, x, y);
    }, {2.0f}, {0.0f})[0], 1.0f, 1e-6);
}

TEST_F(OpCodesTest, BinaryNormAndReductionCodes) {
    // r has no zero because code 4 divides by it. The quotients are 0.5, -0.5, -3 and 8, all exact
    // in F32.
    const std::vector<float> l = {1.0f, -2.0f, 3.0f, 4.0f}, r = {2.0f, 4.0f, -1.0f, 0.5f};
    for (int code : {1, 2, 3, 4}) {
        const auto out = eval([&](ggml_context* c, ggml_tensor* a, ggml_tensor* b) {
            return make_binary_tensor(c, BinaryTensorOpCode(code), a, b);
        }, l, r);
        for (size_t i = 0; i < l.size(); ++i) {
            const double want = code == 1 ? l[i] + r[i] : code == 2 ? l[i] - r[i] : code == 3 ? l[i] * r[i] : l[i] / r[i];
            EXPECT_NEAR(out[i], want, 1e-6) << code;  // one F32 operation on small values
        }
    }
    const auto layer = eval([](ggml_context* c, ggml_tensor* a, ggml_tensor*) {
        return make_norm_tensor(c, NormOpCode::kLayer, a, 0.0f);
    }, l, l);
    // The squared deviations from 1.5 add up to 21, and dividing by 4, not 3, gives 5.25: the
    // population variance. Epsilon is 0, so it does not enter the reference.
    const double mean = 1.5, var = ((0.25) + (12.25) + (2.25) + (6.25)) / 4.0;
    // Norms of 4 and of 2 in F32: a few ulps of values below 2.
    for (size_t i = 0; i < l.size(); ++i) EXPECT_NEAR(layer[i], (l[i] - mean) / std::sqrt(var), 1e-5);
    // RMS normalisation subtracts no mean: the divisor is sqrt((9 + 16) / 2), about 3.536, giving
    // about 0.849 and 1.131.
    const auto rms = eval([](ggml_context* c, ggml_tensor* a, ggml_tensor*) {
        return make_norm_tensor(c, NormOpCode::kRms, a, 0.0f);
    }, {3.0f, 4.0f}, {3.0f, 4.0f});
    EXPECT_NEAR(rms[0], 3.0 / std::sqrt(12.5), 1e-5);
    EXPECT_NEAR(rms[1], 4.0 / std::sqrt(12.5), 1e-5);
    const auto sum = eval([](ggml_context* c, ggml_tensor* a, ggml_tensor*) {
        return make_reduction_tensor(c, ReductionOpCode::kSum, a);
    }, {1, 2, 3, 6}, {1, 2, 3, 6});
    const auto mean2 = eval([](ggml_context* c, ggml_tensor* a, ggml_tensor*) {
        return make_reduction_tensor(c, ReductionOpCode::kMean, a);
    }, {1, 2, 3, 6}, {1, 2, 3, 6});
    EXPECT_FLOAT_EQ(sum[0], 12.0f);
    EXPECT_FLOAT_EQ(mean2[0], 3.0f);
}

TEST_F(OpCodesTest, SumRowsToFeatureVector) {
    ContextHandle ctx = vxg_test::make_graph_context();
    ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);
    // Only the shape of the node is looked at here, so no buffer is allocated.
    ggml_tensor* out = sum_rows_to_feature_vector(ctx.get(), t);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[0], 3);
    EXPECT_EQ(out->ne[1], 1);
    EXPECT_TRUE(ggml_is_contiguous(out));
    // The rows are {1, 2, 3} and {4, 5, 6}. Adding them column by column gives three values;
    // summing within each row would give 6 and 15.
    const auto v = eval([](ggml_context* c, ggml_tensor* a, ggml_tensor*) { return sum_rows_to_feature_vector(c, a); },
                        {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 3, 2);
    EXPECT_EQ(v, (std::vector<float>{5, 7, 9}));
}

// labels holds rows * classes values, one row after another. Refused cases leave it empty and are
// checked by message instead.
struct LabelCase {
    std::vector<int32_t> targets;
    int64_t rows, classes;
    float smoothing;
    bool ok;
    std::vector<float> labels;
    const char* message;
};

TEST(CrossEntropyLabels, Table) {
    const char* range = "Target index out of range for ggml crossentropyloss.";
    // Smoothing is spread over all classes and the target keeps the rest: 0.1 / 4 = 0.025
    // everywhere, plus 0.9 on the target, makes 0.925. Smoothing of 1 leaves a uniform row. A
    // target equal to the class count is refused just like -1.
    const LabelCase cases[] = {
        {{3, 0}, 2, 4, 0.1f, true, {0.025f, 0.025f, 0.025f, 0.925f, 0.925f, 0.025f, 0.025f, 0.025f}, ""},
        {{1, 2}, 2, 3, 0.0f, true, {0, 1, 0, 0, 0, 1}, ""},
        {{0}, 1, 2, 1.0f, true, {0.5f, 0.5f}, ""},
        {{1, 4}, 2, 4, 0.0f, false, {}, range},
        {{-1}, 1, 4, 0.0f, false, {}, range},
        {{0, 1, 2}, 2, 4, 0.0f, false, {},
         "Target index count must match the number of probability rows for ggml crossentropyloss."},
    };
    for (const LabelCase& c : cases) {
        std::vector<int32_t> t = c.targets;
        // The descriptor points into t, which must stay alive until the labels are built.
        ContiguousTensorDesc d{t.data(), int64_t(t.size()), kElementI32, 0};
        std::vector<float> labels;
        clear_last_error();
        ASSERT_EQ(build_cross_entropy_label_buffer(labels, d, c.rows, c.classes, c.smoothing), c.ok);
        if (c.ok) {
            ASSERT_EQ(labels.size(), c.labels.size());
            for (size_t i = 0; i < labels.size(); ++i) EXPECT_FLOAT_EQ(labels[i], c.labels[i]) << i;
        } else {
            EXPECT_EQ(std::string(VXGgml_GetLastError()), c.message);
        }
    }
}

TEST(CrossEntropyLabels, FloatTargetsTruncateTowardZero) {
    // Truncation picks class 2, whereas rounding would give 3, which is outside the three classes.
    std::vector<float> t = {2.9f};
    ContiguousTensorDesc d{t.data(), 1, kElementF32, 0};
    std::vector<float> labels;
    ASSERT_TRUE(build_cross_entropy_label_buffer(labels, d, 1, 3, 0.0f));
    EXPECT_EQ(labels, (std::vector<float>{0, 0, 1}));
}

}  // namespace
}  // namespace vxg
