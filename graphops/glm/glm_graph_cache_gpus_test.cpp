// glm-dsa graphs on fake GPUs, each case in a forked child (the devices stay registered
// for the process): tensor parallelism and a layer split against one device, and slots
// reclaimed when a graph does not fit the device's allocation budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "glm/glm_graph_cache.h"
#include "glm/glm_slot.h"
#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/dsv4_graph_harness.h"
#include "testing/fake_gpu_device.h"
#include "testing/glm_gpu_child.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"
#include "testing/glm_read_back.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::FakeGpuDevice;

constexpr size_t kFree = vxg_test::kGlmFakeGpuFree;
using vxg_test::glm_gpu_load;

// Compares two runs step by step, taking b as the reference. A differing step count fails, and so
// does an empty a, so two runs that both produced nothing do not pass as equal.
bool close(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, double tol) {
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The reference floats are widened because relative_error is given its expected values as
        // doubles.
        const std::vector<double> want(b[i].begin(), b[i].end());
        const double e = vxg_test::relative_error(a[i], want);
        // Written as a negation so that a NaN error fails too: NaN < tol is false, while a plain e
        // >= tol would let it through.
        if (!(e < tol)) {
            std::fprintf(stderr, "step %zu differs by %g\n", i, e);
            return false;
        }
    }
    return true;
}

// For every row, one forked child computes the reference logits on a single device, frees that
// model, loads the same file again over two devices and compares. The child reports by return
// code, so a failed EXPECT_EQ shows which step stopped: 1 and 2 are failed loads, 3 and 4 a wrong
// placement, 5 differing logits.
TEST(GlmGraphGpus, TwoRanksAndALayerSplitGiveTheLogitsOfOneDevice) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm_dsa_gpu_kit(dir);
    struct Row {
        const char* name;
        int max_gpus, tp;
        const char* shard;
    };
    // A tp of 2 asks for two ranks under three shard settings. The last row has tp 0 and max_gpus
    // 0, and the child then checks that the layers really spread over both devices.
    const Row rows[] = {{"tp 2 shard 1", 0, 2, "1"}, {"tp 2 shard 2", 0, 2, "2"}, {"tp 2 shard 3", 0, 2, "3"},
                        {"layer split", 0, 0, nullptr}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      vxg_test::glm_gpu_child_env();
                      vxg_test::register_fake_gpus(2, kFree);
                      void* one = glm_gpu_load(path, 1, 0);
                      if (one == nullptr) return 1;
                      // The reference steps are held as a value of their own, so they outlive the
                      // one-device model, which is freed before the second load takes device
                      // memory.
                      const auto want = vxg_test::glm_run_steps(*static_cast<glm_model*>(one));
                      VXGgml_GlmFree(one);
                      // Set after the reference run, so that run does not see it, and inside the
                      // child, so the setting of one row cannot reach the next.
                      if (r.shard != nullptr) setenv("VX_GLM_TP_SHARD", r.shard, 1);
                      void* h = glm_gpu_load(path, r.max_gpus, r.tp);
                      if (h == nullptr) return 2;
                      glm_model& m = *static_cast<glm_model*>(h);
                      // With one device in use the comparison would pass without testing any
                      // split.
                      if (m.n_gpu != 2) return 3;
                      if (r.tp == 0) {
                          // Marks each device that holds at least one layer; a split that puts all
                          // layers on one device is a failure of the case.
                          bool both[2] = {};
                          for (int il = 0; il < m.hparams.n_layer; ++il) both[m.layers[size_t(il)].device] = true;
                          if (!both[0] || !both[1]) return 4;
                      }
                      // The runs are held to a relative error below 5e-4 at each step, not to
                      // equal bits.
                      const bool ok = close(vxg_test::glm_run_steps(m), want, 5e-4);
                      VXGgml_GlmFree(h);
                      return ok ? 0 : 5;
                  }),
                  0);
    }
}

