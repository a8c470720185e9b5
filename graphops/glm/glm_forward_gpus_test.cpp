// The forward export on fake GPUs, each case in a forked child: two ranks, a layer split
// over two devices and routed experts kept on the host give the logits of one device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "glm/glm_model.h"
#include "graphops/glm.h"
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

}  // namespace
}  // namespace vxg_glm
