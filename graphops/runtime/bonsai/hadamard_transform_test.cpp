// The Bonsai rotation in a graph, on the process backend: the activation side equals a
// dense H·S·x and the row side S·H·x, computed in double.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/bonsai/bonsai_registry.h"
#include "runtime/core/handles.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

// Entry (i, j) of the normalised n-point Hadamard matrix in Sylvester order.
double hadamard(int n, int i, int j) { return (__builtin_popcount(unsigned(i & j)) & 1 ? -1.0 : 1.0) / std::sqrt(double(n)); }

// The pattern -1, +1, +1, -1, +1 repeats every 5 channels. As 5 divides no power of two,
// neighbouring blocks get different signs, and a mix-up of blocks shows in the result.
std::vector<int> alternating_signs(int width) {
    std::vector<int> s(static_cast<size_t>(width));
    for (int i = 0; i < width; ++i) s[size_t(i)] = (i * 7 % 5 < 2) ? -1 : 1;
    return s;
}

// Registration parameters in short form; the defaults mean a single group, hence no regrouping.
struct Reg {
    int width, block, direction, lane_width = 0, lanes_per_group = 0, groups = 1;
};

// Registers one weight per test, with the address of weight_ as its key, and runs small graphs on
// the active backend. signs_ keeps the integer signs for the reference computation.
class HadamardTransform : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        // Harmless for tests that never registered or have already unregistered, since unknown
        // pointers are ignored.
        VXGgml_BonsaiUnregisterWeight(&weight_);
        vxg::bonsai_clear_backend();
    }
    void register_weight(const Reg& r) {
        signs_ = alternating_signs(r.width);
        std::vector<float> f(signs_.begin(), signs_.end());
        ASSERT_EQ(VXGgml_BonsaiRegisterWeight(&weight_, r.width, f.data(), r.block, r.direction, r.lane_width,
                                              r.lanes_per_group, r.groups), 1)
            << VXGgml_GetLastError();
    }
    // Builds out = build(x) for x [width, rows], computes it and returns x's values and out's.
    std::vector<float> run(ggml_type x_type, int width, int rows, std::vector<float>& x_values,
                           ggml_tensor* (*build)(ggml_context*, ggml_tensor*, const void*)) {
        vxg::ContextHandle ctx = vxg_test::make_graph_context();
        ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), x_type, width, rows);
        ggml_tensor* out = build(ctx.get(), x, &weight_);
        ggml_cgraph* g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, out);
        // Allocation follows graph building because it gives storage to the tensors the context
        // holds at that moment, intermediates and out included. The input can be uploaded only
        // after it.
        vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
        x_values = vxg_test::seeded_values(size_t(width) * size_t(rows), 21);
        vxg_test::upload_values(x, x_values);
        // An F16 tensor holds rounded values, so the reference has to start from the same
        // rounding, or the conversion error would count against the transform.
        if (x_type == GGML_TYPE_F16)
            for (float& v : x_values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        EXPECT_EQ(ggml_backend_graph_compute(vxg::active_backend(), g), GGML_STATUS_SUCCESS);
        return vxg_test::download_values(out);
    }
    int weight_ = 0;
    std::vector<int> signs_;
};

ggml_tensor* activation_side(ggml_context* ctx, ggml_tensor* x, const void* w) {
    return vxg::bonsai_transform(ctx, x, w, vxg::kActivationSide);
}
ggml_tensor* row_side(ggml_context* ctx, ggml_tensor* x, const void* w) {
    return vxg::bonsai_transform(ctx, x, w, vxg::kRowSide);
}

// Channel c of the regrouped input reads channel source(c) of x.
int regrouped_source(const Reg& r, int c) {
    // Inverse of the move done by regroup. With lanes of 32, 4 per group and 3 groups, c = 32
    // gives i = 0, rest = 1, k = 1, j = 0 and so source 128.
    if (r.groups < 2) return c;
    const int i = c % r.lane_width, rest = c / r.lane_width;
    const int k = rest % r.groups, j = rest / r.groups;  // c = (j * groups + k) * lane_width + i
    return (k * r.lanes_per_group + j) * r.lane_width + i;
}

struct Case {
    Reg reg;
    ggml_type x_type;
};

class HadamardTransformCases : public HadamardTransform, public ::testing::WithParamInterface<Case> {};

// Recomputes each output channel as a plain sum over its block in double and compares it with the
// graph's result. The reference uses the full n-point matrix even for 1024, so it also checks the
// split into two halves and the scale carried by the signs.
TEST_P(HadamardTransformCases, EqualsDenseRotation) {
    const Case c = GetParam();
    register_weight(c.reg);
    const int w = c.reg.width, rows = 3, n = c.reg.block;
    std::vector<float> x;
    const std::vector<float> got = run(c.x_type, w, rows, x, c.reg.direction ? row_side : activation_side);
    ASSERT_EQ(got.size(), size_t(w) * rows);
    for (int r = 0; r < rows; ++r)
        for (int ch = 0; ch < w; ++ch) {
            // First channel of the block containing ch: with n = 128, channel 200 belongs to the
            // block starting at 128.
            const int base = ch / n * n;
            double want = 0;
            for (int m = 0; m < n; ++m) {
                const int src = base + m;
                // The sign is indexed by the position after regrouping, while x is read from the
                // position before it, since the signs are applied to the regrouped input.
                if (c.reg.direction == 0)  // H·S·(regrouped x)
                    want += hadamard(n, ch - base, m) * signs_[size_t(src)] * x[size_t(r * w + regrouped_source(c.reg, src))];
                else  // S·H·x
                    want += hadamard(n, ch - base, m) * x[size_t(r * w + src)];
            }
            // On the row side the sign belongs to the output channel, so it multiplies the
            // finished sum.
            if (c.reg.direction == 1) want *= signs_[size_t(ch)];
            // F32 sums of n <= 1024 terms +-x / sqrt(n), spread over ggml's vector lanes, with
            // F32 constants: ~1e-6 of outputs below 1, with margin.
            ASSERT_NEAR(got[size_t(r * w + ch)], want, 2e-5) << "row " << r << " channel " << ch;
        }
}