// Measures two graphs without a budget, then sets budgets one byte too small so that each build
// has to free exactly one slot, and last a budget that no freeing can satisfy. The prompt
// positions 10 and 300 give graphs of 256 and 512 attended rows, hence two different cache keys.
TEST(GlmGraphGpus, AGraphOverTheBudgetFreesReclaimableSlotsOldestFirst) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm_dsa_gpu_kit(dir);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  FakeGpuDevice* gpu = vxg_test::register_fake_gpus(1, kFree)[0];
                  void* h = glm_gpu_load(path, 1, 0);
                  if (h == nullptr) return 1;
                  glm_model& m = *static_cast<glm_model*>(h);
                  int a = -1, b = -1;
                  vxg_test::capture_output(stderr, [&] {
                      a = VXGgml_GlmSlotAlloc(h);
                      b = VXGgml_GlmSlotAlloc(h);
                  });
                  if (a < 0 || b < 0) return 2;
                  // The graphs all belong to this slot. It has to survive the whole case, since
                  // the graph being built needs it.
                  glm_slot& s = *m.active_slot;
                  // What each graph takes on the device, measured once without a budget.
                  bool reused = false;
                  // Taken after the load and both slot allocations, so the differences below hold
                  // the graph alone.
                  const size_t base = gpu->live_bytes();
                  if (acquire_graph(m, s, 1, 10, 1, true, &reused) == nullptr) return 3;
                  const size_t g1 = gpu->live_bytes() - base;
                  // Emptying the cache must hand the graph's bytes back, otherwise g2 would
                  // include g1; the comparison with base below checks this.
                  m.graph_cache.clear();
                  if (acquire_graph(m, s, 1, 300, 1, true, &reused) == nullptr) return 4;
                  const size_t g2 = gpu->live_bytes() - base;
                  m.graph_cache.clear();
                  if (gpu->live_bytes() != base || g1 == 0 || g2 == 0) return 5;

                  // The slot in use comes first, to show that it is skipped. Then b stands before
                  // a, the reverse of their allocation, so the order of this list decides and not
                  // the age or id of a slot.
                  const int order[] = {s.id, b, a};
                  VXGgml_GlmSetReclaimableSlots(h, order, 3);
                  // One byte short: with base 1000 and g1 200 the graph needs 1200 and the budget
                  // is 1199, so it fits only once a slot has been given back.
                  gpu->set_alloc_budget(base + g1 - 1);
                  graph_build_result* first = nullptr;
                  std::string out = vxg_test::capture_output(stderr, [&] { first = acquire_graph(m, s, 1, 10, 1, true, &reused); });
                  // Freeing b is enough, so a must still be there; reclaiming stops as soon as the
                  // graph fits.
                  if (first == nullptr || m.slots.count(b) != 0 || m.slots.count(a) == 0) return 6;
                  if (out.find("[glm] freed retained sequence slot " + std::to_string(b) +
                               " for a graph that did not fit\n") == std::string::npos) {
                      return 7;
                  }
                  // The live bytes now include the first graph and no longer include b. Adding g2
                  // - 1 leaves the second graph one byte short again, which costs slot a.
                  gpu->set_alloc_budget(gpu->live_bytes() + g2 - 1);
                  graph_build_result* second = nullptr;
                  out = vxg_test::capture_output(stderr, [&] { second = acquire_graph(m, s, 1, 300, 1, true, &reused); });
                  // The one slot left is the slot in use, although its id still stood first in the
                  // list.
                  if (second == nullptr || m.slots.count(a) != 0 || m.slots.size() != 1) return 8;
                  // Nothing is left to free: the graph fails with its line and the cache stays.
                  gpu->set_alloc_budget(gpu->live_bytes());
                  graph_build_result* third = nullptr;
                  out = vxg_test::capture_output(stderr, [&] { third = acquire_graph(m, s, 4, 300, 1, true, &reused); });
                  // The row count in the message is 300 + 4 = 304 rounded up to the next multiple
                  // of 256, which is 512.
                  if (third != nullptr || out.find("[glm] failed to allocate a graph for nt=4 n_kv=512\n") == std::string::npos) return 9;
                  // Both earlier graphs stay cached: a build that fails must not cost the graphs
                  // that work.
                  if (m.graph_cache.size() != 2) return 10;
                  int id = -1;
                  // Freed ids are handed out in the order of freeing, here one per call, and each
                  // id once; the third call finds nothing.
                  if (VXGgml_GlmTakeReclaimedSlots(h, &id, 1) != 1 || id != b) return 11;
                  if (VXGgml_GlmTakeReclaimedSlots(h, &id, 1) != 1 || id != a) return 12;
                  if (VXGgml_GlmTakeReclaimedSlots(h, &id, 1) != 0) return 13;
                  VXGgml_GlmFree(h);
                  return 0;
              }),
              0);
}

