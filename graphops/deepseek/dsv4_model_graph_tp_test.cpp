// The tensor-parallel expert node inside the model graph, over two fake CUDA ranks: the
// logits are the one-rank run's and the double reference's, with Engram tables on the
// devices or on the host and with the fused operators; a rank that cannot run its expert
// graph fails the micro-batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"
#include "deepseek/tp_executor.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_load_fixture.h"
#include "testing/dsv4_reference.h"
#include "testing/scoped_env.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;

const std::vector<Dsv4Step> kSteps = {{0, 12}, {12, 1}, {13, 7}, {20, 1}};

// The tiny V4.1 model; top_k covers every compressed row, so no choice is a tie.
Dsv4KitConfig tp_config() {
    Dsv4KitConfig c = dsv4_tiny_config(true);
    c.indexer_top_k = 64;
    return c;
}

int argmax(const std::vector<float>& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// The executor's nodes of the micro-batch's graph and the backends the scheduler gave them.
std::vector<ggml_backend_t> tp_node_backends(dsv4_model& m, const Dsv4Step& s) {
    vxg_dsv4::graph_build_result* r = dsv4_step_record(m, s);
    std::vector<ggml_backend_t> out;
    if (!r) return out;
    for (int i = 0; i < ggml_graph_n_nodes(r->graph); ++i) {
        ggml_tensor* t = ggml_graph_node(r->graph, i);
        if (std::string(ggml_get_name(t)).rfind("v41_moe_tensor_parallel.", 0) == 0)
            out.push_back(ggml_backend_sched_get_tensor_backend(r->sched, t));
    }
    return out;
}

TEST(Dsv4ModelGraphTp, TwoRanksGiveTheOneRankLogits) {
    expect_on_fake_cuda_pair([](Dsv4FakeCudaPair&) {
        struct Case {
            const char* name;
            int tp_ranks;
            int max_devices;
            const char* engram_device;  // VX_DSV41_ENGRAM_DEVICE
            bool fused = false;
        };
        const Case cases[] = {
            {"one_rank", 0, 1, nullptr},
            {"device_experts_two_devices", 0, 0, nullptr},
            {"tp", 2, 0, nullptr},
            {"tp_host_engram", 2, 0, "0"},
            {"tp_fused", 2, 0, nullptr, true},
        };
        const Dsv4KitConfig c = tp_config();
        const std::vector<int32_t> tokens = dsv4_test_tokens(kSteps.back().p0 + kSteps.back().nt, c.n_vocab);
        std::vector<int64_t> ends;
        for (const Dsv4Step& s : kSteps) ends.push_back(s.p0 + s.nt);
        std::vector<std::vector<float>> base;
        std::vector<Vec> want;
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            ScopedEnv engram{{"VX_DSV41_ENGRAM_DEVICE", k.engram_device}};
            vxg_dsv4::dsv4_load_options fused;
            fused.fused_ops = true;
            Dsv4Load l(c, "CUDA", k.tp_ranks, k.max_devices, k.fused ? &fused : nullptr);
            ASSERT_NE(l.model, nullptr) << l.err << l.last_error;
            dsv4_model& m = *l.model;
            ASSERT_EQ(m.fused_ops, k.fused);
            ASSERT_EQ(m.n_dev, k.max_devices == 1 ? 1 : 2);
            ASSERT_EQ(bool(m.tp), k.tp_ranks != 0);
            EXPECT_EQ(m.engram_on_device, k.engram_device == nullptr);
            std::vector<std::vector<float>> got;
            ASSERT_TRUE(dsv4_run_steps(m, tokens, kSteps, got));
            if (m.tp) {
                EXPECT_EQ(m.tp->error(), "");
                // One node per layer, on the auxiliary CPU backend.
                const std::vector<ggml_backend_t> nodes = tp_node_backends(m, kSteps.back());
                EXPECT_EQ(nodes.size(), size_t(m.n_layer));
                for (ggml_backend_t b : nodes) EXPECT_EQ(b, m.layer_backends[size_t(m.n_dev)]);
            }
            if (want.empty()) want = dsv41_model_ref(l.kit, c, m, tokens, ends);
            for (size_t s = 0; s < kSteps.size(); ++s) {
                // F16 caches and flash attention's F16 Q through every layer.
                EXPECT_LT(relative_error(got[s], want[s]), 2e-2) << "after " << ends[s];
                EXPECT_EQ(argmax(got[s]), int(std::max_element(want[s].begin(), want[s].end()) - want[s].begin()));
                if (base.empty()) continue;
                // Every path computes in F32: the strips change only the summation order, a few
                // ulps, but an ulp can flip an F16 rounding of a key or of Q in flash attention
                // downstream: 2^-11 of one term, ~6e-5 of a product. Against 2e-2 for the reference.
                EXPECT_LT(relative_error(got[s], std::vector<double>(base[s].begin(), base[s].end())), 1e-4)
                    << "after " << ends[s];
            }
            if (base.empty()) base = got;
        }
    });
}

// The executor's failure inside the node becomes the micro-batch's: false, the text on
// standard error, the slot failed and refusing further micro-batches.
TEST(Dsv4ModelGraphTp, RankFailureFailsTheMicroBatch) {
    expect_on_fake_cuda_pair([](Dsv4FakeCudaPair& gpus) {
        struct Case {
            const char* name;
            void (*fault)(FakeGpuDevice&);
            const char* text;
        };
        // The refusal lasts for the process: it comes last.
        const Case cases[] = {
            {"failed_compute", [](FakeGpuDevice& d) { d.fail_next_compute(); }, "V4.1 TP gate/up graph execution failed"},
            {"refused_op", [](FakeGpuDevice& d) { d.refuse_op(GGML_OP_MUL_MAT_ID); },
             "V4.1 TP rank cannot execute its local MoE graph"},
        };
        const Dsv4KitConfig c = tp_config();
        const std::vector<int32_t> tokens = dsv4_test_tokens(8, c.n_vocab);
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            Dsv4Load l(c, "CUDA", 2);
            ASSERT_NE(l.model, nullptr) << l.err << l.last_error;
            dsv4_model& m = *l.model;
            std::vector<std::vector<float>> got;
            ASSERT_TRUE(dsv4_run_steps(m, tokens, {{0, 4}}, got));
            // Rank 1's next compute is its expert graph of layer 0; a token count of
            // 2 has no cached rank graph yet.
            k.fault(gpus.b);
            std::vector<float> logits(size_t(m.n_vocab));
            bool ok = true;
            const std::string err = capture_output(stderr, [&] {
                ok = vxg_dsv4::dsv4_forward_ubatch(m, tokens.data() + 4, 2, 4, true, logits.data(), false, nullptr,
                                                   nullptr, 0);
            });
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find(std::string("[dsv41] tensor-parallel compute failed: ") + k.text + "\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(m.tp->error(), k.text);
            ASSERT_NE(m.active_slot, nullptr);
            EXPECT_TRUE(m.active_slot->failed);
            EXPECT_FALSE(vxg_dsv4::dsv4_forward_ubatch(m, tokens.data() + 6, 1, 6, true, logits.data(), false,
                                                       nullptr, nullptr, 0));
        }
    });
}

}  // namespace
}  // namespace vxg_test
