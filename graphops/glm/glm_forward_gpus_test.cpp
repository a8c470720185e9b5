// The forward export on fake GPUs, each case in a forked child: two ranks, a layer split
// over two devices and routed experts kept on the host give the logits of one device; on
// glm5next the two ranks run rank-local graphs segment by segment, and whichever path
// sums their boundaries gives the logits of the combined graph and of one device.
#include <gtest/gtest.h>

#include <cstdlib>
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

// The last logits of every call of kG5nCalls on a fresh slot.
std::vector<std::vector<float>> g5n_calls(void* h) {
    std::vector<float> rows(size_t(2 * VXGgml_GlmHiddenSize(h)));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = 0.05f * float(int(i % 13) - 6);
    EXPECT_EQ(VXGgml_GlmQueueVisionRows(h, rows.data(), 2, 2), 1);
    return vxg_test::glm_forward_calls(h, kG5nCalls);
}

TEST(GlmForwardGpus, Glm5nextSegmentedRanksEqualTheCombinedGraphAndOneDevice) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm5next_gpu_kit(dir);
    struct Row {
        const char* name;
        bool comm, fail_first;
        const char* executor;  // the load's reduction path
        const char* via;       // the first reduction's
        int64_t allreduces;    // calls of the collective over all the forward calls
    };
    const int64_t reductions = int64_t(kG5nCalls.size()) * kG5nBoundaries;
    const Row rows[] = {
        {"no collective", false, false, "host staging fallback", "host staging", 0},
        {"collective", true, false, "backend collective (verified on first use)", "backend device collective", reductions},
        {"collective failing on its first reduction", true, true, "backend collective (verified on first use)",
         "host staging", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      vxg_test::glm_gpu_child_env();
                      std::vector<vxg_test::FakeGpuDevice*> gpus = vxg_test::register_fake_gpus(2, vxg_test::kGlmFakeGpuFree);
                      void* one = vxg_test::glm_gpu_load(path, 1, 0);
                      if (one == nullptr) return 1;
                      const auto want = g5n_calls(one);
                      VXGgml_GlmFree(one);

                      gpus[0]->offer_comm(r.comm);
                      if (r.fail_first) gpus[0]->fail_next_allreduce();
                      std::string log;
                      void* h = vxg_test::glm_gpu_load(path, 0, 2, 0, &log);
                      if (h == nullptr) return 2;
                      glm_model& m = *static_cast<glm_model*>(h);
                      if (m.n_rank != 2 || !m.tp_segmented) return 3;
                      if (log.find(std::string("[glm] TP executor: segmented rank-local graphs, concurrent submission, "
                                               "AllReduce=") + r.executor + "\n") == std::string::npos) {
                          return 4;
                      }
                      std::vector<std::vector<float>> seg;
                      const std::string out = vxg_test::capture_output(stderr, [&] { seg = g5n_calls(h); });
                      if (out != std::string("[glm] segmented TP reductions active via ") + r.via + "\n") return 5;
                      const graph_build_result& g = *m.graph_cache.front();
                      if (!g.rank_local || g.rank_graphs.size() != 1 || int(g.boundaries.size()) != kG5nBoundaries) return 6;
                      if (gpus[0]->allreduces() != r.allreduces) return 7;
                      // Dropped after its failure, kept while it works.
                      if ((m.tp_comm != nullptr) != (r.comm && !r.fail_first)) return 8;
                      if (gpus[0]->comm_frees() != (r.fail_first ? 1 : 0)) return 9;
                      if (!vxg_test::glm_logits_close(seg, want, 5e-4)) return 10;

                      // The same ranks in one scheduler graph.
                      if (VXGgml_GlmReset(h) != 1) return 11;
                      m.tp_segmented = false;
                      m.graph_cache.clear();
                      const auto comb = g5n_calls(h);
                      if (m.graph_cache.front()->rank_local) return 12;
                      if (!vxg_test::glm_logits_close(comb, want, 5e-4)) return 13;
                      VXGgml_GlmFree(h);
                      return 0;
                  }),
                  0);
    }
}

}  // namespace
}  // namespace vxg_glm
