// The forward export on fake GPUs, each case in a forked child: two ranks, a layer split
// over two devices and routed experts kept on the host give the logits of one device; on
// glm5next the two ranks run rank-local graphs segment by segment, and whichever path
// sums their boundaries gives the logits of the combined graph and of one device. A failed
// compute can be retried on glm-dsa; on glm5next it asks for a reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "glm/glm_model.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/fake_gpu_device.h"
#include "testing/glm_forward_calls.h"
#include "testing/glm_gpu_child.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

TEST(GlmForwardGpus, RanksSplitsAndHostExpertsGiveTheLogitsOfOneDevice) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm_dsa_gpu_kit(dir);
    struct Row {
        const char* name;
        int n_gpus, max_gpus, tp, n_cpu_moe;
    };
    const Row rows[] = {{"tp 2 on 2 GPUs", 2, 0, 2, 0},
                        {"layer split over 2 GPUs", 2, 0, 0, 0},
                        {"host experts of 2 layers", 1, 1, 0, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      vxg_test::glm_gpu_child_env();
                      vxg_test::register_fake_gpus(r.n_gpus, vxg_test::kGlmFakeGpuFree);
                      void* one = vxg_test::glm_gpu_load(path, 1, 0);
                      if (one == nullptr) return 1;
                      const auto want = vxg_test::glm_forward_calls(one, vxg_test::glm_dsa_steps());
                      VXGgml_GlmFree(one);
                      void* h = vxg_test::glm_gpu_load(path, r.max_gpus, r.tp, r.n_cpu_moe);
                      if (h == nullptr) return 2;
                      const glm_model& m = *static_cast<const glm_model*>(h);
                      if (m.n_gpu != r.n_gpus || m.n_rank != std::max(r.tp, 1)) return 3;
                      int host_layers = 0;
                      for (const glm_layer& l : m.layers) host_layers += l.host_moe ? 1 : 0;
                      if (host_layers != r.n_cpu_moe) return 4;
                      const bool ok = vxg_test::glm_logits_close(vxg_test::glm_forward_calls(h, vxg_test::glm_dsa_steps()),
                                                                 want, 5e-4);
                      VXGgml_GlmFree(h);
                      return ok ? 0 : 5;
                  }),
                  0);
    }
}

// Dense calls up to top_k + kpool - 1 cached tokens, then sparse ones; the prompt's rows
// 2 and 3 take vision rows.
const std::vector<std::vector<int32_t>> kG5nCalls = {{3, 17, 8, 41, 5, 22, 9, 30, 12}, {7}, {19}, {2}, {44, 6, 13}, {28}};
constexpr int kG5nBoundaries = 4 + 3;  // the attention or KDA outputs and the routed-expert outputs

// The last logits of the first count calls of kG5nCalls on a fresh slot.
std::vector<std::vector<float>> g5n_calls(void* h, size_t count = kG5nCalls.size()) {
    std::vector<float> rows(size_t(2 * VXGgml_GlmHiddenSize(h)));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.05f * float(int(i % 13) - 6);
    EXPECT_EQ(VXGgml_GlmQueueVisionRows(h, rows.data(), 2, 2), 1);
    return vxg_test::glm_forward_calls(h, {kG5nCalls.begin(), kG5nCalls.begin() + std::ptrdiff_t(count)});
}

struct G5nPath {
    bool comm, fail_first;
    const char* executor;  // the load's reduction path
    const char* via;       // the first reduction's
    int64_t allreduces;    // calls of the collective over all the forward calls
};

