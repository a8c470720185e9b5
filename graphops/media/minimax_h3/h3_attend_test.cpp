// Attention of the MiniMax H3 graphs, flash and explicit, against soft-max in double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "graphops.h"
#include "media/minimax_h3/h3_call.h"
#include "platform/metal_backend.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/attention_reference.h"
#include "testing/graph_test_util.h"
#include "testing/h3_dit_model.h"
#include "testing/test_backend.h"

namespace {

constexpr int kDh = 8, kHeads = 4, kKvHeads = 2;

bool reaches(ggml_tensor* t, ggml_op op) {
    if (!t) return false;
    if (t->op == op) return true;
    for (ggml_tensor* s : t->src)
        if (reaches(s, op)) return true;
    return false;
}

// [Dh, heads, tokens] host values to the reference's [heads][tokens][Dh].
std::vector<float> heads_major(const std::vector<float>& x, int heads, int tokens) {
    std::vector<float> out(x.size());
    for (int t = 0; t < tokens; ++t)
        for (int h = 0; h < heads; ++h)
            for (int d = 0; d < kDh; ++d) out[size_t((h * tokens + t) * kDh + d)] = x[size_t((t * heads + h) * kDh + d)];
    return out;
}

class H3AttendTest : public vxg_test::BackendTest {
protected:
    void TearDown() override {
        unsetenv("VX_H3_NO_FLASH");
        if (vxg_test::backend_type() == vxg::kBackendMetal) vxg::platform::metal_standin_reset_refusals();
        BackendTest::TearDown();
    }

    // Whether h3_attend takes the flash path as things stand.
    static bool builds_flash(bool use_flash) {
        vxg::ContextHandle ctx = vxg_test::make_graph_context();
        ggml_tensor* q = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, kDh, kHeads, 300);
        ggml_tensor* kv = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, kDh, kKvHeads, 300);
        ggml_tensor* o =
            h3_attend(ctx.get(), vxg::active_backend(), q, kv, kv, kDh, kHeads, 300, 0.35f, use_flash);
        EXPECT_EQ(o->ne[0], kDh * kHeads);
        EXPECT_EQ(o->ne[1], 300);
        return reaches(o, GGML_OP_FLASH_ATTN_EXT);
    }

    // Attention over `tokens` keys against the reference; V far from order one so the
    // flash path's down-scale must be undone exactly.
    static double error_at(int tokens, bool use_flash) {
        const std::vector<float> q = vxg_test::seeded_values(size_t(kDh * kHeads * tokens), 1, -1.5f, 1.5f);
        const std::vector<float> k = vxg_test::seeded_values(size_t(kDh * kKvHeads * tokens), 2, -1.5f, 1.5f);
        const std::vector<float> v = vxg_test::seeded_values(size_t(kDh * kKvHeads * tokens), 3, -3000.0f, 3000.0f);
        const float scale = 1.0f / std::sqrt(float(kDh));
        vxg_h3::H3Call call("H3Test");
        EXPECT_TRUE(call.init());
        ggml_tensor* tq = call.input(q.data(), kDh, kHeads, tokens);
        ggml_tensor* tk = call.input(k.data(), kDh, kKvHeads, tokens);
        ggml_tensor* tv = call.input(v.data(), kDh, kKvHeads, tokens);
        std::vector<float> got(size_t(kDh * kHeads * tokens));
        call.output(h3_attend(call.ctx(), call.backend(), tq, tk, tv, kDh, kHeads, tokens, scale, use_flash),
                    got.data());
        EXPECT_EQ(call.run(4096), 1) << VXGgml_GetLastError();
        const vxg_test::AttnShape s{kDh, kDh, tokens, tokens, kHeads, kKvHeads, kKvHeads, 1, 1};
        const std::vector<double> want =
            vxg_test::reference_attention(s, heads_major(q, kHeads, tokens), heads_major(k, kKvHeads, tokens),
                                          heads_major(v, kKvHeads, tokens), nullptr, nullptr, scale);
        return vxg_test::relative_error(got, want);
    }
};

TEST_F(H3AttendTest, PathFollowsFlagEnvironmentAndBackend) {
    // Metal has no flash kernel for head 8: the stand-in takes it here so that the flag
    // and the environment decide, then refuses it below.
    if (vxg_test::backend_type() == vxg::kBackendMetal)
        vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, false);
    EXPECT_TRUE(builds_flash(true));
    EXPECT_FALSE(builds_flash(false));
    const struct { const char* value; bool flash; } env[] = {{"1", false}, {"10", false}, {"0", true}, {"", true},
                                                            {"yes", true}};
    for (const auto& e : env) {
        setenv("VX_H3_NO_FLASH", e.value, 1);
        EXPECT_EQ(builds_flash(true), e.flash) << "VX_H3_NO_FLASH=\"" << e.value << "\"";
    }
    unsetenv("VX_H3_NO_FLASH");
    if (vxg_test::backend_type() == vxg::kBackendMetal) {
        vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
        EXPECT_FALSE(builds_flash(true));
    }
}

TEST_F(H3AttendTest, MatchesSoftmaxAcrossValueScales) {
    for (int tokens : {257, 513, 1025}) {
        // K and V rounded to F16 (4.9e-4 relative each), weights of order 1 / keys: 4x.
        EXPECT_LT(error_at(tokens, true), 2e-3) << tokens << " keys, flash";
        // F32 soft-max and a length-N weighted sum: N * 6e-8 at 1025 keys, with margin.
        EXPECT_LT(error_at(tokens, false), 1e-4) << tokens << " keys, explicit";
    }
}

// The explicit path the refusal of the flash node leads to computes the same attention.
TEST_F(H3AttendTest, RefusedFlashFallsBackToExplicit) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) {
        setenv("VX_H3_NO_FLASH", "1", 1);
    } else {
        vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    }
    EXPECT_LT(error_at(513, true), 1e-4);  // the explicit path's F32 bound above
}

}  // namespace
