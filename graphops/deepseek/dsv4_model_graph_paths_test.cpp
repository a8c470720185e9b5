// Every way of computing the same micro-batches gives the same logits: native and
// decomposed operators, fused and decomposed paths, gather modes, flash attention,
// Engram table locations, one or two devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_placement.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/dsv4_kit.h"
#include "testing/dsv4_record_builder.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

using vxg_dsv4::dsv4_model;

using Step = Dsv4Step;

struct PathCase {
    const char* name;
    bool fused = false;
    int devices = 1;
    std::function<void(dsv4_model&)> setup;
    const char* env = nullptr;  // set to "1" for the run
};

struct Run {
    std::vector<std::vector<float>> logits;
    bool ok = false;
};

Run run_model(bool v41, const PathCase& k, const std::vector<Step>& steps) {
    Run out;
    dsv4_no_trim_headroom();
    Dsv4KitConfig c = dsv4_tiny_config(v41);
    if (!v41) c.indexer_top_k = 40;  // up to 160 positions the fused path attends every row
    const GgufKit kit = make_dsv4_kit(c);
    std::vector<ggml_backend_dev_t> devices(size_t(k.devices), dsv4_test_device());
    auto b = dsv4_uploaded_model(c, kit, 256, k.fused, {}, devices);
    if (!b) return out;
    dsv4_model& m = b->model();
    Dsv4HostTables host;
    if (v41) {
        dsv41_apply_kit_topology(m, kit);
        b->start_engram_pool(2);
    }
    if (k.fused) dsv4_fill_rope_tables(m);
    if (k.setup) k.setup(m);
    if (v41 && !m.engram_on_device) host.take(m);
    if (!dsv4_open_test_slot(m)) return out;
    if (k.env) setenv(k.env, "1", 1);
    const int64_t n_pos = steps.back().p0 + steps.back().nt;
    std::vector<int32_t> tokens(static_cast<size_t>(n_pos));
    for (int64_t p = 0; p < n_pos; ++p) tokens[size_t(p)] = int32_t((p * 29 + 3) % c.n_vocab);
    out.ok = dsv4_run_steps(m, tokens, steps, out.logits);
    if (k.env) unsetenv(k.env);
    return out;
}

double relative(const std::vector<float>& a, const std::vector<float>& b) {
    return relative_error(a, std::vector<double>(b.begin(), b.end()));
}

void expect_same(bool v41, const std::vector<PathCase>& cases, const std::vector<Step>& steps, double tolerance) {
    const Run base = run_model(v41, cases.front(), steps);
    ASSERT_TRUE(base.ok);
    for (size_t i = 1; i < cases.size(); ++i) {
        // The fused kinds are CPU callbacks writing the caches in place.
        if (cases[i].fused && backend_type() != 2) continue;
        const Run r = run_model(v41, cases[i], steps);
        ASSERT_TRUE(r.ok) << cases[i].name;
        for (size_t s = 0; s < steps.size(); ++s) {
            EXPECT_LT(relative(r.logits[s], base.logits[s]), tolerance) << cases[i].name << " step " << s;
            EXPECT_EQ(std::max_element(r.logits[s].begin(), r.logits[s].end()) - r.logits[s].begin(),
                      std::max_element(base.logits[s].begin(), base.logits[s].end()) - base.logits[s].begin())
                << cases[i].name << " step " << s;
        }
    }
}

TEST(Dsv4ModelGraphPaths, V4PathsAgree) {
    const std::vector<PathCase> cases = {
        {"decomposed"},
        {"fused", true},
        {"fused_decomposed_hc", true, 1, [](dsv4_model& m) { m.hc_native = false; }},
        {"flash", false, 1, [](dsv4_model& m) { m.flash_attn = true; }},
        {"two_devices", false, 2},
    };
    // The paths round differently: F16 masks and keys, flash attention's F16 Q, fused kinds
    // gathering into F16; each ~2^-11 a term through the layers.
    expect_same(false, cases, {{0, 10}, {10, 1}, {11, 2}}, 2e-3);
}

// Single-token steps from position 9 on run in gather mode (top_k 4 < (p0 + 1) / 2).
TEST(Dsv4ModelGraphPaths, V41PathsAgree) {
    const std::vector<PathCase> cases = {
        {"gather"},
        {"masked", false, 1, [](dsv4_model& m) { m.gather = false; }},
        {"compact_raw_gather", false, 1, [](dsv4_model& m) { m.compact_raw_gather = true; }},
        {"sparse_flash", false, 1, [](dsv4_model& m) { m.flash_attn = true; }, "VX_DSV41_SPARSE_FA"},
        {"device_engram", false, 1, [](dsv4_model& m) { m.engram_on_device = true; }},
        {"decomposed_hc", false, 1, [](dsv4_model& m) { m.hc_native = false; }},
        {"two_devices", false, 2},
    };
    // As for V4, and the keys pass an FP8 round trip (2^-4 a term) that an ulp may flip.
    expect_same(true, cases, {{0, 10}, {10, 1}, {11, 2}, {13, 1}}, 2e-2);
}

}  // namespace
}  // namespace vxg_test
