// The fast-convolution runner against the plain runner on a small VAE-like graph: eligible
// convolutions go through the vendor convolution stand-in (counted there), the others
// and everything between them through the backend.
#include "runtime/conv/fast_conv_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "platform/mps_graph_conv.h"
#include "runtime/core/backend.h"
#include "runtime/graph/graph_compute.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "testing/capture_output.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::run_in_child;

// Keeps the graph together with what owns its memory. ctx holds the tensor descriptions and buffer
// their data, so the raw pointers in inputs, convs and out are valid only while both live; buffer
// is declared last and therefore freed first.
struct VaeGraph {
    vxg::ContextHandle ctx;
    ggml_cgraph* graph = nullptr;
    std::vector<ggml_tensor*> inputs;
    std::vector<ggml_tensor*> convs;
    // How many of convs the service is expected to run on Metal; the output test compares it with
    // the service's run counter.
    int eligible = 0;
    ggml_tensor* out = nullptr;
    vxg::BufferHandle buffer;
};

// Two eligible convolutions (F32 and F16 kernels), then three the service does not take:
// unequal strides, dilation 2 and a transposed (non-contiguous) input.
void build_vae_graph(VaeGraph* g) {
    g->ctx = vxg_test::make_graph_context();
    ggml_context* ctx = g->ctx.get();
    // Records each leaf in creation order. allocate_and_fill derives the seeds from that order, so
    // moving a call changes the data of the tensors after it.
    auto input = [&](ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
        g->inputs.push_back(t);
        return t;
    };
    ggml_tensor* x = input(GGML_TYPE_F32, 9, 7, 3, 2);
    // Padding 1 with a 3x3 kernel keeps 9x7, so c1 is 9x7 with 4 channels and batch 2.
    ggml_tensor* c1 = ggml_conv_2d_direct(ctx, input(GGML_TYPE_F32, 3, 3, 3, 4), x, 1, 1, 1, 1, 1, 1);
    // The SiLU in between forces a backend stretch between the two service calls, which must see
    // the first result written back. Stride 2 gives (9+2-3)/2+1 = 5 by (7+2-3)/2+1 = 4.
    ggml_tensor* c2 = ggml_conv_2d_direct(ctx, input(GGML_TYPE_F16, 3, 3, 4, 4), ggml_silu(ctx, c1), 2, 2, 1, 1, 1, 1);
    // Only the height uses stride 2 and padding 1: the width stays 5, the height becomes
    // (4+2-2)/2+1 = 3.
    ggml_tensor* c3 = ggml_conv_2d_direct(ctx, input(GGML_TYPE_F32, 1, 2, 4, 3), c2, 1, 2, 0, 1, 1, 1);
    // Dilation 2 spreads the 3x3 kernel over 5x5, and padding 2 on each side keeps the extents at
    // 5x3.
    ggml_tensor* c4 = ggml_conv_2d_direct(ctx, input(GGML_TYPE_F32, 3, 3, 3, 3), c3, 1, 1, 2, 2, 2, 2);
    // The transpose is a view that swaps the first two extents without moving data, so this
    // convolution reads 3x5 with strides out of order and gives 2x4.
    ggml_tensor* c5 = ggml_conv_2d_direct(ctx, input(GGML_TYPE_F32, 2, 2, 3, 2), ggml_transpose(ctx, c4), 1, 1, 0, 0, 1, 1);
    g->convs = {c1, c2, c3, c4, c5};
    g->eligible = 2;
    // Ends the graph after the last convolution, so that a trailing backend stretch has to run as
    // well.
    g->out = ggml_scale(ctx, c5, 0.5f);
    g->graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g->graph, g->out);
}

