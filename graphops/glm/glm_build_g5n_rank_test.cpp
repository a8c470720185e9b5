// glm5next tensor parallelism on two fake GPUs, each case in a forked child (the devices
// stay registered for the process): rank-local graphs run segment by segment with host
// sums at their boundaries give the logits of the combined graph and of one rank.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/fake_gpu_device.h"
#include "testing/glm_gpu_child.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

constexpr size_t kFree = vxg_test::kGlmFakeGpuFree;

void* load(const std::string& path, int max_gpus, int tp, std::string* log) {
    return vxg_test::glm_gpu_load(path, max_gpus, tp, 0, log);
}

// The steps' logits, or the index of the first step that failed, negated minus one.
int run_steps(glm_model& m, std::vector<std::vector<float>>& out, bool expect_segmented) {
    // The order matters, as each step continues the slot left by the one before. These are the
    // token steps of glm_build_g5n_test.cpp, where {2}, the twelfth token, is the first sparse
    // decode.
    const std::vector<std::vector<int32_t>> steps = {{3, 17, 8, 41, 5, 22, 9, 30, 12}, {7}, {19}, {2}, {44, 6, 13}, {28}};
    out.clear();
    for (size_t i = 0; i < steps.size(); ++i) {
        const vxg_test::GlmGraphRun r = vxg_test::glm_run_graph(m, steps[i]);
        // A graph of the wrong kind counts as a failed step too. Step 0 gives -1 and step 5 gives
        // -6, so 0 stays free for success.
        if (!r.computed || r.graph->rank_local != expect_segmented) return -int(i) - 1;
        out.push_back(r.logits);
    }
    return 0;
}

bool close(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, double tol) {
    // Two empty runs do not count as agreement.
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const double e = vxg_test::relative_error(a[i], std::vector<double>(b[i].begin(), b[i].end()));
        // Written as a negated less-than so that a NaN error fails as well; e >= tol would let it
        // pass.
        if (!(e < tol)) {
            std::fprintf(stderr, "step %zu differs by %g\n", i, e);
            return false;
        }
    }
    return true;
}

// The child's exit code names the check that failed, and only 0 passes.
TEST(GlmG5nRanks, SegmentedEqualsCombinedEqualsOneRank) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm5next_gpu_kit(dir);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  vxg_test::register_fake_gpus(2, kFree);
                  std::string log;
                  void* one = load(path, 1, 0, &log);
                  if (one == nullptr) return 1;
                  std::vector<std::vector<float>> want, seg, comb;
                  // Subtracting the negative result keeps the codes apart: a failure in step 2
                  // returns -3 and exits with 13, clear of the single-digit codes.
                  if (int e = run_steps(*static_cast<glm_model*>(one), want, false)) return 10 - e;
                  VXGgml_GlmFree(one);

                  void* two = load(path, 2, 2, &log);
                  if (two == nullptr) return 2;
                  glm_model& m = *static_cast<glm_model*>(two);
                  // Checked before any step runs, so that a load which fell back to the combined
                  // graph shows up as such and not as a failed step.
                  if (m.n_rank != 2 || !m.tp_segmented) return 3;
                  if (int e = run_steps(m, seg, true)) return 20 - e;
                  // Every attention or KDA output and every routed-expert output ends a segment.
                  const graph_build_result& g = *m.graph_cache.front();
                  // The builder ends one segment per layer at the token mixer and one more per MoE
                  // layer: four layers, three of them MoE, give seven.
                  if (g.rank_graphs.size() != 1 || g.boundaries.size() != 4 + 3) return 4;
                  // The ranks' partial sums group the F32 terms differently from a single product,
                  // so the logits are compared within a tolerance, not bit for bit.
                  if (!close(seg, want, 5e-4)) return 5;

                  // The same loaded model now runs combined. The cached graphs were built
                  // rank-local and have to go, and the slot must be reset so that the steps start
                  // again from an empty history.
                  m.tp_segmented = false;
                  m.graph_cache.clear();
                  if (!reset_active_slot(m)) return 6;
                  if (int e = run_steps(m, comb, false)) return 40 - e;
                  if (!close(comb, want, 5e-4)) return 7;
                  VXGgml_GlmFree(two);
                  return 0;
              }),
              0);
}

// A device without the fused pre-mixing kernel gets the decomposed mixing, with the same
// logits, and tensor parallelism on it keeps the combined graph.
TEST(GlmG5nRanks, ADeviceWithoutFusedMixingDecomposesIt) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm5next_gpu_kit(dir);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  std::vector<vxg_test::FakeGpuDevice*> gpus = vxg_test::register_fake_gpus(2, kFree);
                  std::string log;
                  void* fused = load(path, 1, 0, &log);
                  // The reference logits must come from the fused operators, otherwise the
                  // comparisons below would set the decomposed form against itself.
                  if (fused == nullptr || !static_cast<glm_model*>(fused)->hc_native) return 1;
                  std::vector<std::vector<float>> want, got, tp;
                  if (int e = run_steps(*static_cast<glm_model*>(fused), want, false)) return 10 - e;
                  VXGgml_GlmFree(fused);
                  // Must come before the next load, whose hc_native and log line are checked
                  // straight afterwards. Both devices refuse, so the two-GPU load further down is
                  // affected as well.
                  for (vxg_test::FakeGpuDevice* g : gpus) g->refuse_op(GGML_OP_DSV4_HC_PRE);
                  void* plain = load(path, 1, 0, &log);
                  if (plain == nullptr) return 2;
                  // Only the pre operator is refused, yet hc_native switches build_hc_pre and
                  // build_hc_post together, so the post-mixing is decomposed too.
                  if (static_cast<glm_model*>(plain)->hc_native ||
                      log.find("[glm] hyper-connection ops: decomposed (backend has no fused kernel)\n") == std::string::npos) {
                      return 3;
                  }
                  if (int e = run_steps(*static_cast<glm_model*>(plain), got, false)) return 20 - e;
                  if (!close(got, want, 5e-4)) return 4;
                  VXGgml_GlmFree(plain);
                  void* two = load(path, 2, 2, &log);
                  // The load itself has to succeed; only the segmented mode is given up.
                  if (two == nullptr || static_cast<glm_model*>(two)->tp_segmented) return 5;
                  if (log.find("combined scheduler fallback (the backend lacks native hyper-connection kernels)") ==
                      std::string::npos) {
                      return 6;
                  }
                  // Passing false makes each step fail if its graph is rank-local, so this checks
                  // the fallback in the graphs and not just in the log.
                  if (int e = run_steps(*static_cast<glm_model*>(two), tp, false)) return 30 - e;
                  if (!close(tp, want, 5e-4)) return 7;
                  VXGgml_GlmFree(two);
                  return 0;
              }),
              0);
}

}  // namespace
}  // namespace vxg_glm
