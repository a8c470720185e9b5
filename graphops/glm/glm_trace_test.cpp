// Tensor tracing: which layers a VX_GLM_TRACE value selects, the summary lines, and a
// traced graph of a tiny checkpoint in a re-run of this binary with the variable set
// (it is read once per process).
#include "glm/glm_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "glm/glm_graph_cache.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_dsa_reference.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/glm_loaded.h"
#include "testing/glm_read_back.h"
#include "testing/rerun_self.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

// The rows pin down that "3" does not match inside 13 or 30, that "all" is case-sensitive, and
// that spaces are not trimmed: in "1, 12" the second item is " 12", so layer 12 stays off. "13,3"
// and "2,13,3" check that the search goes on after a rejected hit.
TEST(GlmTraceSetting, SelectsWholeCommaSeparatedItems) {
    struct Row {
        const char* setting;
        int layer;
        bool traced;
    };
    const Row rows[] = {{"3", 3, true},      {"3", 13, false},    {"3", 30, false},    {"1,12", 1, true},
                        {"1,12", 12, true},  {"1,12", 2, false},  {"1, 12", 1, true},  {"1, 12", 12, false},
                        {"all", 0, true},    {"all", 47, true},   {"All", 0, false},   {"", 0, false},
                        {"13,3", 3, true},   {"31,13", 3, false}, {"2,13,3", 13, true}};
    for (const Row& r : rows) {
        EXPECT_EQ(trace_selects(r.setting, r.layer), r.traced) << '"' << r.setting << "\" layer " << r.layer;
    }
}

TEST(GlmTraceSetting, NamesCarryPointLayerAndPart) {
    EXPECT_EQ(trace_name("attn_out", 12, 1), "attn_out-12.r1");
    // The 200-character point overruns the 128-byte buffer, so the name is cut to 127 characters
    // plus the terminator, losing its layer and part.
    EXPECT_EQ(trace_name(std::string(200, 'p').c_str(), 3, 0).size(), 127u);
}

// Compares the output byte for byte, covering floats, a NaN, integers whose sum exceeds 32 bits,
// and a view with gaps between its elements.
TEST(GlmTracePrint, OneSummaryLinePerTensorInOrder) {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_tensor* c = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 2);
    // Its two elements lie 8 bytes apart in c, at values 7 and 2147483647. A reader that ignored
    // the strides would take 7 and -3 instead.
    ggml_tensor* head = ggml_view_2d(ctx, c, 1, 2, c->nb[1], 0);  // the first of each row, as a top-k view
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    const float av[] = {1, -2, 3, -4, 5, -6.5f};
    const float bv[] = {1, NAN};
    const int32_t cv[] = {7, -3, 2147483647, 9};
    ggml_backend_tensor_set(a, av, 0, sizeof av);
    ggml_backend_tensor_set(b, bv, 0, sizeof bv);
    ggml_backend_tensor_set(c, cv, 0, sizeof cv);
    {
        graph_build_result r;
        r.traces = {{"attn_norm-1.r0", a}, {"moe_probs-1.r1", b}, {"topk-1.r0", c}, {"moe_sel-1.r0", head}};
        const std::string out = vxg_test::capture_output(stderr, [&] { print_traces(r); });
        // For a, the magnitudes add up to 1+2+3+4+5+6.5 = 21.5 and the signed values to -3.5. For
        // c, 7-3+2147483647+9 = 2147483660, and for the view 7+2147483647 = 2147483654. Names are
        // padded to 20 characters.
        EXPECT_EQ(out,
                  "[glm-trace] attn_norm-1.r0       ne=[2,3,1] asum=21.500000 sum=-3.500000\n"
                  "[glm-trace] moe_probs-1.r1       ne=[2,1,1] asum=nan sum=nan  <-- NaN\n"
                  "[glm-trace] topk-1.r0            ne=[2,2,1] i32 min=-3 max=2147483647 sum=2147483660\n"
                  "[glm-trace] moe_sel-1.r0         ne=[1,2,1] i32 min=7 max=2147483647 sum=2147483654\n");
    }
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Runs only inside the re-run below, with VX_GLM_TRACE=1.
TEST(GlmTraceRerun, TracesTheNamedLayerOfAGraph) {
    // In an ordinary run the variable need not be set to what this test expects, so it steps
    // aside.
    if (!vxg_test::is_rerun()) GTEST_SKIP() << "runs in its own process";
    // This call also fixes the cached value, so it has to come before the setenv that tries to
    // change it.
    ASSERT_EQ(trace_setting(), "1");
    setenv("VX_GLM_TRACE", "all", 1);
    EXPECT_EQ(trace_setting(), "1");  // kept from the first reading

    setenv("VX_CPU_MOE_THREADS", "2", 1);
    vxg_test::TempDir dir;
    vxg_test::GlmKitSpec kit_spec;
    kit_spec.complete = true;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(vxg_test::GlmKit(kit_spec).write(path));
    void* h = nullptr;
    vxg_test::capture_output(stderr, [&] {
        h = VXGgml_GlmLoadModel(path.c_str(), 0, 256, 0, 1, 0, vxg_test::glm_test_backend_name(), 0, 1, 0);
    });
    ASSERT_NE(h, nullptr);
    glm_model& m = *static_cast<glm_model*>(h);
    // The first run feeds four tokens so that the single-token run after it has earlier context.
    ASSERT_TRUE(vxg_test::glm_run_graph(m, {3, 17, 8, 41}).computed);
    const vxg_test::GlmGraphRun run = vxg_test::glm_run_graph(m, {5});  // past top_k: the top-k mask is built
    ASSERT_TRUE(run.computed);
    // The traced tensors are read from the second graph, which the run object still holds at this
    // point.
    const std::string out = vxg_test::capture_output(stderr, [&] { print_traces(*run.graph); });
    std::vector<std::string> names;
    for (const trace_entry& e : run.graph->traces) names.push_back(e.name);
    // The order is that in which the builder calls trace(), so moving a trace point changes this
    // list. Each name ends in layer 1, rank part 0; a tensor of another layer would show up as an
    // extra entry.
    const std::vector<std::string> want = {"attn_norm-1.r0", "qr-1.r0",        "topk-1.r0",       "attn_out-1.r0",
                                           "ffn_inp-1.r0",   "moe_sel-1.r0",   "moe_probs-1.r0",  "moe_w-1.r0",
                                           "moe_up-1.r0",    "moe_gate-1.r0",  "moe_down-1.r0",   "ffn_norm-1.r0",
                                           "moe_out-1.r0",   "l_out-1.r0"};
    EXPECT_EQ(names, want);
    size_t lines = 0;
    for (size_t at = out.find("[glm-trace] "); at != std::string::npos; at = out.find("[glm-trace] ", at + 1)) ++lines;
    EXPECT_EQ(lines, want.size());
    // For one token, the ranking keeps four positions and the expert selection two, hence
    // ne=[4,1,1] and ne=[2,1,1].
    EXPECT_NE(out.find("[glm-trace] topk-1.r0            ne=[4,1,1] i32 min="), std::string::npos) << out;
    EXPECT_NE(out.find("[glm-trace] moe_sel-1.r0         ne=[2,1,1] i32 min="), std::string::npos) << out;
    EXPECT_EQ(out.find("NaN"), std::string::npos) << out;
    VXGgml_GlmFree(h);
}

