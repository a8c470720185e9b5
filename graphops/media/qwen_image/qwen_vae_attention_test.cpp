// The VAE's blocked attention against a plain soft-max in double, its block rule and
// shape check, and its refusals.
#include "media/qwen_image/qwen_vae_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graphops/control.h"
#include "graphops/qwen_vae.h"
#include "platform/metal_backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/conv_reference.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"
#include "testing/vae_reference.h"

namespace {

// The rows cover the clip to N (255 stays 255), the last N with 256, the first below it (16385
// gives 255) and the quotient of 0 that is raised to 1 (5000000).
TEST(QwenVaeAttentionRules, BlockSize) {
    const struct {
        int64_t n, block;
    } rows[] = {{1, 1}, {255, 255}, {300, 256}, {16384, 256}, {16385, 255}, {4194304, 1}, {5000000, 1}};
    for (const auto& r : rows) EXPECT_EQ(vxg::vae_attention_block(r.n), r.block) << r.n;
}

// Single floats will do for the large shapes, as the pointers are only compared with null. 65536 *
// 65536 is 2^32, which would wrap to 0 in 32 bits and pass as small.
TEST(QwenVaeAttentionRules, ShapeCheck) {
    const float a = 0.0f;
    float b = 0.0f;
    EXPECT_TRUE(vxg::vae_attention_shape_ok(&a, &b, 1, 715827882));
    EXPECT_FALSE(vxg::vae_attention_shape_ok(&a, &b, 1, 715827883));
    EXPECT_TRUE(vxg::vae_attention_shape_ok(&a, &b, 2, 357913941));  // 715827882
    EXPECT_FALSE(vxg::vae_attention_shape_ok(&a, &b, 65536, 65536));
    EXPECT_FALSE(vxg::vae_attention_shape_ok(nullptr, &b, 1, 1));
    EXPECT_FALSE(vxg::vae_attention_shape_ok(&a, nullptr, 1, 1));
    EXPECT_FALSE(vxg::vae_attention_shape_ok(&a, &b, 0, 1));
    EXPECT_FALSE(vxg::vae_attention_shape_ok(&a, &b, 1, 0));
}

class QwenVaeAttention : public vxg_test::BackendTest {
protected:
    // A refused op would otherwise stay refused for the tests that follow.
    void TearDown() override {
        if (vxg_test::backend_type() == vxg::kBackendMetal) vxg::platform::metal_standin_reset_refusals();
        BackendTest::TearDown();
    }
};

TEST_F(QwenVaeAttention, MatchesPlainSoftmax) {
    const struct {
        int32_t c, n;
        // 16385 queries against as many keys would be slow in plain double; every 97th leaves 169
        // of them, plus the last block.
        int64_t query_step;  // reference only every step-th query, and the last block whole
    } cases[] = {{4, 1, 1}, {8, 300, 1}, {1, 16385, 97}};
    for (const auto& cs : cases) {
        const std::vector<float> qkv = vxg_test::seeded_values(size_t(3) * cs.c * cs.n, 40 + cs.n, -1.5f, 1.5f);
        // NaN marks any position that no block has written.
        std::vector<float> out(size_t(cs.c) * cs.n, NAN);
        ASSERT_EQ(VXGgml_QwenVaeAttention(qkv.data(), out.data(), cs.c, cs.n), 1) << VXGgml_GetLastError();
        EXPECT_STREQ(VXGgml_GetLastError(), "");
        std::vector<int64_t> queries;
        // Start of the shorter last block: for 300 it is 300 - 44 = 256, for 16385 with blocks of
        // 255 it is 16320, leaving 65 queries. When N is a multiple of the block this equals N and
        // adds no query.
        const int64_t last_block = cs.n - cs.n % vxg::vae_attention_block(cs.n);
        for (int64_t i = 0; i < cs.n; ++i)
            if (i % cs.query_step == 0 || i >= last_block) queries.push_back(i);
        const std::vector<double> want = vxg_test::reference_vae_attention(qkv, cs.c, cs.n, queries);
        std::vector<float> got;
        // out is laid out as [C][N]; the picks go channel by channel, in the order the reference
        // has to share.
        for (int64_t ch = 0; ch < cs.c; ++ch)
            for (int64_t i : queries) got.push_back(out[size_t(ch * cs.n + i)]);
        // F32 weights of up to 16385 keys averaging values below 1.5: absolute errors of a
        // few 6e-8 (sqrt(N) ulps of outputs far below one), wide margin.
        EXPECT_LE(vxg_test::max_rel_diff(got, want), 1e-4) << "C " << cs.c << " N " << cs.n;
    }
}

TEST_F(QwenVaeAttention, Refusals) {
    // Fits C 1 and N 4: 3 * 1 * 4 inputs and 4 outputs. The rows with a huge N claim far more than
    // that, so they must be refused before either buffer is touched.
    const std::vector<float> qkv(12, 0.5f);
    std::vector<float> out(4, NAN);
    const char* shape = "QwenVaeAttention: invalid shape or pointers";
    const struct {
        const float* qkv;
        float* out;
        int32_t c, n;
        const char* message;
    } rows[] = {{nullptr, out.data(), 1, 4, shape}, {qkv.data(), nullptr, 1, 4, shape},
                {qkv.data(), out.data(), 0, 4, shape}, {qkv.data(), out.data(), 1, -1, shape},
                {qkv.data(), out.data(), 1, 715827883, shape},
                // Blocks of one query: a graph of 12 x 715827882 nodes, past ggml's int.
                {qkv.data(), out.data(), 1, 715827882, "QwenVaeAttention: context allocation failed"}};
    for (const auto& r : rows) {
        EXPECT_EQ(VXGgml_QwenVaeAttention(r.qkv, r.out, r.c, r.n), 0) << r.n;
        EXPECT_STREQ(VXGgml_GetLastError(), r.message) << r.n;
    }
    if (vxg_test::backend_type() == vxg::kBackendMetal) {
        // The shape is valid here, so the call gets as far as the check of the graph's ops.
        vxg::platform::metal_standin_set_op_refused(GGML_OP_SOFT_MAX, true);
        EXPECT_EQ(VXGgml_QwenVaeAttention(qkv.data(), out.data(), 1, 4), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "QwenVaeAttention: operation unsupported by backend");
    }
    // All the calls share this buffer, so one pass shows that none of them wrote to it.
    for (float v : out) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
