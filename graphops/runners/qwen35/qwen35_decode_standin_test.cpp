// The kept decode graphs of backend types 3 and 4 (the CPU standing in): per-head row
// writes, 256-row windows, and on type 4 explicit attention over a window whose stale
// rows hold NaN, all against the double model; replays within the window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "graphops.h"
#include "runners/qwen35/qwen35_decode_cache.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/gemma4_model.h"
#include "testing/qwen35_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Qwen35Geometry;
using vxg_test::Qwen35Model;
using vxg_test::Qwen35Reference;

// The call runs during static initialization, ahead of the test bodies, so the thread count is in
// place before a backend is created. The last argument 0 leaves a value already set in the
// environment untouched.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;
constexpr double kLogitTol = 2e-2, kStateTol = 2e-4;

// Each failed step has its own return code, 0 meaning success, so a failing test names the step:
// 90 backend, 10 decode, 11 logits, 12 graph builds, 13 to 15 the caches and states.
int decode_with_stale_nan(int type) {
    return vxg_test::run_in_child([&] {
        if (type == vxg::kBackendCuda) vxg::cpu_stands_in_for_cuda_for_tests(true);
        else vxg::cpu_stands_in_for_vulkan_for_tests(true);
        if (!vxg::ensure_backend(type)) return 90;
        Qwen35Model m(Qwen35Geometry{}, vxg_test::qwen35_default_layers(), 21);
        Qwen35Reference ref(m);
        const Qwen35Geometry& g = m.geometry();
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (int l = 0; l < m.n_layers(); ++l) {
            if (m.specs()[size_t(l)].kind != 0) continue;
            // NaN survives every later sum, so a single unwritten row leaking into attention turns
            // the logits into NaN.
            for (float* c : {m.k_cache(l), m.v_cache(l)})
                for (size_t i = 0; i < m.cache_floats(); ++i) c[i] = nan;
        }
        const uint64_t builds = vxg_q35::g_q35_decode_builds;
        for (int p = 0; p < 4; ++p) {
            std::vector<float> x(size_t(g.n_embd));
            for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::cos(0.21 * double(i) + p));
            const auto want = ref.step(p, x, 1);
            std::vector<float> h = x, logits;
            if (m.decode(p, h, logits, true, 1) != 1) return 10;
            // The comparison is negated because NaN < tolerance is false: written as >=, a NaN
            // result would pass.
            if (!(vxg_test::max_scaled_diff(logits, want.logits) < kLogitTol)) return 11;
        }
        // Four positions must share one build, which proves that the later steps replayed the kept
        // graph.
        if (vxg_q35::g_q35_decode_builds - builds != 1) return 12;
        // Rows 0 .. 3 of every cache (the caller's memory) and the states.
        const size_t hd = size_t(g.head_dim);
        for (int l = 0; l < m.n_layers(); ++l) {
            if (m.specs()[size_t(l)].kind == 0) {
                for (size_t h = 0; h < size_t(g.n_kv_heads); ++h)
                    for (size_t i = 0; i < 4 * hd; ++i) {
                        // Each head owns kv_rows consecutive rows, so with 256 rows of 8 floats
                        // head 1 would start at float 2048. Only the four decoded rows are
                        // compared, since the later ones still hold NaN.
                        const size_t at = h * size_t(g.kv_rows) * hd + i;
                        if (!(std::fabs(m.k_cache(l)[at] - ref.k_cache(l)[at]) < kStateTol)) return 13;
                        if (!(std::fabs(m.v_cache(l)[at] - ref.v_cache(l)[at]) < kStateTol)) return 14;
                    }
            } else if (!(vxg_test::max_abs_diff(m.ssm_state(l), ref.ssm_state(l), m.state_floats()) < kStateTol)) {
                return 15;
            }
        }
        return 0;
    });
}

TEST(Qwen35DecodeStandin, SwitchTypeWritesPerHeadRows) { EXPECT_EQ(decode_with_stale_nan(vxg::kBackendCuda), 0); }

TEST(Qwen35DecodeStandin, ExplicitAttentionIgnoresStaleRows) {
    EXPECT_EQ(decode_with_stale_nan(vxg::kBackendVulkan), 0);
}

}  // namespace