// The 1024 blocks run on both sides to cover the extra butterfly, with width 2048 giving two
// blocks per row. The F16 case covers the cast, and the last case regroups 32 * 4 * 3 = 384
// channels.
INSTANTIATE_TEST_SUITE_P(Blocks, HadamardTransformCases,
                         ::testing::Values(Case{{128, 64, 0}, GGML_TYPE_F32}, Case{{512, 512, 0}, GGML_TYPE_F32},
                                           Case{{2048, 1024, 0}, GGML_TYPE_F32}, Case{{256, 128, 0}, GGML_TYPE_F16},
                                           Case{{256, 128, 1}, GGML_TYPE_F32}, Case{{1024, 1024, 1}, GGML_TYPE_F32},
                                           Case{{384, 128, 0, 32, 4, 3}, GGML_TYPE_F32}));

TEST_F(HadamardTransform, BlockOf1024KeepsA512ConstantAndScaledSigns) {
    register_weight({2048, 1024, 0});
    auto tr = vxg::bonsai_find_transform(&weight_);
    const vxg::DeviceConstants& c = vxg::bonsai_device_constants(*tr, vxg::active_backend());
    EXPECT_EQ(c.hadamard->ne[0], 512);
    EXPECT_EQ(c.hadamard->ne[1], 512);
    EXPECT_STREQ(ggml_get_name(c.signs), "bonsai.signs");
    const std::vector<float> s = vxg_test::download_values(c.signs);
    // Exact equality holds because the registry performs the same single float multiplication on
    // the same sign.
    EXPECT_EQ(s[0], float(signs_[0]) * 0.70710677f);
}

TEST_F(HadamardTransform, ProductsWithoutRegistrationArePlain) {
    vxg::ContextHandle ctx = vxg_test::make_graph_context();
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 4);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 2);
    ggml_tensor* y = vxg::bonsai_mul_mat(ctx.get(), w, x, &weight_);
    EXPECT_EQ(y->op, GGML_OP_MUL_MAT);
    // The product reads x directly, so no transform node was put in between.
    EXPECT_EQ(y->src[1], x);
    register_weight({64, 64, 0});
    VXGgml_BonsaiUnregisterWeight(&weight_);
    // After unregistering, the same pointer has to behave as if it had never been registered.
    EXPECT_EQ(vxg::bonsai_mul_mat(ctx.get(), w, x, &weight_)->src[1], x);
}

// The graphs here are built but not computed; comparing node pointers is enough to tell a reused
// transform from a new one.
TEST_F(HadamardTransform, ScopeTransformsAnInputOnce) {
    register_weight({64, 64, 0});
    vxg::ContextHandle ctx = vxg_test::make_graph_context();
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 2);
    ggml_tensor* outside = activation_side(ctx.get(), x, &weight_);
    // With no scope open nothing is remembered, so the same call creates new nodes.
    EXPECT_NE(activation_side(ctx.get(), x, &weight_), outside);
    {
        vxg::BonsaiGraphScope scope;
        ggml_tensor* first = activation_side(ctx.get(), x, &weight_);
        EXPECT_STREQ(ggml_get_name(first), "bonsai.activation");
        {
            vxg::BonsaiGraphScope inner;
            // A nested scope starts empty and does not search the outer one, so the input is
            // transformed again.
            EXPECT_NE(activation_side(ctx.get(), x, &weight_), first);
        }
        // Closing the inner scope brings the outer record back with its entries intact.
        EXPECT_EQ(activation_side(ctx.get(), x, &weight_), first);
    }
    EXPECT_EQ(vxg::current_scope, nullptr);
}

TEST_F(HadamardTransform, DirectionOrWidthMismatchThrows) {
    // A row-side registration of width 128. The product below has the right width but asks for the
    // activation side; the narrow tensor has the right side but width 64. Each call thus trips one
    // half of the check.
    register_weight({128, 64, 1});
    vxg::ContextHandle ctx = vxg_test::make_graph_context();
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 128, 4);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 128, 2);
    try {
        vxg::bonsai_mul_mat(ctx.get(), w, x, &weight_);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Bonsai: weight transform direction or input width mismatch");
    }
    ggml_tensor* narrow = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 2);
    EXPECT_THROW(row_side(ctx.get(), narrow, &weight_), std::runtime_error);
}

}  // namespace
