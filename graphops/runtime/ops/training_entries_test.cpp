// Cross-entropy loss, its gradient and the AdamW step against plain loops in double.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "graphops/control.h"
#include "graphops/training.h"
#include "platform/metal_backend.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Buf4;

std::string last_error() { return VXGgml_GetLastError(); }

class TrainingEntries : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        // The base set-up runs first, and the two permissions are then added on top of it.
        vxg_test::BackendTest::SetUp();
        // Metal has no kernel for these; the stand-in is told to run them so the
        // numbers can be checked under that backend type too.
        vxg::platform::metal_standin_set_op_refused(GGML_OP_CROSS_ENTROPY_LOSS, false);
        vxg::platform::metal_standin_set_op_refused(GGML_OP_CROSS_ENTROPY_LOSS_BACK, false);
    }
    void TearDown() override { vxg::platform::metal_standin_reset_refusals(); }
};

// Smoothed labels and the renormalised probabilities of each row, in double.
struct Reference {
    // loss is the mean over the rows; grad has one value per element of probs, in the same order.
    double loss = 0;
    std::vector<double> grad;
};

Reference reference(const Buf4& probs, const std::vector<int32_t>& t, double s, double dloss) {
    const int64_t c = probs.ne[0], rows = probs.count() / c;
    Reference out;
    out.grad.resize(size_t(probs.count()));
    for (int64_t r = 0; r < rows; ++r) {
        double sum = 0;
        // The rows are divided by their sum, as the test feeds in values that do not add up to 1.
        for (int64_t i = 0; i < c; ++i) sum += probs[r * c + i];
        for (int64_t i = 0; i < c; ++i) {
            // The target class gets 1 - s + s / c and the others s / c. For s = 0.1 and c = 4 that
            // is 0.925 and 0.025, which again add up to 1; for s = 1 each class gets 0.25 and the
            // target no longer matters.
            const double label = (s > 0 ? s / c : 0.0) + (i == t[size_t(r)] ? (1 - s) + s / c - (s > 0 ? s / c : 0.0) : 0.0);
            const double p = probs[r * c + i] / sum;
            out.loss -= label * std::log(p) / double(rows);
            // This is the gradient with respect to the logits behind the probabilities, hence p -
            // label and no division by p. The mean over rows brings in 1 / rows, here 1/6.
            out.grad[size_t(r * c + i)] = (p - label) * dloss / double(rows);
        }
    }
    return out;
}

TEST_F(TrainingEntries, LossAndGradientTable) {
    struct Case { float smoothing; float dloss; bool accumulate; };
    // The cases cover hard labels, light smoothing with a scaled gradient, fully uniform labels,
    // and adding to a gradient that is already there.
    for (const Case c : {Case{0.0f, 1.0f, false}, Case{0.1f, 2.0f, false}, Case{1.0f, 1.0f, false}, Case{0.2f, 0.5f, true}}) {
        Buf4 probs(4, 3, 2), grad(4, 3, 2, 1, 1);
        probs.fill_random(1, 0.05f, 1.0f);  // rows do not sum to 1
        grad.fill_random(2);
        // Copied before the call, since the backward pass overwrites grad and the accumulating
        // case needs the old values.
        const auto before = grad.values();
        std::vector<int32_t> t = {3, 0, 1, 2, 2, 0};
        auto td = vxg_test::i32_desc(t);
        const Reference ref = reference(probs, t, c.smoothing, c.dloss);
        // A cross-entropy of probabilities cannot be negative, so -1 would show that the entry
        // left the output unwritten.
        float loss = -1;
        ASSERT_EQ(VXGgml_CrossEntropyLossF32(&loss, probs.p(), &td, 0.0f, c.smoothing), 1) << last_error();
        // F32 logs and sums over 6 rows of 4: a few ulps, relative to a loss of a few units.
        EXPECT_NEAR(loss, ref.loss, 1e-5 * std::max(1.0, ref.loss)) << c.smoothing;
        ASSERT_EQ(VXGgml_CrossEntropyLossBackwardF32(grad.p(), probs.p(), &td, c.accumulate, c.dloss, 0.0f, c.smoothing), 1)
            << last_error();
        for (int64_t n = 0; n < grad.count(); ++n)
            // A normalisation and two F32 operations on values below 2.
            EXPECT_NEAR(grad[n], ref.grad[size_t(n)] + (c.accumulate ? before[size_t(n)] : 0.0), 1e-6) << n;
        EXPECT_TRUE(grad.padding_intact());
    }
}

