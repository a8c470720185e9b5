// Where the model graph's tensors run over two fake GPU devices: each device's inputs on
// that device, the Engram inputs on their layer's device, the head's inputs and logits on
// the last device, and no tensor on a device that refuses its operator, so a refused
// pin falls back to the scheduler; the logits stay those of one device.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_model_graph.h"
#include "ggml-backend.h"
#include "ggml-impl.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_load_fixture.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;

const std::vector<Dsv4Step> kSteps = {{0, 10}, {10, 1}, {11, 2}};

// "base.d" -> d, else -1.
int device_suffix(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return -1;
    char* end = nullptr;
    const long d = std::strtol(name.c_str() + dot + 1, &end, 10);
    return *end == '\0' ? int(d) : -1;
}

// The backend index an input of the record must be on, or -1 for none in particular.
int input_home(const dsv4_model& m, const std::string& name) {
    const int head = m.n_dev - 1;
    if (name == "inp_out_ids") return head;
    int first_engram = -1;
    for (int l = 0; l < m.n_layer; ++l) {
        const int k = m.layers[size_t(l)].engram_index;
        if (k < 0) continue;
        if (first_engram < 0) first_engram = m.layers[size_t(l)].device;
        if (name == "engram_ids." + std::to_string(k) || name == "engram_lookup." + std::to_string(k))
            return m.layers[size_t(l)].device;
    }
    if (name == "engram_stream_rows") return first_engram;
    if (name.rfind("inp_", 0) == 0) return device_suffix(name);
    return -1;
}

// The checks of one step's record; also counts the tensors each device was given.
void expect_placement(const dsv4_model& m, vxg_dsv4::graph_build_result& r, std::vector<int>& per_device) {
    ggml_backend_sched_t sched = r.sched;
    auto index_of = [&](ggml_backend_t b) {
        for (int i = 0; i <= m.n_dev; ++i)
            if (m.layer_backends[size_t(i)] == b) return i;
        return -1;
    };
    int inputs = 0;
    for (int i = 0; i < r.graph->n_leafs; ++i) {
        ggml_tensor* t = r.graph->leafs[i];
        if (!(t->flags & GGML_TENSOR_FLAG_INPUT)) continue;
        const int home = input_home(m, ggml_get_name(t));
        if (home < 0) continue;
        ++inputs;
        EXPECT_EQ(index_of(ggml_backend_sched_get_tensor_backend(sched, t)), home) << ggml_get_name(t);
    }
    EXPECT_GT(inputs, 4);
    per_device.assign(size_t(m.n_dev + 1), 0);
    bool logits_seen = false;
    for (int i = 0; i < ggml_graph_n_nodes(r.graph); ++i) {
        ggml_tensor* t = ggml_graph_node(r.graph, i);
        ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched, t);
        const int d = index_of(b);
        ASSERT_GE(d, 0) << ggml_get_name(t);
        ++per_device[size_t(d)];
        EXPECT_TRUE(ggml_backend_supports_op(b, t))
            << ggml_get_name(t) << " (" << ggml_op_desc(t) << ") on " << ggml_backend_name(b);
        if (t == r.logits) {
            logits_seen = true;
            if (ggml_backend_supports_op(m.layer_backends[size_t(m.n_dev - 1)], t)) EXPECT_EQ(d, m.n_dev - 1);
        }
    }
    EXPECT_TRUE(logits_seen);
}

struct ModelRun {
    std::vector<std::vector<float>> logits;
    std::vector<int> per_device;  // tensors of the last step's graph per backend index
};

ModelRun run(const Dsv4KitConfig& c, int max_devices, int tp_ranks = 0) {
    ModelRun out;
    Dsv4Load l(c, "CUDA", tp_ranks, max_devices);
    EXPECT_NE(l.model, nullptr) << l.err << l.last_error;
    if (!l.model) return out;
    dsv4_model& m = *l.model;
    EXPECT_EQ(m.n_dev, max_devices == 1 ? 1 : 2);
    const std::vector<int32_t> tokens = dsv4_test_tokens(kSteps.back().p0 + kSteps.back().nt, c.n_vocab);
    EXPECT_TRUE(dsv4_run_steps(m, tokens, kSteps, out.logits));
    for (const Dsv4Step& s : kSteps) {
        vxg_dsv4::graph_build_result* r = dsv4_step_record(m, s);
        EXPECT_NE(r, nullptr);
        if (r) expect_placement(m, *r, out.per_device);
    }
    return out;
}

