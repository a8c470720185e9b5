/*
 * Checks the qwen4exp feed-forward block when its experts run on the host instead of on the
 * device. One helper builds, allocates, loads and computes a graph for the block. It picks plain
 * graph execution or segment execution by whether the builder recorded any host segments. The
 * first test runs the same model and hidden values both ways and compares the results with each
 * other and with a reference. The second only builds, and expects the builder to refuse two setups
 * by exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/graph/compute.h"
#include "runtime/host_moe/host_moe_segment.h"
#include "runtime/memory/cache_pins.h"
#include "testing/q4e_model.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg::q4e;

// The feed-forward block over hidden [T][n x H]; host experts run as a segment between
// the graph's parts.
std::vector<float> run_ffn(vxg_test::Q4eModel& m, const std::vector<float>& hidden, int T, size_t* segments_out) {
    const auto& d = m.d;
    vxg::CachePinScope pins;
    vxg::ContextHandle ctx(ggml_init({ggml_graph_overhead() + 1024 * ggml_tensor_overhead(), nullptr, true}));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    // Each of the T columns is one token, holding its n streams of H values back to back.
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, int64_t(d.n) * d.H, T);
    ggml_set_input(x);
    Q4eBinder b;
    std::vector<vxg::HostMoeSegment> segments;
    ggml_tensor* out =
        q4e_nodes_ffn(ctx.get(), b, m.ffn, x, d.H, d.n, d.M, T, d.E, d.K, d.F, d.S, d.eps, graph, &segments, 3);
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    std::vector<int> ends;
    // The ends are worked out against the finished graph, so this has to follow the forward expand
    // and come before execution, which takes both lists.
    if (!segments.empty()) EXPECT_TRUE(vxg::host_moe_build_segment_ends(graph, segments, ends, "q4e test"));
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(vxg::active_backend()));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, graph));
    // The context was made without data memory, so weights can only be uploaded once the allocator
    // has placed the tensors. The same holds for the input set below.
    EXPECT_TRUE(b.flush());
    ggml_backend_tensor_set(x, hidden.data(), 0, ggml_nbytes(x));
    if (segments.empty())
        EXPECT_EQ(vxg::graph_compute_checked(vxg::active_backend(), graph), GGML_STATUS_SUCCESS);
    else
        EXPECT_TRUE(vxg::host_moe_execute_segments(graph, segments, ends, "q4e test", nullptr));
    std::vector<float> r(ggml_nelements(out));
    ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
    ggml_gallocr_free(ga);
    *segments_out = segments.size();
    return r;
}

class Q4eHostExperts : public vxg_test::BackendTest {};

// Seeds depend on T, so the one-token and five-token runs use different hidden values. Only
// host_experts changes between the two builds, so a gap between them comes from where the experts
// ran. The segment counts prove that the flag took effect: 0 for the device build, 1 for the host
// build.
TEST_F(Q4eHostExperts, HostExpertsEqualTheReferenceAndTheDeviceExperts) {
    vxg_test::Q4eModel m(25);
    for (int T : {1, 5}) {
        const auto h = vxg_test::q4e_hidden(700 + T, T, m.d);
        const auto ref = vxg_test::q4e_ref_ffn(m, h, T, m.d.K, m.d.eps);
        size_t segments = 0;
        m.ffn.host_experts = 0;
        const auto device = run_ffn(m, h, T, &segments);
        EXPECT_EQ(segments, 0u);
        m.ffn.host_experts = 1;
        const auto host = run_ffn(m, h, T, &segments);
        EXPECT_EQ(segments, 1u);
        for (int t = 0; t < T; ++t)
            for (size_t i = 0; i < ref[t].size(); ++i) {
                // run_ffn returns one flat array, token after token, while the reference has one
                // row per token. With rows of 8 values, token 2 and value 3 land at 2 * 8 + 3 =
                // 19.
                const size_t at = t * ref[t].size() + i;
                // The reference reads the stored weights, not the product's Q8_0 activations.
                ASSERT_NEAR(host[at], ref[t][i], 2e-3 * (1 + std::fabs(ref[t][i]))) << T << " " << at;
                // The same quantised products summed in another order.
                ASSERT_NEAR(host[at], device[at], 1e-4 * (1 + std::fabs(device[at]))) << T << " " << at;
            }
    }
}

TEST_F(Q4eHostExperts, HostExpertsRefuseBuildsThatCannotRunThem) {
    vxg_test::Q4eModel m(26);
    m.ffn.host_experts = 1;
    const auto& d = m.d;
    vxg::ContextHandle ctx(ggml_init({ggml_graph_overhead() + 1024 * ggml_tensor_overhead(), nullptr, true}));
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, int64_t(d.n) * d.H, 1);
    std::vector<vxg::HostMoeSegment> segments;
    std::vector<ggml_tensor*> partials;
    // Each case names the build setup and the full text that the exception must carry.
    struct Case {
        bool with_segments, tensor_parallel;
        const char* message;
    };
    for (const Case& c : {Case{false, false, "qwen4exp FFN: a layer whose experts run on the host (--n-cpu-moe) "
                                             "needs the token span"},
                          Case{true, true, "qwen4exp FFN: host-offloaded experts and tensor parallelism cannot be "
                                           "combined"}}) {
        Q4eBinder b;
        // Tensor parallelism is signalled through a global pointer rather than an argument, so
        // each case sets it before the build and clears it afterwards. Left set, it would point at
        // a dead local once the test ends and would affect later builds.
        g_q4e_tp_partials = c.tensor_parallel ? &partials : nullptr;
        try {
            q4e_nodes_ffn(ctx.get(), b, m.ffn, x, d.H, d.n, d.M, 1, d.E, d.K, d.F, d.S, d.eps, graph,
                          c.with_segments ? &segments : nullptr, 0);
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        g_q4e_tp_partials = nullptr;
    }
    // The second case passes the list, so this shows that a refused build leaves no half-recorded
    // segment behind.
    EXPECT_TRUE(segments.empty());
}

}  // namespace
