// Batched decode on a fake GPU, in a forked child (the device stays registered for the
// process): a batched graph over the device's allocation budget frees a reclaimable slot
// outside the batch, and fails with its line when none is left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/fake_gpu_device.h"
#include "testing/glm_gpu_child.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

TEST(GlmBatchedDecodeGpus, AGraphOverTheBudgetReclaimsASlotOutsideTheBatch) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm_dsa_gpu_kit(dir);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  vxg_test::FakeGpuDevice* gpu = vxg_test::register_fake_gpus(1, vxg_test::kGlmFakeGpuFree)[0];
                  void* h = vxg_test::glm_gpu_load(path, 1, 0);
                  if (h == nullptr) return 1;
                  glm_model& m = *static_cast<glm_model*>(h);
                  int a = -1, b = -1, c = -1;
                  vxg_test::capture_output(stderr, [&] {
                      a = VXGgml_GlmSlotAlloc(h);
                      b = VXGgml_GlmSlotAlloc(h);
                      c = VXGgml_GlmSlotAlloc(h);
                  });
                  if (a < 0 || b < 0 || c < 0) return 2;
                  const int pair[] = {a, b}, toks[] = {3, 4};
                  std::vector<float> logits(size_t(2 * m.hparams.n_vocab));
                  auto step = [&](int pa, int pb) {
                      const int pos[] = {pa, pb};
                      return VXGgml_GlmForwardBatchedDecode(h, 2, pair, toks, pos, logits.data());
                  };
                  // What the batched graph takes on the device, measured once without a budget.
                  const size_t base = gpu->live_bytes();
                  if (step(0, 0) != 1) return 3;
                  const size_t need = gpu->live_bytes() - base;
                  m.graph_cache.clear();
                  if (gpu->live_bytes() != base || need == 0) return 4;

                  // a is in the batch and stays; c goes.
                  const int order[] = {a, c};
                  VXGgml_GlmSetReclaimableSlots(h, order, 2);
                  gpu->set_alloc_budget(base + need - 1);
                  int ok = 0;
                  std::string out = vxg_test::capture_output(stderr, [&] { ok = step(1, 1); });
                  if (ok != 1 || m.slots.count(c) != 0 || m.slots.count(a) == 0) return 5;
                  if (out.find("[glm] freed retained sequence slot " + std::to_string(c) + " for a graph that did not fit\n") ==
                      std::string::npos) {
                      return 6;
                  }
                  if (m.slots.at(a)->n_past != 2 || m.slots.at(b)->n_past != 2) return 7;

                  // Only a batch member is listed: the graph fails with its line, nothing moves.
                  m.graph_cache.clear();
                  gpu->set_alloc_budget(gpu->live_bytes());
                  out = vxg_test::capture_output(stderr, [&] { ok = step(2, 2); });
                  if (ok != 0 || out.find("[glm] failed to allocate a batched graph for n=2\n") == std::string::npos) return 8;
                  if (m.slots.count(a) == 0 || m.slots.at(a)->n_past != 2 || m.slots.at(b)->n_past != 2) return 9;
                  int id = -1;
                  if (VXGgml_GlmTakeReclaimedSlots(h, &id, 1) != 1 || id != c) return 10;
                  VXGgml_GlmFree(h);
                  return 0;
              }),
              0);
}

}  // namespace
}  // namespace vxg_glm
