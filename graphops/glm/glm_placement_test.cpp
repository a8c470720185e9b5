// Loads through the memory plan and the catalogue on fake GPUs whose free memory the
// test sets. Each case registers its devices in a forked child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "glm/glm_load.h"
#include "glm/glm_memory_plan.h"
#include "graphops/control.h"
#include "testing/capture_output.h"
#include "testing/fake_gpu_device.h"
#include "testing/glm_kit.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::FakeGpuDevice;
using vxg_test::GlmKit;
using vxg_test::GlmKitSpec;

std::vector<FakeGpuDevice*> fake_gpus(int n, size_t free_bytes) { return vxg_test::register_fake_gpus(n, free_bytes); }

// Compares addresses while walking the context's tensor list, so a tensor of the same name in
// another context does not count. The tests use it to tell which place a tensor was created for.
bool holds(ggml_context* ctx, const ggml_tensor* t) {
    for (ggml_tensor* x = ggml_get_first_tensor(ctx); x != nullptr; x = ggml_get_next_tensor(ctx, x)) {
        if (x == t) return true;
    }
    return false;
}

// Member order matters: destruction runs in reverse, so the loader goes before the model and the
// index it was constructed from.
struct Loaded {
    load_state state;
    std::unique_ptr<glm_model> model;
    std::unique_ptr<weight_loader> loader;
    bool ok = false;
    std::string log;
};

// Runs the index and placement steps and stops short of uploading weights. ok stays false when
// either step fails, and what they print ends up in log.
void load(Loaded& l, const std::string& path, int tp, int n_cpu_moe) {
    load_args a;
    a.path = path.c_str();
    a.backend = "";
    a.tp = tp;
    a.n_cpu_moe = n_cpu_moe;
    l.log = vxg_test::capture_output(stderr, [&] {
        l.model = glm_load_index(a, l.state);
        // Returns from the lambda alone; l.ok keeps its initial false, which callers test before
        // they touch the model.
        if (l.model == nullptr) return;
        l.loader = std::make_unique<weight_loader>(*l.model, l.state.index);
        l.ok = glm_place_weights(*l.model, a, l.state, *l.loader);
    });
}

// A complete checkpoint in dir; its path.
std::string complete_kit(const vxg_test::TempDir& dir, bool glm5next = false, int n_layer = 3) {
    GlmKitSpec spec;
    spec.glm5next = glm5next;
    spec.complete = true;
    spec.n_layer = n_layer;
    const std::string path = dir.file("m.gguf");
    // An empty path reports a failed write, which each test asserts against before it forks.
    return GlmKit(spec).write(path) ? path : "";
}

// The two terms share no bits, so the OR acts as a sum: 3 GiB + 512 MiB = 3.5 GiB, or 3584 MiB.
constexpr size_t kFree = size_t(3) << 30 | size_t(512) << 20;  // half a GiB past the default reserve

TEST(GlmPlacement, LayersSpreadOverTheGpusWithTheirTensors) {
    vxg_test::TempDir dir;
    const std::string path = complete_kit(dir, false, 4);
    ASSERT_FALSE(path.empty());
    // The child reports through its exit code: 0 is success and each failing check returns a
    // number of its own, which names the check in the parent's message. Environment changes and
    // registered devices end with the child.
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  setenv("VX_CPU_MOE_THREADS", "2", 1);
                  // An inherited reserve would change how much of kFree the plan may use, and with
                  // it the layer split.
                  unsetenv("VX_GLM_VRAM_RESERVE_MB");
                  fake_gpus(2, kFree);
                  Loaded l;
                  load(l, path, 0, -1);
                  if (!l.ok || l.model->n_gpu != 2) return 1;
                  const glm_model& m = *l.model;
                  // Checking the two ends is enough to show that both GPUs received layers.
                  if (m.layers[0].device != 0 || m.layers[3].device != 1) return 2;
                  for (int il = 0; il < 4; ++il) {
                      const glm_layer& layer = m.layers[size_t(il)];
                      if (layer.host_moe || !holds(m.ctx_w[layer.device], layer.ranks[0].attn_q_b)) return 3;
                  }
                  // The embedding is expected beside the first layer and the output beside the
                  // last one.
                  if (!holds(m.ctx_w[0], m.tok_embd) || !holds(m.ctx_w[1], m.output)) return 4;
                  return 0;
              }),
              0);
}

