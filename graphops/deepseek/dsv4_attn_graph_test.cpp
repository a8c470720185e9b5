/*
 * Checks single attention layers of a tiny generated model against a double-precision reference,
 * and checks the ring slot arithmetic against fixed tables. A layer is fed in several steps, each
 * with a fresh graph, while the caches stay in the model's active slot between them. An error in
 * carrying state from one batch to the next therefore shows up as a wrong output. The slot must be
 * allocated and made active before the first step, since the attention builder throws without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_model_graph_inputs.h"
#include "deepseek/dsv4_placement.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_reference.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;
using vxg_dsv4::graph_builder;
using Vec = std::vector<double>;

// Covers positions p0 to p0 + nt - 1. Steps have to follow each other without gaps from position
// 0, because outputs are appended in step order and compared by position.
struct Step {
    int64_t p0, nt;
};

// Runs layer l's attention over the steps on x (n_embd values per position) and returns
// the outputs of every position in order.
std::vector<float> run_layer(dsv4_model& m, int l, const std::vector<Step>& steps, const std::vector<float>& xs) {
    std::vector<float> out;
    const int d = m.layers[size_t(l)].device;
    for (const Step& s : steps) {
        Dsv4GraphRun run(m, s.nt);
        vxg_dsv4::graph_build_result& r = run.record();
        vxg_dsv4::micro_batch_plans plans = vxg_dsv4::dsv4_micro_batch_plans(m, s.nt, s.p0);
        // The plans are stored in the result before the attention is built, because the builder
        // reads them there to decide which state rows to save.
        r.csa_plan = plans.csa;
        r.hca_plan = plans.hca;
        r.lid_plan = plans.lid;
        graph_builder gb(m, run.ctx(), run.graph(), r, s.nt, s.p0);
        gb.create_device_inputs(d);
        ggml_tensor* x = run.input(GGML_TYPE_F32, m.n_embd, s.nt, d, "x");
        ggml_tensor* y = m.is_v41 ? gb.build_attention_v41(l, x, r.positions[size_t(d)])
                                  : gb.build_attention(l, x, r.positions[size_t(d)]);
        if (!run.alloc(y)) throw std::runtime_error("allocation failed");
        // Inputs can only be written after allocation, which gives the tensors their memory, and
        // before compute reads them.
        vxg_dsv4::dsv4_write_ubatch_inputs(m, r, nullptr, nullptr, s.nt, s.p0);
        Dsv4GraphRun::set_f32(x, std::vector<float>(xs.begin() + s.p0 * m.n_embd,
                                                    xs.begin() + (s.p0 + s.nt) * m.n_embd));
        if (!run.compute()) throw std::runtime_error("compute failed");
        const std::vector<float> part = Dsv4GraphRun::read(y);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

struct AttnCase {
    const char* name;
    int layer;
    bool flash;
    std::vector<Step> steps;
    bool fused = false;
};

class Dsv4AttentionGraph : public ::testing::TestWithParam<AttnCase> {};

TEST_P(Dsv4AttentionGraph, V4LayerMatchesDoubleReference) {
    const AttnCase& k = GetParam();
    // The fused kinds are CPU callbacks writing the caches in place: on a GPU-type device
    // they would run on copies.
    if (k.fused && backend_type() != 2) GTEST_SKIP() << "fused operators run on the CPU backend only";
    const Dsv4KitConfig c = dsv4_tiny_config(false);
    const GgufKit kit = make_dsv4_kit(c);
    auto b = dsv4_uploaded_model(c, kit, 512, k.fused);
    ASSERT_TRUE(b);
    dsv4_model& m = b->model();
    if (k.fused) dsv4_fill_rope_tables(m);
    m.flash_attn = k.flash;
    m.ring_rows = vxg_dsv4_plan::ring_rows_for(64, m.sliding_window);
    ASSERT_EQ(VXGgml_Dsv4SlotAlloc(&m), 0);
    ASSERT_EQ(VXGgml_Dsv4SetActiveSlot(&m, 0), 0);

    // The end of the last step gives the total length, so the steps must be in ascending order.
    const int64_t n_pos = k.steps.back().p0 + k.steps.back().nt;
    const std::vector<float> xs = seeded_values(size_t(n_pos * m.n_embd), 11, 1.5f);
    const std::vector<float> got = run_layer(m, k.layer, k.steps, xs);
    Dsv4AttentionRef ref(kit, c, k.layer);
    const Vec want = ref.forward(xs, n_pos);
    // Positions whose top-k choice is a near tie may pick either row; the rest must agree.
    std::vector<float> got_sure;
    Vec want_sure;
    for (int64_t p = 0; p < n_pos; ++p) {
        if (ref.ambiguous(p)) continue;
        got_sure.insert(got_sure.end(), got.begin() + p * m.n_embd, got.begin() + (p + 1) * m.n_embd);
        want_sure.insert(want_sure.end(), want.begin() + p * m.n_embd, want.begin() + (p + 1) * m.n_embd);
    }
    // More than three quarters of the values must survive the filter. Otherwise a reference that
    // called nearly every position ambiguous would let the comparison pass on almost no data.
    EXPECT_GT(got_sure.size(), got.size() * 3 / 4) << k.name;
    // F16 cached keys and flash attention's F16 Q: 2^-11 a term, over one layer with margin.
    EXPECT_LT(relative_error(got_sure, want_sure), 2e-3) << k.name;
}

// The short list mixes batches and single tokens over 11 positions. The long one covers 135: its
// second step, 64 to 129, finishes the first block of 128 using 64 positions from the step before.
// Position 131 closes the block of four that began at 128, whose first three positions arrived in
// two earlier steps.
const std::vector<Step> kShort = {{0, 5}, {5, 1}, {6, 4}, {10, 1}};
const std::vector<Step> kLong = {{0, 64}, {64, 66}, {130, 1}, {131, 3}, {134, 1}};

const AttnCase kAttnCases[] = {
    {"window_sinks", 0, false, kShort},
    {"window_sinks_flash", 0, true, kShort},
    {"ratio4_indexer", 1, false, kLong},
    {"ratio4_indexer_flash", 1, true, kLong},
    {"ratio128", 2, false, kLong},
    {"window_sinks_fused", 0, false, kShort, true},
    {"ratio4_fused", 1, false, kLong, true},
    {"ratio128_fused", 2, false, kLong, true},
};

// The case name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Dsv4AttentionGraph, ::testing::ValuesIn(kAttnCases),
                         [](const ::testing::TestParamInfo<AttnCase>& i) { return std::string(i.param.name); });

TEST(Dsv41RawWindowIds, RingSlotsOfTheWindowAscending) {
    struct Row {
        int64_t pos, ring, window;
        std::vector<int32_t> want;
    };
    // The first row wraps around the ring end. The others cover a window inside the ring, one that
    // fills it, one that starts at position 0, and a window of one just after the wrap, where 8 %
    // 8 gives slot 0.
    const Row rows[] = {
        {10, 8, 4, {0, 1, 2, 7}},
        {5, 8, 4, {2, 3, 4, 5}},
        {7, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {3, 8, 4, {0, 1, 2, 3}},
        {8, 8, 1, {0}},
    };
    for (const Row& r : rows) {
        std::vector<int32_t> out;
        vxg_dsv4::dsv41_raw_window_ids(r.pos, r.ring, r.window, out);
        EXPECT_EQ(out, r.want) << r.pos << " " << r.ring << " " << r.window;
    }
    struct Refusal {
        int64_t pos, ring, window;
    };
    // Each entry breaks one condition only: a ring one past the int32_t maximum, an empty window,
    // a ring smaller than the window, and a position 2 that has just three of the four rows
    // needed.
    const Refusal refusals[] = {{10, int64_t(1) << 31, 4}, {10, 8, 0}, {10, 4, 8}, {2, 8, 4}};
    for (const Refusal& r : refusals) {
        std::vector<int32_t> out;
        try {
            vxg_dsv4::dsv41_raw_window_ids(r.pos, r.ring, r.window, out);
            ADD_FAILURE() << "accepted " << r.pos << " " << r.ring << " " << r.window;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "V4.1 raw gather requires a complete window within an I32-addressable ring");
        }
    }
}

}  // namespace
}  // namespace vxg_test