TEST_F(TrainingEntries, LossRefusals) {
    Buf4 probs(4, 2), grad(4, 2);
    probs.fill_random(3, 0.1f, 1.0f);
    std::vector<int32_t> t = {3, 0};
    auto td = vxg_test::i32_desc(t);
    float loss = 0;
    // Values on both sides of the range, and NaN, which compares false with everything and so
    // tests that the range check does not let it through.
    for (float s : {-0.1f, 1.5f, std::nanf("")}) {
        EXPECT_EQ(VXGgml_CrossEntropyLossF32(&loss, probs.p(), &td, 0.0f, s), 0);
        EXPECT_EQ(last_error(), "labelSmooth must be in [0, 1] for ggml crossentropyloss.");
        EXPECT_EQ(VXGgml_CrossEntropyLossBackwardF32(grad.p(), probs.p(), &td, 0, 1.0f, 0.0f, s), 0);
        EXPECT_EQ(last_error(), "labelSmooth must be in [0, 1] for ggml crossentropyloss backward.");
    }
    EXPECT_EQ(VXGgml_CrossEntropyLossF32(nullptr, probs.p(), &td, 0.0f, 0.0f), 0);
    EXPECT_EQ(last_error(), "Null pointer passed for lossValue.");
    // With 4 classes the valid indices are 0 to 3, so 4 is the first one beyond them.
    std::vector<int32_t> bad = {4, 0};
    auto bd = vxg_test::i32_desc(bad);
    EXPECT_EQ(VXGgml_CrossEntropyLossF32(&loss, probs.p(), &bd, 0.0f, 0.0f), 0);
    EXPECT_EQ(last_error(), "Target index out of range for ggml crossentropyloss.");
    // Three indices for two rows of probabilities.
    std::vector<int32_t> three = {0, 1, 2};
    auto thd = vxg_test::i32_desc(three);
    EXPECT_EQ(VXGgml_CrossEntropyLossBackwardF32(grad.p(), probs.p(), &thd, 0, 1.0f, 0.0f, 0.0f), 0);
    EXPECT_EQ(last_error(), "Target index count must match the number of probability rows for ggml crossentropyloss backward.");
    // Takes back the permissions given in SetUp, so that the check for backend support can be
    // reached with otherwise valid arguments.
    vxg::platform::metal_standin_reset_refusals();
    if (vxg_test::backend_type() == 1) {
        EXPECT_EQ(VXGgml_CrossEntropyLossF32(&loss, probs.p(), &td, 0.0f, 0.0f), 0);
        EXPECT_EQ(last_error(), "ggml_cross_entropy_loss is not supported by the active backend.");
    }
}

// Holds one value per parameter in each vector: the weight w, its gradient g, and the running
// averages v of g squared and m of g. adam_reference updates w, v and m in place and leaves g
// alone.
struct AdamState {
    std::vector<float> w, g, v, m;
};

// ggml's AdamW in float arithmetic, parameters prepared in double as the entry does.
void adam_reference(AdamState& s, int step, float scale, float lr, float limit, float wd, float b2, float b1, float eps) {
    // Both averages start at 0 and are too small at first; these factors make up for it. At step 1
    // with b1 = 0.9 and b2 = 0.999 they are about 10 and 1000. Step 0 would divide by zero, so
    // steps count from 1.
    const float b1h = float(1.0 / (1.0 - std::pow(double(b1), step)));
    const float b2h = float(1.0 / (1.0 - std::pow(double(b2), step)));
    for (size_t i = 0; i < s.w.size(); ++i) {
        float g = s.g[i] * (scale != 1.0f ? scale : 1.0f);
        // The clamp follows the scaling, so the limit applies to the scaled gradient: with scale 1
        // and limit 2, a gradient of 3 counts as 2.
        g = std::fmin(std::fmax(g, -limit), limit);
        s.m[i] = s.m[i] * b1 + g * (1.0f - b1);
        s.v[i] = s.v[i] * b2 + g * g * (1.0f - b2);
        // eps is added outside the root and keeps the division below defined when v is 0.
        const float mh = s.m[i] * b1h, vh = std::sqrt(s.v[i] * b2h) + eps;
        // The decay shrinks the weight directly and does not pass through m or v. With lr 0.01 and
        // wd 0.1 the factor is 0.999.
        s.w[i] = s.w[i] * (1.0f - lr * wd) - lr * mh / vh;
    }
}