// Needs the finished graph and an active backend: the allocation covers the tensors that exist in
// ctx at this moment. Returns false when no buffer could be made.
bool allocate_and_fill(VaeGraph* g) {
    g->buffer.reset(ggml_backend_alloc_ctx_tensors(g->ctx.get(), vxg::active_backend()));
    if (!g->buffer.get()) return false;
    uint32_t seed = 7;
    // The six leaves, x and five kernels, get seeds 7 to 12, so no two of them are filled from the
    // same seed.
    for (ggml_tensor* t : g->inputs) vxg_test::upload_values(t, vxg_test::seeded_values(ggml_nelements(t), seed++));
    return true;
}

// Every computed F32 node gets NaN, so that nothing of an earlier run survives.
void poison_nodes(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* t = ggml_graph_node(graph, i);
        // Views share the memory of their source and are skipped. The inputs are leaves of the
        // graph, not nodes, so their values survive and a second run computes from the same data.
        if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && !t->view_src)
            vxg_test::upload_values(t, std::vector<float>(ggml_nelements(t), NAN));
    }
}

// The enable decision is taken once per process: fresh children.
struct EnableCase {
    const char* name;
    int backend_type;
    const char* env;  // VX_VAE_MPS_CONV; null: unset
    bool enabled;
};

TEST(FastConvEnabled, Table) {
    const EnableCase cases[] = {
        {"metal", vxg::kBackendMetal, nullptr, true},
        {"metal 1", vxg::kBackendMetal, "1", true},
        {"metal 0", vxg::kBackendMetal, "0", false},
        {"metal 0x", vxg::kBackendMetal, "0x", false},
        {"cpu", vxg::kBackendCpu, nullptr, false},
    };
    for (const EnableCase& c : cases) {
        const int code = run_in_child([&] {
            if (c.env) setenv("VX_VAE_MPS_CONV", c.env, 1);
            else unsetenv("VX_VAE_MPS_CONV");
            // Asking without a backend gives false but must not fix the decision, otherwise the
            // Metal rows that expect true would fail at the next check.
            if (vxg::fast_conv_enabled(true)) return 1;  // no backend yet
            if (!vxg::ensure_backend(c.backend_type)) return 2;
            if (vxg::fast_conv_enabled(true) != c.enabled) return 3;
            // Later changes of the variable have no effect.
            setenv("VX_VAE_MPS_CONV", c.enabled ? "0" : "1", 1);
            // The variable now says the opposite, so an answer that follows it would give code 4.
            // The argument differs from the earlier calls to show that it plays no part.
            return vxg::fast_conv_enabled(false) == c.enabled ? 0 : 4;
        });
        EXPECT_EQ(code, 0) << c.name;
    }
}

