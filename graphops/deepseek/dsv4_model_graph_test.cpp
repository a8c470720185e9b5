/*
 * Tests the model graph numerically on tiny generated models. The two logits suites upload a kit,
 * set the path switches, open a slot, run consecutive micro-batches, and compare the logits after
 * each one with a double-precision reference over the same tokens. The remaining tests take
 * smaller pieces: the node dump's line limit, the Engram block built alone with hand-written
 * inputs, and the rewrite of matrix products, which is checked on the node without computing
 * anything.
 */
#include "deepseek/dsv4_model_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_graph_diag.h"
#include "ggml-cpu.h"
#include "deepseek/dsv4_placement.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/dsv4_reference.h"
#include "testing/temp_dir.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;

using Step = Dsv4Step;

// A tie goes to the lowest index, for the graph's floats and the reference alike.
int argmax(const std::vector<float>& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }
int argmax(const Vec& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// One way of running the V4 model, with the micro-batches to feed it.
struct ModelCase {
    // Also becomes the gtest parameter name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    bool hc_native;
    bool flash;
    // Handed over at upload, unlike the two flags, which are set on the finished model. An empty
    // set names no layer.
    std::set<int> host_expert_layers;
    std::vector<Step> steps;
};

class Dsv4ModelGraph : public ::testing::TestWithParam<ModelCase> {
protected:
    void SetUp() override { dsv4_no_trim_headroom(); }
};

// Repeatable ids below vocab. Before the wrap, positions 0, 1 and 2 give 11, 48 and 85.
std::vector<int32_t> test_tokens(int64_t n, int vocab) {
    std::vector<int32_t> tokens(static_cast<size_t>(n));
    for (int64_t p = 0; p < n; ++p) tokens[size_t(p)] = int32_t((p * 37 + 11) % vocab);
    return tokens;
}

// The number of tokens seen after each step, which is the prefix length the reference is asked
// for. Steps {0, 6}, {6, 1}, {7, 3} give 6, 7 and 10.
std::vector<int64_t> step_ends(const std::vector<Step>& steps) {
    std::vector<int64_t> ends;
    for (const Step& s : steps) ends.push_back(s.p0 + s.nt);
    return ends;
}

// Checks each step's logits twice: the relative error bounds the whole vector, and the argmax
// catches a changed winner that a small error would hide. A size mismatch ends only this helper,
// not the calling test.
void expect_logits(const std::vector<std::vector<float>>& got, const std::vector<Vec>& want,
                   const std::vector<int64_t>& ends, double tolerance, const char* name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_LT(relative_error(got[i], want[i]), tolerance) << name << " after " << ends[i];
        EXPECT_EQ(argmax(got[i]), argmax(want[i])) << name << " after " << ends[i];
    }
}

// Ratios 0, 4 and 128 over more than 128 positions. top_k covers every compressed row, so
// the choice is never a tie; the attention test covers sparse choices.
TEST_P(Dsv4ModelGraph, V4LogitsMatchDoubleReference) {
    const ModelCase& k = GetParam();
    Dsv4KitConfig c = dsv4_tiny_config(false);
    // The longest case ends at 135 positions, which is 33 full groups of 4, so 40 leaves no
    // compressed row out.
    c.indexer_top_k = 40;
    const GgufKit kit = make_dsv4_kit(c);
    auto b = dsv4_uploaded_model(c, kit, 512, false, k.host_expert_layers);
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    // Both switches are set before the first step, so the whole sequence runs on one path.
    m.hc_native = k.hc_native;
    m.flash_attn = k.flash;
    ASSERT_TRUE(dsv4_open_test_slot(m));

    // The last step's end is the total token count, which holds only while the steps are
    // consecutive and start at 0.
    const std::vector<int32_t> tokens = test_tokens(k.steps.back().p0 + k.steps.back().nt, c.n_vocab);
    std::vector<std::vector<float>> got;
    ASSERT_TRUE(dsv4_run_steps(m, tokens, k.steps, got)) << k.name;
    const std::vector<int64_t> ends = step_ends(k.steps);
    // F16 caches and flash attention's F16 Q against the double reference, over the layers.
    expect_logits(got, dsv4_model_ref(kit, c, m, tokens, ends), ends, 2e-3, k.name);
}

// A prefill, a single token, then a small batch that continues from a filled cache.
const std::vector<Step> kShort = {{0, 6}, {6, 1}, {7, 3}};
// The second step spans positions 64 to 129 and so completes the first group of 128 at position
// 127, in the middle of a micro-batch. The steps after it run with that group already complete.
const std::vector<Step> kLong = {{0, 64}, {64, 66}, {130, 1}, {131, 3}, {134, 1}};