// Both devices refuse ARGSORT, so the graphs built per rank cannot run. The build has to report
// the refused node, switch to the combined scheduler and stay there for later graphs.
TEST(GlmGraphGpus, RankGraphsARankCannotRunFallBackForGood) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm_dsa_gpu_kit(dir);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  for (FakeGpuDevice* g : vxg_test::register_fake_gpus(2, kFree)) g->refuse_op(GGML_OP_ARGSORT);
                  void* h = glm_gpu_load(path, 0, 2);
                  if (h == nullptr) return 1;
                  glm_model& m = *static_cast<glm_model*>(h);
                  bool reused = false;
                  // Puts a graph into the cache before the switch, so that the size check below
                  // can show it was dropped.
                  if (acquire_graph(m, *m.active_slot, 1, 10, 1, true, &reused) == nullptr) return 2;
                  // Turned on by hand so that the next build tries the per-rank form. That call
                  // passes two tokens where the cached graph has one, so it cannot be answered
                  // from the cache.
                  m.tp_segmented = true;
                  graph_build_result* g = nullptr;
                  const std::string out = vxg_test::capture_output(
                      stderr, [&] { g = acquire_graph(m, *m.active_slot, 2, 10, 1, true, &reused); });
                  // The caller still gets a usable graph from the same call, one that runs through
                  // a scheduler and is not local to a rank.
                  if (g == nullptr || g->rank_local || g->sched == nullptr) return 3;
                  // The node's number is left out of the match, so a change in graph layout does
                  // not break the test; the rank and the op name are pinned.
                  if (out.find("[glm] rank 0 backend cannot execute TP graph node ") == std::string::npos ||
                      out.find(" (ARGSORT)\n") == std::string::npos) {
                      return 4;
                  }
                  if (out.find("[glm] segmented TP graph is unavailable; switching to combined scheduler fallback\n") ==
                      std::string::npos) {
                      return 5;
                  }
                  // The flag stays off and the graphs cached before are gone.
                  if (m.tp_segmented || m.graph_cache.size() != 1 || m.graph_cache.front().get() != g) return 6;
                  // The same request again must hit the fallback graph, which shows that the
                  // per-rank build is not tried anew each time.
                  if (acquire_graph(m, *m.active_slot, 2, 10, 1, true, &reused) != g || !reused) return 7;
                  VXGgml_GlmFree(h);
                  return 0;
              }),
              0);
}

// Measures what a slot takes and what the largest cached graph takes, then offers free memory on
// both sides of their sum. With need 100 and largest 40, 139 free bytes must be refused and 140
// accepted.
TEST(GlmGraphGpus, ANewSlotMustLeaveRoomForTheLargestCachedGraph) {
    vxg_test::TempDir dir;
    const std::string path = vxg_test::glm_dsa_gpu_kit(dir);
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  vxg_test::glm_gpu_child_env();
                  // Without extra headroom the limit is exactly need + largest, which lets the
                  // case test it to the byte.
                  setenv("VX_GLM_SLOT_HEADROOM_MB", "0", 1);
                  FakeGpuDevice* gpu = vxg_test::register_fake_gpus(1, kFree)[0];
                  void* h = glm_gpu_load(path, 1, 0);
                  if (h == nullptr) return 1;
                  glm_model& m = *static_cast<glm_model*>(h);
                  const size_t base = gpu->live_bytes();
                  // A trial slot, allocated and freed again, gives the device bytes one slot
                  // takes.
                  glm_slot* probe = slot_alloc(m, true);
                  if (probe == nullptr) return 2;
                  const size_t need = gpu->live_bytes() - base;
                  slot_free(m, probe->id);
                  bool reused = false;
                  // The cache needs a graph in it, or the largest size would be 0 and the reserve
                  // would go untested.
                  if (acquire_graph(m, *m.active_slot, 8, 0, 1, true, &reused) == nullptr) return 3;
                  const uint64_t largest = largest_cached_graph_bytes(m, 0);
                  if (largest == 0) return 4;
                  gpu->set_memory(need + largest - 1, kFree);
                  glm_slot* refused = nullptr;
                  const std::string out = vxg_test::capture_output(stderr, [&] { refused = slot_alloc(m, true); });
                  // The message must open the captured output, since find has to return position
                  // 0.
                  if (refused != nullptr || out.find("[glm] no room for another sequence slot on device 0") != 0) return 5;
                  gpu->set_memory(need + largest, kFree);
                  if (slot_alloc(m, true) == nullptr) return 6;
                  VXGgml_GlmFree(h);
                  return 0;
              }),
              0);
}

}  // namespace
}  // namespace vxg_glm