TEST(GlmPlacement, AReserveThatOverflowsCountsAsUnset) {
    vxg_test::TempDir dir;
    const std::string path = complete_kit(dir);
    ASSERT_FALSE(path.empty());
    struct Row {
        const char* reserve;
        int n_host;
    } rows[] = {{"26388279066624", 0}, {"3584", 3}};  // 1.5 * 2^44 MiB wraps to 2^63 bytes
    // 3584 MiB is exactly kFree, so that reserve leaves nothing for experts and all three layers
    // go to the host. The wrapping value must give the result of an unset reserve, with no layer
    // on the host.
    for (const Row& r : rows) {
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      setenv("VX_CPU_MOE_THREADS", "2", 1);
                      setenv("VX_GLM_VRAM_RESERVE_MB", r.reserve, 1);
                      fake_gpus(1, kFree);
                      Loaded l;
                      load(l, path, 0, -1);
                      if (!l.ok) return 1;
                      int host = 0;
                      for (int il = 0; il < l.model->hparams.n_layer; ++il)
                          host += l.model->layers[size_t(il)].host_moe;
                      // The offset keeps a wrong count apart from codes 1 and 2 and still shows
                      // it: 12 means two host layers.
                      if (host != r.n_host) return 10 + host;
                      // Host experts live at the host place.
                      const glm_layer& first = l.model->layers[1];
                      // With one GPU, place 0 is that GPU and place 1 is the host.
                      if (first.host_moe && !holds(l.model->ctx_w[1], first.ranks[0].ffn_up_exps)) return 2;
                      return 0;
                  }),
                  0)
            << r.reserve;
    }
}

TEST(GlmPlacement, EveryGlm5nextRankEmbedsOnItsOwnGpu) {
    vxg_test::TempDir dir;
    const std::string path = complete_kit(dir, true);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  setenv("VX_CPU_MOE_THREADS", "2", 1);
                  unsetenv("VX_GLM_VRAM_RESERVE_MB");
                  // The choice of TP executor reads this variable, so a value inherited from the
                  // shell is kept out of the test.
                  unsetenv("VX_GLM_TRACE");
                  fake_gpus(2, kFree);
                  Loaded l;
                  load(l, path, 2, -1);
                  if (!l.ok) return 1;
                  const glm_model& m = *l.model;
                  // The null check comes first so that a missing copy is reported as code 2
                  // directly. Rank 0 has its embedding in tok_embd, checked next.
                  if (m.tok_embd_rank[1] == nullptr || !holds(m.ctx_w[1], m.tok_embd_rank[1])) return 2;
                  if (!holds(m.ctx_w[0], m.tok_embd) || !holds(m.ctx_w[0], m.output)) return 3;
                  // Rank 1's heads live on the second GPU.
                  if (!holds(m.ctx_w[1], m.layers[0].ranks[1].kda_q)) return 4;
                  return 0;
              }),
              0);
}

TEST(GlmPlacement, SlotPlanningReadsTheMemoryLeftAndTheSlotCount) {
    vxg_test::TempDir dir;
    const std::string path = complete_kit(dir);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  setenv("VX_CPU_MOE_THREADS", "2", 1);
                  unsetenv("VX_GLM_VRAM_RESERVE_MB");
                  // The pointers are kept because the test changes the free memory after the load,
                  // which plan_model_slots is then expected to notice.
                  std::vector<FakeGpuDevice*> gpus = fake_gpus(2, kFree);
                  Loaded l;
                  load(l, path, 0, -1);
                  if (!l.ok) return 1;
                  glm_model& m = *l.model;
                  // Plenty left: the requested context stays, without a message.
                  for (FakeGpuDevice* g : gpus) g->set_memory(size_t(8) << 30, size_t(16) << 30);
                  // Set after the load, so that this value reaches the slot planning alone.
                  setenv("VX_GLM_PLAN_SLOTS", "4", 1);
                  bool ok = false;
                  std::string log = vxg_test::capture_output(
                      stderr, [&] { ok = plan_model_slots(m, l.state.bytes, 8192, false); });
                  if (!ok || m.n_ctx != 8192 || !log.empty()) return 2;
                  // Only the margin left: refused per slot, unless the context was fixed.
                  for (FakeGpuDevice* g : gpus) g->set_memory(size_t(1) << 30, size_t(16) << 30);
                  // The fourth argument marks the context as fixed, which must get past the same
                  // shortage that is refused just below.
                  if (!plan_model_slots(m, l.state.bytes, 8192, true) || m.n_ctx != 8192) return 3;
                  vxg_test::capture_output(stderr, [&] { ok = plan_model_slots(m, l.state.bytes, 8192, false); });
                  const std::string err = VXGgml_GetLastError();
                  // Matching part of the message pins the 256-token floor and the advice without
                  // tying the test to the memory figures.
                  if (ok || err.find("for even a 256-token context per slot. Lower VX_GLM_PLAN_SLOTS,") ==
                                std::string::npos) {
                      return 4;
                  }
                  return 0;
              }),
              0);
}

}  // namespace
}  // namespace vxg_glm