const ModelCase kModelCases[] = {
    {"native_hc", true, false, {}, kLong},
    {"decomposed_hc", false, false, {}, kShort},
    {"flash", true, true, {}, kShort},
    {"host_experts", true, false, {1, 2}, kShort},
};

INSTANTIATE_TEST_SUITE_P(Cases, Dsv4ModelGraph, ::testing::ValuesIn(kModelCases),
                         [](const ::testing::TestParamInfo<ModelCase>& i) { return std::string(i.param.name); });

struct Model41Case {
    const char* name;
    bool engram_on_device;
    bool flash;
    bool hc_native;
};

class Dsv41ModelGraph : public ::testing::TestWithParam<Model41Case> {
protected:
    void SetUp() override { dsv4_no_trim_headroom(); }
};

// Ratios 1 and 2 with a layer reading another's caches, Engram on layer 1 and the gate
// chaining between sites; top_k covers every compressed row.
TEST_P(Dsv41ModelGraph, LogitsMatchDoubleReference) {
    const Model41Case& k = GetParam();
    Dsv4KitConfig c = dsv4_tiny_config(true);
    // The run has 21 positions, so even ratio 1 yields at most 21 compressed rows, well under 64.
    c.indexer_top_k = 64;
    const GgufKit kit = make_dsv4_kit(c);
    auto b = dsv4_uploaded_model(c, kit, 256);
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    dsv41_apply_kit_topology(m, kit);
    m.engram_on_device = k.engram_on_device;
    // Declared at test scope so that whatever it takes from the model lives through every step.
    Dsv4HostTables host;
    if (!k.engram_on_device) host.take(m);
    m.flash_attn = k.flash;
    m.hc_native = k.hc_native;
    b->start_engram_pool(2);
    ASSERT_TRUE(dsv4_open_test_slot(m));

    // Alternates batches and single tokens. The steps end at 21, the length of the token list
    // below.
    const std::vector<Step> steps = {{0, 12}, {12, 1}, {13, 7}, {20, 1}};
    const std::vector<int32_t> tokens = test_tokens(21, c.n_vocab);
    std::vector<std::vector<float>> got;
    ASSERT_TRUE(dsv4_run_steps(m, tokens, steps, got)) << k.name;
    const std::vector<int64_t> ends = step_ends(steps);
    // As for V4, and the FP8 round trip of the keys (2^-4 a term) the reference repeats.
    expect_logits(got, dsv41_model_ref(kit, c, m, tokens, ends), ends, 2e-2, k.name);
}

const Model41Case kModel41Cases[] = {
    {"host_engram", false, false, true},
    {"device_engram", true, false, true},
    {"flash_decomposed_hc", false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Dsv41ModelGraph, ::testing::ValuesIn(kModel41Cases),
                         [](const ::testing::TestParamInfo<Model41Case>& i) { return std::string(i.param.name); });

// The dump's line limit holds per process: a second graph writes nothing more, and
// threads evaluating nodes at once still take distinct sequence numbers.
TEST(Dsv4NodeDump, LimitOfFiveWritesFiveLinesPerProcess) {
    TempDir dir;
    const std::string path = dir.file("node_dump.txt");
    dsv4_no_trim_headroom();
    setenv("VX_DSV4_NODE_DUMP", path.c_str(), 1);
    setenv("VX_DSV4_NODE_DUMP_LIMIT", "5", 1);
    // The two variables take effect through this call, so they must be set before it.
    vxg_dsv4::dsv4_reread_graph_cache_settings();
    Dsv4KitConfig c = dsv4_tiny_config(false);
    c.n_layer = 1;  // every node of a dumped graph runs on its own
    // Per-layer settings have to shrink with n_layer: one ratio, and a target layer that still
    // exists.
    c.compress_ratios = {0};
    c.dspark_target_layers = {0};
    const GgufKit kit = make_dsv4_kit(c);
    auto b = dsv4_uploaded_model(c, kit, 256);
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    ASSERT_TRUE(dsv4_open_test_slot(m));
    const std::vector<int32_t> tokens = {1, 2};
    // Two separate one-token graphs at positions 0 and 1, so the limit is tested across graphs. No
    // logits are requested, because only the evaluated nodes matter here.
    ASSERT_TRUE(vxg_dsv4::dsv4_forward_ubatch(m, tokens.data(), 1, 0, true, nullptr, false, nullptr, nullptr, 0));
    ASSERT_TRUE(vxg_dsv4::dsv4_forward_ubatch(m, tokens.data() + 1, 1, 1, true, nullptr, false, nullptr, nullptr, 0));

    // Room for one tensor header and its 16 bytes of data, which live in the context because
    // no_alloc is false.
    ggml_init_params p{ggml_tensor_overhead() + 64, nullptr, false};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    std::vector<std::thread> threads;
    // Four threads make 800 calls in total against a limit of 5, all on the same tensor.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([t] {
            for (int k = 0; k < 200; ++k) vxg_dsv4::dsv4_node_dump_cb(t, false, nullptr);
        });
    // The threads use t, so they must finish before the context that owns it is freed.
    for (std::thread& th : threads) th.join();
    ggml_free(ctx);

    unsetenv("VX_DSV4_NODE_DUMP");
    unsetenv("VX_DSV4_NODE_DUMP_LIMIT");
    vxg_dsv4::dsv4_reread_graph_cache_settings();  // closes the file
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    // Each line starts with a six-character sequence number. Requiring 0 to 4 in file order rules
    // out duplicates and gaps.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(std::stoi(lines[i].substr(0, 6)), int(i)) << lines[i];
}

}  // namespace
}  // namespace vxg_test