TEST_F(TrainingEntries, AdamOverSeveralStepsMatchesScalarReference) {
    const size_t n = 37;
    AdamState lib{std::vector<float>(n, 0.0f), {}, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    Buf4 w0(int64_t(n), 1);
    w0.fill_random(1);
    lib.w = w0.values();
    // Copied once w is filled, so both sides start from the same weights and zero averages.
    AdamState ref = lib;
    for (int step = 1; step <= 4; ++step) {
        Buf4 g(int64_t(n), 1);
        g.fill_random(10 + step, -3.0f, 3.0f);
        lib.g = g.values();
        // Taken before the call, because the entry sets lib.g to zero, as checked below.
        ref.g = lib.g;
        // The descriptors are made anew in each step, since assigning to lib.g may give that
        // vector other storage.
        auto wd = vxg_test::f32_desc(lib.w), gd = vxg_test::f32_desc(lib.g), vd = vxg_test::f32_desc(lib.v),
             md = vxg_test::f32_desc(lib.m);
        // Step 2 halves gradients drawn from -3 to 3, which brings them within the limit of 2; in
        // the other steps the clamp can take effect.
        const float scale = step == 2 ? 0.5f : 1.0f;
        ASSERT_EQ(VXGgml_AdamF32(&wd, &gd, &vd, &md, step, scale, 0.01f, 2.0f, 0.1f, 0.999f, 0.9f, 1e-8f), 1) << last_error();
        adam_reference(ref, step, scale, 0.01f, 2.0f, 0.1f, 0.999f, 0.9f, 1e-8f);
        // The reference makes ggml's float operations in its order; where ggml's compiler
        // fuses a multiply and an add an update moves by an ulp: over 4 steps of values
        // below 1, ~5e-7 at most.
        for (size_t i = 0; i < n; ++i) {
            // w, v and m carry over from step to step, so a deviation in one update would also
            // show in the later ones.
            EXPECT_NEAR(lib.w[i], ref.w[i], 1e-6) << "step " << step << " w " << i;
            EXPECT_NEAR(lib.m[i], ref.m[i], 1e-6);
            EXPECT_NEAR(lib.v[i], ref.v[i], 1e-6);
            EXPECT_EQ(lib.g[i], 0.0f);
        }
    }
}

TEST_F(TrainingEntries, AdamRefusesWhatWouldWriteInfOrNan) {
    std::vector<float> w = {1, 2}, g = {0.5f, -0.5f}, v = {0, 0}, m = {0, 0};
    auto wd = vxg_test::f32_desc(w), gd = vxg_test::f32_desc(g), vd = vxg_test::f32_desc(v), md = vxg_test::f32_desc(m);
    struct Case { int step; float limit; const char* message; };
    // At step 0 the correction 1 / (1 - b^0) is infinite. At step -3, b^-3 exceeds 1, so the
    // factor for v turns negative and its root would be NaN.
    for (const Case c : {Case{0, 1.0f, "step must be at least 1 for ggml adam."},
                         Case{-3, 1.0f, "step must be at least 1 for ggml adam."},
                         Case{1, -1.0f, "clampLimit must not be negative or NaN for ggml adam."},
                         Case{1, std::nanf(""), "clampLimit must not be negative or NaN for ggml adam."}}) {
        EXPECT_EQ(VXGgml_AdamF32(&wd, &gd, &vd, &md, c.step, 1.0f, 0.1f, c.limit, 0.0f, 0.999f, 0.9f, 1e-8f), 0);
        EXPECT_EQ(last_error(), c.message);
        // A refused call must leave the caller's weights and gradients as they were.
        EXPECT_EQ(w, (std::vector<float>{1, 2}));
        EXPECT_EQ(g, (std::vector<float>{0.5f, -0.5f}));
    }
    // A zero limit clamps every gradient away: only the decay acts.
    ASSERT_EQ(VXGgml_AdamF32(&wd, &gd, &vd, &md, 1, 1.0f, 0.1f, 0.0f, 0.5f, 0.999f, 0.9f, 1e-8f), 1) << last_error();
    // m and v are still 0, so the update term is 0 / 1e-8 = 0. The decay factor is 1 - 0.1 * 0.5 =
    // 0.95, which takes 1 to 0.95 and 2 to 1.9.
    EXPECT_FLOAT_EQ(w[0], 0.95f);
    EXPECT_FLOAT_EQ(w[1], 1.9f);
    // A gradient of one value for two weights.
    std::vector<float> small = {1};
    auto sd = vxg_test::f32_desc(small);
    EXPECT_EQ(VXGgml_AdamF32(&wd, &sd, &vd, &md, 1, 1.0f, 0.1f, 1.0f, 0.0f, 0.999f, 0.9f, 1e-8f), 0);
    EXPECT_EQ(last_error(), "Tensor shape mismatch passed to ggml adam.");
}

}  // namespace