// Loads the kit on two ranks with the collective p offers, runs the calls segmented and
// checks the path taken; with combined_too the same ranks then run one scheduler graph.
// 0, or the number of the check that failed.
int run_g5n_path(const std::string& path, vxg_test::FakeGpuDevice& gpu, const G5nPath& p,
                 const std::vector<std::vector<float>>& want, bool combined_too) {
    gpu.offer_comm(p.comm);
    if (p.fail_first) gpu.fail_next_allreduce();
    const int64_t calls0 = gpu.allreduces(), frees0 = gpu.comm_frees();
    std::string log;
    void* h = vxg_test::glm_gpu_load(path, 0, 2, 0, &log);
    if (h == nullptr) return 1;
    glm_model& m = *static_cast<glm_model*>(h);
    if (m.n_rank != 2 || !m.tp_segmented) return 2;
    if (log.find(std::string("[glm] TP executor: segmented rank-local graphs, concurrent submission, AllReduce=") +
                 p.executor + "\n") == std::string::npos) {
        return 3;
    }
    std::vector<std::vector<float>> seg;
    const std::string out = vxg_test::capture_output(stderr, [&] { seg = g5n_calls(h); });
    if (out != std::string("[glm] segmented TP reductions active via ") + p.via + "\n") return 4;
    const graph_build_result& g = *m.graph_cache.front();
    if (!g.rank_local || g.rank_graphs.size() != 1 || int(g.boundaries.size()) != kG5nBoundaries) return 5;
    if (gpu.allreduces() - calls0 != p.allreduces) return 6;
    // Dropped after its failure, kept while it works.
    if ((m.tp_comm != nullptr) != (p.comm && !p.fail_first)) return 7;
    if (gpu.comm_frees() - frees0 != (p.fail_first ? 1 : 0)) return 8;
    if (!vxg_test::glm_logits_close(seg, want, 5e-4)) return 9;
    if (combined_too) {
        if (VXGgml_GlmReset(h) != 1) return 10;
        m.tp_segmented = false;
        m.graph_cache.clear();
        const auto comb = g5n_calls(h);
        if (m.graph_cache.front()->rank_local) return 11;
        if (!vxg_test::glm_logits_close(comb, want, 5e-4)) return 12;
    }
    VXGgml_GlmFree(h);
    gpu.offer_comm(false);
    return 0;
}

TEST(GlmForwardGpus, Glm5nextSegmentedRanksEqualTheCombinedGraphAndOneDevice) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm5next_gpu_kit(dir);
    const int64_t reductions = int64_t(kG5nCalls.size()) * kG5nBoundaries;
    const char* verified = "backend collective (verified on first use)";
    const G5nPath paths[] = {
        {false, false, "host staging fallback", "host staging", 0},
        {true, false, verified, "backend device collective", reductions},
        {true, true, verified, "host staging", 1},  // fails on its first reduction
    };
    // One child for every path: the file's one-device logits are computed once.
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  std::vector<vxg_test::FakeGpuDevice*> gpus = vxg_test::register_fake_gpus(2, vxg_test::kGlmFakeGpuFree);
                  void* one = vxg_test::glm_gpu_load(path, 1, 0);
                  if (one == nullptr) return 1;
                  const auto want = g5n_calls(one);
                  VXGgml_GlmFree(one);
                  for (size_t i = 0; i < std::size(paths); ++i) {
                      if (int e = run_g5n_path(path, *gpus[0], paths[i], want, i == 0)) return int(20 * (i + 1)) + e;
                  }
                  return 0;
              }),
              0)
        << "20 x (path + 1) + the failed check";
}

// Both ranks' KDA states go into a snapshot: restored on two segmented ranks, the calls
// after the capture give their logits again, bit for bit.
TEST(GlmForwardGpus, Glm5nextSnapshotOnTwoRanksRestoresEveryRank) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm5next_gpu_kit(dir);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  vxg_test::register_fake_gpus(2, vxg_test::kGlmFakeGpuFree);
                  void* h = vxg_test::glm_gpu_load(path, 0, 2);
                  if (h == nullptr || !static_cast<glm_model*>(h)->tp_segmented) return 1;
                  vxg_test::capture_output(stderr, [&] { g5n_calls(h, 4); });
                  const int at = VXGgml_GlmNPast(h);
                  if (VXGgml_GlmKdaStateCapture(h) != 1) return 2;
                  const std::vector<std::vector<int32_t>> tail(kG5nCalls.begin() + 4, kG5nCalls.end());
                  const auto first = vxg_test::glm_forward_calls(h, tail);
                  if (VXGgml_GlmKdaStateRestore(h) != at || VXGgml_GlmNPast(h) != at) return 3;
                  if (vxg_test::glm_forward_calls(h, tail) != first) return 4;
                  VXGgml_GlmFree(h);
                  return 0;
              }),
              0);
}