namespace vxg_test {
namespace {

// Image tokens see an Engram gate of 0: the Engram layer passes their streams unchanged,
// whichever table location, while text tokens change.
TEST(Dsv41EngramBlock, ImageTokensPassUnchanged) {
    for (bool on_device : {false, true}) {
        const Dsv4KitConfig c = dsv4_tiny_config(true);
        const GgufKit kit = make_dsv4_kit(c);
        auto b = dsv4_uploaded_model(c, kit, 256);
        ASSERT_TRUE(b);
        dsv4_model& m = b->model();
        dsv41_apply_kit_topology(m, kit);
        m.engram_on_device = on_device;
        // The block under test is the first Engram site, and its inputs must sit on that layer's
        // device.
        const int l = m.engram.layers[0].layer, d = m.layers[size_t(l)].device;
        constexpr int64_t nt = 3;
        const int64_t E = m.n_embd, C = m.n_hc;
        // Lookups per token: a max_ngram of 3 with 4 heads would give 8. The id input holds one
        // integer per lookup, the host input K floats per lookup.
        const int64_t lookups = int64_t(m.engram.max_ngram - 1) * m.engram.head_count, K = m.engram.key_length;

        Dsv4GraphRun run(m, nt);
        vxg_dsv4::graph_build_result& r = run.record();
        r.n_image_rows = 1;
        r.image_mask[size_t(d)] = run.input(GGML_TYPE_I32, nt, 1, d, "inp_image_types");
        r.engram_stream_rows = run.input(GGML_TYPE_I32, C, 1, d, "engram_stream_rows");
        // Exactly one of these two is set below, and the later write uses that to choose which
        // input to fill.
        ggml_tensor* ids = nullptr;
        ggml_tensor* lookup = nullptr;
        if (on_device)
            r.engram_ids = {ids = run.input(GGML_TYPE_I32, lookups * nt, 1, d, "engram_ids.0")};
        else
            r.engram_lookup = {lookup = run.input(GGML_TYPE_F32, lookups * K, nt, d, "engram_lookup.0")};
        ggml_tensor* x = ggml_new_tensor_3d(run.ctx(), GGML_TYPE_F32, E, C, nt);
        ggml_set_input(x);
        vxg_dsv4::graph_builder gb(m, run.ctx(), run.graph(), r, nt, 0);
        gb.pin(x, d);
        ggml_tensor* y = gb.build_engram(l, x);
        // Puts x in the graph before allocation, since its values can be written only once it has
        // a buffer.
        ggml_build_forward_expand(run.graph(), x);
        ASSERT_TRUE(run.alloc(y));
        const std::vector<float> xv = seeded_values(size_t(E * C * nt), 5, 1.0f);
        Dsv4GraphRun::set_f32(x, xv);
        // Token 1 is the image token, with a text token on each side, so a gate applied to the
        // wrong token shows up.
        Dsv4GraphRun::set_i32(r.image_mask[size_t(d)], {0, 1, 0});
        // One row index per stream. The literal has four entries, so it must be kept in step with
        // C, the tensor's length.
        Dsv4GraphRun::set_i32(r.engram_stream_rows, {0, 1, 2, 3});
        if (ids) {
            std::vector<int32_t> v(size_t(lookups * nt));
            for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i % 5);
            Dsv4GraphRun::set_i32(ids, v);
        } else {
            Dsv4GraphRun::set_f32(lookup, seeded_values(size_t(lookups * K * nt), 6, 1.0f));
        }
        ASSERT_TRUE(run.compute());
        const std::vector<float> yv = Dsv4GraphRun::read(y);
        // Takes the largest change over one token's E * C values. The image token must match
        // exactly, while text tokens must move by more than 1e-3, so a block that does nothing
        // fails too.
        for (int64_t t = 0; t < nt; ++t) {
            double diff = 0.0;
            for (int64_t i = t * E * C; i < (t + 1) * E * C; ++i) diff = std::max(diff, double(std::fabs(yv[size_t(i)] - xv[size_t(i)])));
            if (t == 1)
                EXPECT_EQ(diff, 0.0) << "device tables " << on_device;
            else
                EXPECT_GT(diff, 1e-3) << "device tables " << on_device << " token " << t;
        }
    }
}

}  // namespace
}  // namespace vxg_test

