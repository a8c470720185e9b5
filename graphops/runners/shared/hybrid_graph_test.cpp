// The hybrid runners' graph pieces: the delta-net L2 norm, top-k routing (normalised or
// raw, and safe when every selected probability underflows), and the guarded flash
// attention's fall-back warned once per tag.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/metal_backend.h"
#include "runners/shared/hybrid_graph.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/runtime_state.h"
#include "testing/capture_output.h"
#include "testing/cpu_graph.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

TEST(HybridGraph, L2NormOfRows) {
    vxg_test::CpuGraph g;
    ggml_tensor* x = g.input(GGML_TYPE_F32, 2, 2, 1, 1, {3, 4, -1e-3f, 2e-3f});
    const std::vector<float> out = g.run(vxg::build_gdn_l2_norm(g.ctx(), x, 0.0f));
    // A sum of two squares, a root and a division in F32: a few ulps of values below 1.
    EXPECT_NEAR(out[0], 0.6f, 1e-6f);
    EXPECT_NEAR(out[1], 0.8f, 1e-6f);
    // Tiny rows keep their direction when eps is 0.
    EXPECT_NEAR(out[2], -1.0 / std::sqrt(5.0), 1e-5);
    vxg_test::CpuGraph g2;  // one graph per run
    ggml_tensor* y = g2.input(GGML_TYPE_F32, 2, 1, 1, 1, {3, 4});
    const std::vector<float> damped = g2.run(vxg::build_gdn_l2_norm(g2.ctx(), y, 11.0f));
    EXPECT_NEAR(damped[0], 3.0 / 6.0, 1e-6);  // x / sqrt(25 + 11)
}

struct RoutingCase {
    const char* name;
    std::vector<float> logits;  // [4 experts, 1 token]
    bool normalize;
    std::vector<double> want;   // selected weights, in either order
};

TEST(HybridGraph, TopkRoutingWeights) {
    auto softmax = [](std::vector<double> v) {
        double m = -1e300, z = 0;
        for (double x : v) m = std::max(m, x);
        for (double& x : v) z += (x = std::exp(x - m));
        for (double& x : v) x /= z;
        return v;
    };
    const std::vector<double> p = softmax({0.5, 2.0, -1.0, 1.0});
    const RoutingCase cases[] = {
        {"raw probabilities", {0.5f, 2.0f, -1.0f, 1.0f}, false, {p[1], p[3]}},
        {"normalised", {0.5f, 2.0f, -1.0f, 1.0f}, true, {p[1] / (p[1] + p[3]), p[3] / (p[1] + p[3])}},
        // The second pick underflows to 0 and stays 0 after the division.
        {"underflow", {0.0f, -200.0f, -200.0f, -300.0f}, true, {1.0, 0.0}},
    };
    for (const RoutingCase& c : cases) {
        SCOPED_TRACE(c.name);
        vxg_test::CpuGraph g;
        ggml_tensor* logits = g.input(GGML_TYPE_F32, 4, 1, 1, 1, c.logits);
        vxg::TopkMoeRouting r = vxg::build_topk_moe_routing(g.ctx(), logits, 4, 2, 1, c.normalize);
        ASSERT_EQ(r.weights_3d->ne[0], 1);
        ASSERT_EQ(r.weights_3d->ne[1], 2);
        ASSERT_EQ(r.probs_3d->ne[1], 4);
        std::vector<float> w = g.run(r.weights);
        ASSERT_EQ(w.size(), 2u);
        if (w[0] < w[1]) std::swap(w[0], w[1]);
        // A soft-max over 4 logits and one division in F32: a few ulps of weights below 1.
        EXPECT_NEAR(w[0], c.want[0], 1e-6);
        EXPECT_NEAR(w[1], c.want[1], 1e-6);
    }
}

class HybridGraphBackend : public vxg_test::BackendTest {};

TEST_F(HybridGraphBackend, RefusedFlashAttentionWarnsOncePerTag) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the stand-in Metal backend refuses operators";
    vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    vxg::ContextHandle ctx = vxg_test::make_graph_context();
    auto node = [&](const char* tag) {
        ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 1, 2);
        ggml_tensor* k = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 4, 1);
        ggml_tensor* v = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 8, 4, 1);
        return vxg::flash_attn_ext_guarded(ctx.get(), tag, q, k, v, nullptr, 0.35f, 0.0f, 0.0f, nullptr,
                                           GGML_PREC_F32);
    };
    const int64_t before = vxg_flash_attn_fallback_count();
    std::vector<ggml_tensor*> out;
    const std::string err = vxg_test::capture_output(stderr, [&] {
        out.push_back(node("hybrid graph tag one"));
        out.push_back(node("hybrid graph tag one"));
        out.push_back(node("hybrid graph tag two"));
    });
    vxg::platform::metal_standin_reset_refusals();
    EXPECT_EQ(vxg_flash_attn_fallback_count() - before, 3);
    for (ggml_tensor* o : out) EXPECT_NE(o->op, GGML_OP_FLASH_ATTN_EXT);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("hybrid graph tag one"), 1) << err;
    EXPECT_EQ(count("hybrid graph tag two"), 1) << err;
}

}  // namespace