// Runs only inside the re-run below, with VX_GLM_TRACE=1,2: the selected experts are a
// view of each token's ranking, and their line must summarise them, not the ranking.
TEST(GlmTraceRerun, SelectedExpertsOfAPromptAreTheReferences) {
    if (!vxg_test::is_rerun()) GTEST_SKIP() << "runs in its own process";
    ASSERT_EQ(trace_setting(), "1,2");
    vxg_test::glm_graph_test_env();
    vxg_test::TempDir dir;
    vxg_test::GlmLoaded m(vxg_test::glm_dsa_graph_spec());
    const std::string k = m.kit.key("");
    // The reference further down is built from the same kit, so the graph and the reference see
    // the same two values.
    m.kit.gguf().set_bool(k + "expert_weights_norm", false);
    m.kit.gguf().set_f32(k + "expert_weights_scale", 1.0f);
    m.open(dir.file("m.gguf"));
    ASSERT_NE(m.handle, nullptr);
    const std::vector<int32_t> prompt = {3, 17, 8, 41, 5, 22, 9, 30, 12};
    const vxg_test::GlmGraphRun run = vxg_test::glm_run_graph(m.model(), prompt);
    ASSERT_TRUE(run.computed);
    vxg_test::GlmDsaRef ref(m.kit, {});
    ref.forward(prompt);
    // Selections must not hinge on rounding for the comparison to hold.
    EXPECT_GT(ref.min_margin(), 2e-5);
    const std::string out = vxg_test::capture_output(stderr, [&] { print_traces(*run.graph); });
    for (int il : {1, 2}) {
        // Start values that the first expert index replaces: lo lies above and hi below the valid
        // indices.
        int lo = 1 << 30, hi = -1;
        long long sum = 0;
        for (int64_t pos = 0; pos < int64_t(prompt.size()); ++pos) {
            const std::vector<int64_t> sel = ref.experts(il, pos);
            // Two experts for each of nine positions give 18 indices per layer behind min, max and
            // sum.
            ASSERT_EQ(sel.size(), 2u) << il << " " << pos;
            for (int64_t e : sel) {
                lo = std::min(lo, int(e));
                hi = std::max(hi, int(e));
                sum += e;
            }
        }
        char want[200];
        // Repeats the format of print_traces, so the whole line must agree. Summarising the full
        // ranking instead would change ne[0] from 2 and most likely the figures too.
        std::snprintf(want, sizeof want, "[glm-trace] %-20s ne=[2,%zu,1] i32 min=%d max=%d sum=%lld\n",
                      trace_name("moe_sel", il, 0).c_str(), prompt.size(), lo, hi, sum);
        EXPECT_NE(out.find(want), std::string::npos) << want << out;
    }
}

TEST(GlmTraceRerun, TracedSelectionsAreReadThroughTheirStrides) {
    if (vxg_test::is_rerun()) GTEST_SKIP() << "the parent side";
    std::string out;
    // The setting is cached for the life of a process, so each value under test needs a fresh one.
    const int rc = vxg_test::rerun_self("GlmTraceRerun.SelectedExpertsOfAPromptAreTheReferences",
                                        {{"VX_GLM_TRACE", "1,2"}}, &out);
    EXPECT_EQ(rc, 0) << out;
    // GoogleTest also exits with 0 when the filter matches nothing or the test is skipped; the
    // count of one passed test rules out both.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Parent of the single-layer test: it passes "1" in the environment, and the child then tries to
// change it to "all".
TEST(GlmTraceRerun, OnlyTheNamedLayerIsTracedAndTheValueIsReadOnce) {
    if (vxg_test::is_rerun()) GTEST_SKIP() << "the parent side";
    std::string out;
    const int rc = vxg_test::rerun_self("GlmTraceRerun.TracesTheNamedLayerOfAGraph", {{"VX_GLM_TRACE", "1"}}, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace vxg_glm