namespace vxg_test {
namespace {

// The V4.1 precision pass: a CPU device keeps an all-F32 product and asks for F32
// accumulation; anything else becomes the exact product, moved to the auxiliary CPU
// backend when its device cannot run it; an unassigned node stays unassigned.
TEST(Dsv41PrecisionPass, ProductsBecomeExactWhereTheDeviceNeedsIt) {
    struct Case {
        const char* name;
        ggml_type weight;
        bool pinned;
    };
    const Case cases[] = {
        {"f32_pinned", GGML_TYPE_F32, true},
        {"f16_pinned", GGML_TYPE_F16, true},
        {"f32_unassigned", GGML_TYPE_F32, false},
        {"f16_unassigned", GGML_TYPE_F16, false},
    };
    // Only backends are opened and no weights are uploaded, because the pass looks at a node's
    // types and placement, not its data.
    Dsv4RecordBuilder b(dsv4_tiny_config(true), 256);
    ASSERT_TRUE(b.open_backends({dsv4_test_device()}));
    dsv4_model& m = b.model();
    // The auxiliary backend sits right after the devices, at index n_dev.
    ggml_backend_t device = m.layer_backends[0], aux = m.layer_backends[size_t(m.n_dev)];
    const bool cpu_device = ggml_backend_is_cpu(device);
    for (const Case& k : cases) {
        // A fresh record per case, so no placement carries over from the case before.
        Dsv4GraphRun run(m, 1);
        ggml_tensor* w = ggml_new_tensor_2d(run.ctx(), k.weight, 32, 8);
        ggml_tensor* x = ggml_new_tensor_2d(run.ctx(), GGML_TYPE_F32, 32, 4);
        ggml_tensor* node = ggml_mul_mat(run.ctx(), w, x);
        ggml_backend_sched_t sched = run.record().sched;
        // Without this call the scheduler has no backend for the node, which is the unassigned
        // case.
        if (k.pinned) ggml_backend_sched_set_tensor_backend(sched, node, device);
        vxg_dsv4::graph_builder gb(m, run.ctx(), run.graph(), run.record(), 1, 0);
        // Rewrites the node in place, so the checks below read the same pointer.
        gb.precise_matmul(node);
        ggml_backend_t now = ggml_backend_sched_get_tensor_backend(sched, node);
        // All three conditions are needed. An unassigned F32 product is replaced even on a CPU
        // device, and on any other device all four cases are replaced.
        const bool kept = cpu_device && k.pinned && k.weight == GGML_TYPE_F32;
        if (kept) {
            EXPECT_EQ(node->op, GGML_OP_MUL_MAT) << k.name;
            EXPECT_EQ(ggml_prec_get_acc(node), GGML_PREC_F32) << k.name;
            EXPECT_EQ(now, device) << k.name;
            continue;
        }
        EXPECT_NE(node->op, GGML_OP_MUL_MAT) << k.name;
        // The support query sees the rewritten node, so the expected backend depends on whether
        // the device can run the new operator, not the original product.
        if (!k.pinned)
            EXPECT_EQ(now, nullptr) << k.name;
        else
            EXPECT_EQ(now, ggml_backend_supports_op(device, node) ? device : aux) << k.name;
    }
}

}  // namespace
}  // namespace vxg_test