// Devices alone run the same operators over the same shapes: a few ulps at most. Expert
// strips reorder sums, and an ulp can flip an F16 rounding of a cached key (2^-11 of a term).
void expect_same_logits(const ModelRun& got, const ModelRun& want, const char* what, bool strips) {
    ASSERT_EQ(got.logits.size(), want.logits.size()) << what;
    for (size_t s = 0; s < want.logits.size(); ++s)
        EXPECT_LT(relative_error(got.logits[s], std::vector<double>(want.logits[s].begin(), want.logits[s].end())),
                  strips ? 1e-4 : 1e-5)
            << what << " step " << s;
}

struct PinCase {
    const char* name;
    bool v41;
    int tp_ranks;
    std::vector<ggml_op> refused;  // by device 1, each pinned there somewhere
};

class Dsv4ModelGraphPins : public ::testing::TestWithParam<PinCase> {};

TEST_P(Dsv4ModelGraphPins, TwoFakeGpusKeepTheRuleAndTheLogits) {
    const PinCase k = GetParam();
    expect_on_fake_cuda_pair([k](Dsv4FakeCudaPair& gpus) {
        Dsv4KitConfig c = dsv4_tiny_config(k.v41);
        if (!k.v41) c.indexer_top_k = 40;
        const ModelRun one = run(c, 1);
        const ModelRun two = run(c, 0, k.tp_ranks);
        expect_same_logits(two, one, "two devices", k.tp_ranks > 0);
        ASSERT_EQ(two.per_device.size(), 3u);
        EXPECT_GT(two.per_device[0], 0);
        EXPECT_GT(two.per_device[1], 0);

        // Device 1 (the head's) refusing operators: the pins it cannot run are left to
        // the scheduler, which places them where they run.
        if (k.refused.empty()) return;
        for (ggml_op op : k.refused) gpus.b.refuse_op(op);
        const ModelRun refused = run(c, 0, k.tp_ranks);
        expect_same_logits(refused, one, "refusing device", k.tp_ranks > 0);
        ASSERT_EQ(refused.per_device.size(), 3u);
        EXPECT_GT(refused.per_device[1], 0);
        EXPECT_LT(refused.per_device[1], two.per_device[1]);
    });
}

// A V4 prefill's non-final micro-batches run asynchronously over two devices, each
// recording one event per micro-batch on both; the final micro-batch's logits are those
// of synchronous steps.
TEST(Dsv4ModelGraphPinsAsync, NonFinalMicroBatchesRecordEventsOnBothDevices) {
    expect_on_fake_cuda_pair([](Dsv4FakeCudaPair& gpus) {
        Dsv4KitConfig c = dsv4_tiny_config(false);
        c.indexer_top_k = 40;
        const std::vector<Dsv4Step> steps = {{0, 4}, {4, 4}, {8, 4}, {12, 2}};
        const std::vector<int32_t> tokens = dsv4_test_tokens(14, c.n_vocab);
        std::vector<std::vector<float>> sync;
        {
            Dsv4Load l(c, "CUDA");
            ASSERT_NE(l.model, nullptr) << l.err << l.last_error;
            ASSERT_TRUE(dsv4_run_steps(*l.model, tokens, steps, sync));
        }
        Dsv4Load l(c, "CUDA");
        ASSERT_NE(l.model, nullptr) << l.err << l.last_error;
        dsv4_model& m = *l.model;
        ASSERT_EQ(m.n_dev, 2);
        const int64_t recorded_a = gpus.a.events_recorded(), recorded_b = gpus.b.events_recorded();
        std::vector<float> logits(size_t(m.n_vocab), 0.0f);
        for (size_t i = 0; i < steps.size(); ++i) {
            const bool final = i + 1 == steps.size();
            ASSERT_TRUE(vxg_dsv4::dsv4_forward_ubatch(m, tokens.data() + steps[i].p0, steps[i].nt, steps[i].p0, final,
                                                      logits.data(), false, nullptr, nullptr, 0));
        }
        EXPECT_EQ(gpus.a.events_recorded() - recorded_a, int64_t(steps.size() - 1));
        EXPECT_EQ(gpus.b.events_recorded() - recorded_b, int64_t(steps.size() - 1));
        // The same graphs over the same shapes, only overlapped: a few ulps at most.
        EXPECT_LT(relative_error(logits, std::vector<double>(sync.back().begin(), sync.back().end())), 1e-5);
    });
}

const PinCase kPinCases[] = {
    {"v4", false, 0, {GGML_OP_MUL_MAT, GGML_OP_MUL}},
    {"v41", true, 0, {GGML_OP_MUL_MAT, GGML_OP_MUL}},
    // The executor's rank graphs need the elementwise product, and the precision pass
    // has made every product a custom operator.
    {"v41_tensor_parallel_experts", true, 2, {}},
};

INSTANTIATE_TEST_SUITE_P(Models, Dsv4ModelGraphPins, ::testing::ValuesIn(kPinCases),
                         [](const ::testing::TestParamInfo<PinCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vxg_test
