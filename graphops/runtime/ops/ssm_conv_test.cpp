// The state-space convolution against a naive depthwise convolution, plain and padded.
#include "runtime/ops/ssm_conv.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/metal_backend.h"
#include "runtime/core/backend.h"
#include "runtime/graph/compute.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

constexpr int kConv = 4;
constexpr int kTokens = 3;
constexpr int kSeqs = 2;

// out[c, t, s] = sum_k x[t + k, c, s] * w[k, c]
std::vector<double> naive_conv(const std::vector<float>& x, const std::vector<float>& w, int channels) {
    // A row holds kConv - 1 = 3 samples of earlier state followed by the 3 tokens, 6 in all, so
    // each token has a full window of 4.
    const int width = kConv - 1 + kTokens;
    std::vector<double> out(static_cast<size_t>(channels) * kTokens * kSeqs);
    for (int s = 0; s < kSeqs; ++s)
        for (int t = 0; t < kTokens; ++t)
            for (int c = 0; c < channels; ++c) {
                double acc = 0.0;
                // The window for token t starts at sample t; for the last token, t + k runs from 2
                // to 5, the end of the row. Each channel has its own 4 weights, and all sequences
                // share them.
                for (int k = 0; k < kConv; ++k)
                    acc += double(x[(static_cast<size_t>(s) * channels + c) * width + t + k]) * w[c * kConv + k];
                out[(static_cast<size_t>(s) * kTokens + t) * channels + c] = acc;
            }
    return out;
}

class SsmConvTest : public vxg_test::BackendTest {
protected:
    // The refusal table lives outside the fixture, so a refusal set in one test would otherwise
    // carry over into the next.
    void TearDown() override { vxg::platform::metal_standin_reset_refusals(); }

    // Builds x (optionally as a transposed view) and w, runs build(x, w), checks the values.
    void check(int channels, bool strided_x, ggml_tensor* (*build)(ggml_context*, ggml_tensor*, ggml_tensor*),
               ggml_op expected_op) {
        SCOPED_TRACE(testing::Message() << channels << " channels" << (strided_x ? ", strided input" : ""));
        auto ctx = vxg_test::make_graph_context();
        const int width = kConv - 1 + kTokens;
        // The strided case stores channels innermost, and the transpose below swaps the axes back.
        // x then has the same shape in both cases but is not contiguous in the strided one.
        ggml_tensor* x_store = strided_x ? ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, channels, width, kSeqs)
                                         : ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, width, channels, kSeqs);
        ggml_tensor* x = strided_x ? ggml_transpose(ctx.get(), x_store) : x_store;
        ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kConv, channels);
        ggml_tensor* y = build(ctx.get(), x, w);
        ASSERT_NE(y, nullptr);
        // The last node tells which path was taken: the plain form ends in SSM_CONV, the padded
        // one in the CONT that copies the cut view.
        EXPECT_EQ(y->op, expected_op);
        // The shape is asserted before any data moves, because the loop at the end indexes the
        // download by the reference's size.
        ASSERT_EQ(y->ne[0], channels);
        ASSERT_EQ(y->ne[1], kTokens);
        ASSERT_EQ(y->ne[2], kSeqs);
        ggml_cgraph* g = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(g, y);
        // Allocates the tensors of the context, so it has to follow the building of the nodes and
        // precede the uploads.
        vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx.get(), vxg::active_backend()));
        const auto xs = vxg_test::seeded_values(static_cast<size_t>(width) * channels * kSeqs, 31);
        std::vector<float> stored = xs;
        // For 72 channels, sequence 0, channel 2 and sample 1, the value xs[2 * 6 + 1] = xs[13]
        // goes to stored[1 * 72 + 2] = stored[74]. naive_conv can then read xs in the same order
        // for both layouts.
        if (strided_x)  // x_store[c, j, s] = x[j, c, s]
            for (int s = 0; s < kSeqs; ++s)
                for (int c = 0; c < channels; ++c)
                    for (int j = 0; j < width; ++j)
                        stored[(static_cast<size_t>(s) * width + j) * channels + c] = xs[(static_cast<size_t>(s) * channels + c) * width + j];
        // The upload goes to x_store, which owns the memory; in the strided case x is just a view
        // of it.
        vxg_test::upload_values(x_store, stored);
        const auto ws = vxg_test::seeded_values(static_cast<size_t>(kConv) * channels, 32);
        vxg_test::upload_values(w, ws);
        ASSERT_EQ(vxg::graph_compute_checked(vxg::active_backend(), g), GGML_STATUS_SUCCESS);
        const auto got = vxg_test::download_values(y);
        const auto ref = naive_conv(xs, ws, channels);
        // F32 sums of kConv = 4 products of values below 1: a few ulps.
        for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(got[i], ref[i], 1e-5) << i;
    }
};

TEST_F(SsmConvTest, PlainOperatorWhereTheBackendRunsIt) {
    check(256, false, vxg::ssm_conv_any, GGML_OP_SSM_CONV);
    check(200, false, vxg::ssm_conv_any, GGML_OP_SSM_CONV);  // both backends run 200 channels as they are
}

TEST_F(SsmConvTest, PaddedFormMatchesTheNaiveConvolution) {
    check(200, false, vxg::ssm_conv_padded, GGML_OP_CONT);
    // The transposed input sends ssm_conv_padded through its ggml_cont branch before padding.
    check(72, true, vxg::ssm_conv_padded, GGML_OP_CONT);
}

TEST_F(SsmConvTest, RefusedShapeIsPaddedTo128Channels) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the refusal table is the Metal stand-in's";
    vxg::platform::metal_standin_set_op_refused(GGML_OP_SSM_CONV, true);
    check(200, false, vxg::ssm_conv_any, GGML_OP_CONT);
    // The refusal is still in force here, which shows that the channel count is looked at before
    // the backend's answer.
    check(256, false, vxg::ssm_conv_any, GGML_OP_SSM_CONV);  // a multiple of 128 is never padded
}

TEST(SsmConvShapeTest, MismatchedOperandsGiveNull) {
    auto ctx = vxg_test::make_graph_context();
    ggml_context* c = ctx.get();
    ggml_tensor* x = ggml_new_tensor_3d(c, GGML_TYPE_F32, 6, 8, 1);
    ggml_tensor* w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 8);
    // 8 channels are no multiple of 128, so the backend is asked, but either answer yields a node.
    EXPECT_NE(vxg::ssm_conv_any(c, x, w), nullptr);
    EXPECT_EQ(vxg::ssm_conv_any(c, x, ggml_new_tensor_2d(c, GGML_TYPE_F32, 4, 7)), nullptr);
    // 8 weights need at least 7 samples per row, and x has 6.
    EXPECT_EQ(vxg::ssm_conv_any(c, x, ggml_new_tensor_2d(c, GGML_TYPE_F32, 8, 8)), nullptr);
    // A fourth dimension of 2 fails the ggml_is_3d check.
    EXPECT_EQ(vxg::ssm_conv_any(c, ggml_new_tensor_4d(c, GGML_TYPE_F32, 6, 8, 1, 2), w), nullptr);
    EXPECT_EQ(vxg::ssm_conv_any(c, x, ggml_new_tensor_2d(c, GGML_TYPE_F16, 4, 8)), nullptr);
    EXPECT_EQ(vxg::ssm_conv_padded(c, nullptr, w), nullptr);
    EXPECT_EQ(vxg::ssm_conv_any(nullptr, x, w), nullptr);
}

}  // namespace