// Runs in a child because the profile variable and the Metal backend would stay set for the tests
// that follow in this process.
TEST(FastConvProfile, SummaryCountsFallbacks) {
    const int code = run_in_child([] {
        setenv("VX_GGML_NODE_PROFILE", "1", 1);
        if (!vxg::ensure_backend(vxg::kBackendMetal)) return 1;
        VaeGraph g;
        build_vae_graph(&g);
        if (!allocate_and_fill(&g)) return 2;
        ggml_status status = GGML_STATUS_FAILED;
        const std::string out =
            vxg_test::capture_output(stdout, [&] { status = vxg::graph_compute_fast_conv(g.graph, "vae"); });
        if (status != GGML_STATUS_SUCCESS) return 3;
        const std::string head = "[fast-conv] vae: " + std::to_string(ggml_graph_n_nodes(g.graph)) +
                                 " nodes, 5 convolutions (3 fell back to ggml) | vendor conv ";
        // The times in the summary vary from run to run, so only the fixed head, the total field
        // and the closing newline are checked.
        if (out.rfind(head, 0) != 0 || out.find("| total ") == std::string::npos || out.back() != '\n') {
            // The parent sees only the exit code, so the text that failed to match is printed from
            // here.
            std::fprintf(stderr, "summary was [%s]\n", out.c_str());
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}

class FastConvRunner : public vxg_test::BackendTest {
protected:
    void SetUp() override {
        // Must come first, since allocate_and_fill places the tensors on the active backend.
        BackendTest::SetUp();
        build_vae_graph(&g_);
        ASSERT_TRUE(allocate_and_fill(&g_));
    }
    VaeGraph g_;
};

// Runs the same graph twice on the same inputs, first with the plain runner and then with the fast
// one, and compares each convolution as well as the final output.
TEST_F(FastConvRunner, GivesThePlainRunnersOutput) {
    ggml_backend_t backend = vxg::active_backend();
    ASSERT_EQ(vxg::graph_compute_profiled(backend, g_.graph, "plain"), GGML_STATUS_SUCCESS);
    // Both runs write into the same tensors, so the plain results are copied out before the second
    // run replaces them.
    std::vector<std::vector<float>> plain;
    for (ggml_tensor* c : g_.convs) plain.push_back(vxg_test::download_values(c));
    const std::vector<float> plain_out = vxg_test::download_values(g_.out);

    // Without this a stretch that the fast runner skipped would still hold the plain values and
    // pass. A NaN left behind fails every comparison in close.
    poison_nodes(g_.graph);
    // The counter covers the whole process, so only its increase over this run is meaningful.
    const int64_t runs = vxg::platform::mps_standin_counts().runs;
    ASSERT_EQ(vxg::graph_compute_fast_conv(g_.graph, "vae"), GGML_STATUS_SUCCESS);
    const bool metal = vxg_test::backend_type() == vxg::kBackendMetal;
    // On other backends nothing may reach the service; on Metal the two eligible convolutions do
    // and the three others do not.
    EXPECT_EQ(vxg::platform::mps_standin_counts().runs - runs, metal ? g_.eligible : 0);

    // The F16 convolution passes its input and result through F16 on the service (2^-11
    // each, of the terms' and of the result's size), carried through three F32 ones: 4e-3
    // is about 4x both, relative to values of at least 1.
    auto close = [](float got, float want) { return std::fabs(got - want) <= 4e-3f * std::max(1.0f, std::fabs(want)); };
    for (size_t c = 0; c < g_.convs.size(); ++c) {
        // Checking the intermediate results shows that the service's output was written back into
        // the graph, and names the first convolution that differs.
        const std::vector<float> got = vxg_test::download_values(g_.convs[c]);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(close(got[i], plain[c][i])) << "convolution " << c << " value " << i << ": " << got[i]
                                                    << " vs " << plain[c][i];
    }
    const std::vector<float> got_out = vxg_test::download_values(g_.out);
    for (size_t i = 0; i < got_out.size(); ++i) ASSERT_TRUE(close(got_out[i], plain_out[i])) << i;
}

TEST_F(FastConvRunner, GraphWithoutConvolutionsRunsWhole) {
    ggml_context* ctx = g_.ctx.get();
    ggml_tensor* a = g_.inputs[0];
    ggml_tensor* y = ggml_scale(ctx, ggml_silu(ctx, a), 3.0f);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    // The context already holds the fixture's allocated graph; this call gives memory only to
    // tensors still without it, so a keeps its uploaded values.
    vxg::BufferHandle buf(ggml_backend_alloc_ctx_tensors(ctx, vxg::active_backend()));
    // With no convolution to split at, the whole graph is one backend stretch. The null tag has to
    // be accepted too.
    ASSERT_EQ(vxg::graph_compute_fast_conv(graph, nullptr), GGML_STATUS_SUCCESS);
    const std::vector<float> in = vxg_test::download_values(a), got = vxg_test::download_values(y);
    for (size_t i = 0; i < got.size(); ++i) {
        // SiLU is v / (1 + e^-v), so an input of 1 should give 3 x 0.7311 = 2.193.
        const double v = in[i];
        ASSERT_NEAR(got[i], 3.0 * v / (1.0 + std::exp(-v)), 1e-5) << i;  // F32 SiLU and scale: ulps
    }
}

}  // namespace