// A failed compute leaves glm-dsa cache rows past n_past only, which a retry writes again:
// the slot stays usable and the retry gives the one-device logits. On glm5next the graph
// may already have run KDA layers, whose state now holds a ubatch that did not happen: the
// slot refuses work until a reset, after which the calls give the one-device logits again.
TEST(GlmForwardGpus, AFailedComputeIsRetriedOnGlmDsaAndAsksForAResetOnGlm5next) {
    vxg_test::TempDir dir;
    const std::string dsa = vxg_test::glm_dsa_gpu_kit(dir), g5n = vxg_test::glm5next_gpu_kit(dir);
    struct Row {
        const char* name;
        bool glm5next;
        int tp;
        int gpu;        // the device whose compute fails
        int64_t after;  // its successful computes in the failing call first
    };
    // Rank 0 runs the first MLA and the first KDA segment first; a layer split runs the
    // first two layers on GPU 0.
    const Row rows[] = {{"glm-dsa layer split", false, 0, 1, 0},
                        {"glm5next segmented ranks", true, 2, 0, 2},
                        {"glm5next layer split", true, 0, 1, 0}};
    constexpr size_t kFailing = 3;  // the call that fails
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Calls [from, to) of the row's list; the glm5next prompt takes its vision rows.
        auto calls = [&](void* h, size_t from, size_t to) {
            if (r.glm5next && from == 0) return g5n_calls(h, to);
            const auto& all = r.glm5next ? kG5nCalls : vxg_test::glm_dsa_steps();
            return vxg_test::glm_forward_calls(h, {all.begin() + std::ptrdiff_t(from), all.begin() + std::ptrdiff_t(to)});
        };
        const size_t n_calls = r.glm5next ? kG5nCalls.size() : vxg_test::glm_dsa_steps().size();
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      vxg_test::glm_gpu_child_env();
                      std::vector<vxg_test::FakeGpuDevice*> gpus = vxg_test::register_fake_gpus(2, vxg_test::kGlmFakeGpuFree);
                      const std::string& path = r.glm5next ? g5n : dsa;
                      void* one = vxg_test::glm_gpu_load(path, 1, 0);
                      if (one == nullptr) return 1;
                      const auto want = calls(one, 0, n_calls);
                      VXGgml_GlmFree(one);
                      void* h = vxg_test::glm_gpu_load(path, 0, r.tp);
                      if (h == nullptr) return 2;
                      const glm_model& m = *static_cast<const glm_model*>(h);
                      if (m.n_gpu != 2 || m.tp_segmented != (r.tp == 2)) return 3;
                      std::vector<std::vector<float>> got = calls(h, 0, kFailing);
                      const std::vector<int32_t>& next = (r.glm5next ? kG5nCalls : vxg_test::glm_dsa_steps())[kFailing];
                      const int n_past = VXGgml_GlmNPast(h);
                      gpus[size_t(r.gpu)]->fail_compute_after(r.after);
                      int ok = 1;
                      const std::string out = vxg_test::capture_output(
                          stderr, [&] { ok = VXGgml_GlmForward(h, next.data(), int(next.size()), nullptr); });
                      if (ok != 0 || VXGgml_GlmNPast(h) != n_past) return 4;
                      const std::string reset = "[glm] the KDA state of slot 0 is undefined after a failed compute; reset required\n";
                      if ((out.find(reset) != std::string::npos) != r.glm5next) return 5;
                      if (r.glm5next) {
                          // A retry would run the advanced state again.
                          if (VXGgml_GlmForward(h, next.data(), int(next.size()), nullptr) != 0) return 6;
                          if (VXGgml_GlmReset(h) != 1) return 7;
                          got = calls(h, 0, n_calls);
                      } else {
                          if (out != "[glm] graph compute failed\n") return 8;
                          for (auto& l : calls(h, kFailing, n_calls)) got.push_back(std::move(l));
                      }
                      if (!vxg_test::glm_logits_close(got, want, 5e-4)) return 9;
                      VXGgml_GlmFree(h);
                      return 0;
                  }),
                  0);
    }
}

}  // namespace
}  // namespace vxg_glm
