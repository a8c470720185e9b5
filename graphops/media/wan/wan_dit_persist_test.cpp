// Kept transformer graphs on a fake CUDA device: replay equals the double forward across
// alternating keys and evictions, the free-memory floor, the capture settings, a reset,
// and descriptors that share the short key but not their weights or dimensions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "graphops.h"
#include "media/wan/wan_dit_graph.h"
#include "media/wan/wan_dit_persist.h"
#include "testing/capture_output.h"
#include "testing/fake_gpu_rank.h"
#include "testing/graph_test_util.h"
#include "testing/wan_dit_fixtures.h"

namespace {

using vxg::wan::wan_dit_graph_builds_for_tests;
using vxg::wan::wan_dit_slot_of_for_tests;
using vxg_test::FakeGpuDevice;
using vxg_test::max_rel_diff;
using vxg_test::on_fake_gpu;
using vxg_test::wan_dit::dit_reference;
using vxg_test::wan_dit::DitSpec;
using vxg_test::wan_dit::TinyDit;

constexpr double kTol = 2e-3;
constexpr size_t kMiB = size_t(1) << 20;

#define CHILD_CHECK(n, cond) \
    do {                     \
        if (!(cond)) return n; \
    } while (0)

// Runs d; the graphs built meanwhile, or -1 when the call failed or its result is wrong.
int64_t builds_of_call(VXGgmlWanDitDesc& d, std::vector<float>& out) {
    const int64_t before = wan_dit_graph_builds_for_tests();
    out.assign(out.size(), NAN);
    if (VXGgml_WanDitForward(&d) != 1) return -1;
    if (!(max_rel_diff(out, dit_reference(d)) < kTol)) return -1;
    return wan_dit_graph_builds_for_tests() - before;
}

// One model's weights under four text lengths: four keys.
struct FourKeys {
    TinyDit m;
    VXGgmlWanDitDesc d[4];
    FourKeys() : m([] {
          DitSpec s;
          s.Lt = 6;
          return s;
      }()) {
        for (int i = 0; i < 4; ++i) {
            d[i] = m.d;
            d[i].text_tokens = 3 + i;
        }
    }
};

TEST(WanDitPersist, KeptGraphsReplayAcrossAlternatingKeysAndEvictions) {
    EXPECT_EQ(on_fake_gpu([](FakeGpuDevice& gpu) {
                  FourKeys k;
                  auto& o = k.m.out;
                  CHILD_CHECK(1, builds_of_call(k.d[0], o) == 1);
                  const std::vector<float> first = o;
                  CHILD_CHECK(2, builds_of_call(k.d[1], o) == 1);
                  for (int round = 0; round < 2; ++round) {
                      CHILD_CHECK(3, builds_of_call(k.d[0], o) == 0);
                      CHILD_CHECK(4, o == first);
                      CHILD_CHECK(5, builds_of_call(k.d[1], o) == 0);
                  }
                  CHILD_CHECK(6, wan_dit_slot_of_for_tests(k.d[0]) == 0 && wan_dit_slot_of_for_tests(k.d[1]) == 1);
                  // Both slots full: the third key takes slot 0, the fourth slot 1, then slot 0 again.
                  CHILD_CHECK(7, builds_of_call(k.d[2], o) == 1);
                  CHILD_CHECK(8, wan_dit_slot_of_for_tests(k.d[2]) == 0 && wan_dit_slot_of_for_tests(k.d[0]) == -1);
                  CHILD_CHECK(9, builds_of_call(k.d[3], o) == 1);
                  CHILD_CHECK(10, wan_dit_slot_of_for_tests(k.d[3]) == 1 && wan_dit_slot_of_for_tests(k.d[1]) == -1);
                  CHILD_CHECK(11, builds_of_call(k.d[0], o) == 1);
                  CHILD_CHECK(12, wan_dit_slot_of_for_tests(k.d[0]) == 0 && o == first);
                  CHILD_CHECK(13, builds_of_call(k.d[3], o) == 0);
                  // A failed compute fails the call, leaves out alone and keeps the slot.
                  gpu.fail_next_compute();
                  o.assign(o.size(), 9.0f);
                  CHILD_CHECK(14, VXGgml_WanDitForward(&k.d[3]) == 0);
                  CHILD_CHECK(15, std::string(VXGgml_GetLastError()) == "WanDitForward: graph compute failed.");
                  CHILD_CHECK(16, o[0] == 9.0f);
                  CHILD_CHECK(17, builds_of_call(k.d[3], o) == 0);
                  return 0;
              }),
              0);
}

TEST(WanDitPersist, AShapeShortOfFreeMemoryRunsPerCallUntilAReset) {
    EXPECT_EQ(on_fake_gpu([](FakeGpuDevice& gpu) {
                  FourKeys k;
                  auto& o = k.m.out;
                  gpu.set_memory(300 * kMiB, size_t(16) << 30);
                  int64_t builds = 0;
                  std::string err = vxg_test::capture_output(stderr, [&] { builds = builds_of_call(k.d[0], o); });
                  // The kept graph is built, found short and dropped; the per-call graph answers.
                  CHILD_CHECK(1, builds == 2);
                  CHILD_CHECK(2, err.find("[wan] dit capture: free VRAM 300 MiB after alloc -> non-persistent "
                                          "fallback for 4 tokens (this shape won't be retried;") != std::string::npos);
                  CHILD_CHECK(3, wan_dit_slot_of_for_tests(k.d[0]) == -1);
                  CHILD_CHECK(4, vxg::wan::wan_dit_too_big_count_for_tests() == 1);
                  err = vxg_test::capture_output(stderr, [&] { builds = builds_of_call(k.d[0], o); });
                  CHILD_CHECK(5, builds == 1 && err.find("dit capture") == std::string::npos);
                  // A device that reports no total keeps the graph whatever it has free.
                  gpu.set_memory(0, 0);
                  CHILD_CHECK(6, builds_of_call(k.d[1], o) == 1);
                  CHILD_CHECK(7, wan_dit_slot_of_for_tests(k.d[1]) == 0);
                  CHILD_CHECK(8, builds_of_call(k.d[1], o) == 0);
                  // A reset forgets both the slots and the shapes that did not fit.
                  VXGgml_WanResetForwardCache();
                  CHILD_CHECK(9, vxg::wan::wan_dit_too_big_count_for_tests() == 0);
                  gpu.set_memory(size_t(8) << 30, size_t(16) << 30);
                  CHILD_CHECK(10, builds_of_call(k.d[0], o) == 1);
                  CHILD_CHECK(11, wan_dit_slot_of_for_tests(k.d[0]) == 0);
                  CHILD_CHECK(12, builds_of_call(k.d[0], o) == 0);
                  return 0;
              }),
              0);
}

TEST(WanDitPersist, CaptureSettings) {
    struct Case {
        const char* value;
        int64_t builds_per_call;
    } cases[] = {{"abandon", 2}, {"0", 1}, {"0ff", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(on_fake_gpu([&](FakeGpuDevice&) {
                      setenv("VX_WAN_DIT_CAPTURE", c.value, 1);
                      FourKeys k;
                      for (int i = 0; i < 3; ++i) {
                          CHILD_CHECK(1 + i, builds_of_call(k.d[0], k.m.out) == c.builds_per_call);
                          CHILD_CHECK(5, wan_dit_slot_of_for_tests(k.d[0]) == -1);
                      }
                      return 0;
                  }),
                  0)
            << c.value;
    }
}

TEST(WanDitPersist, DescriptorsSharingTheShortKeyGetTheirOwnResults) {
    EXPECT_EQ(on_fake_gpu([](FakeGpuDevice&) {
                  TinyDit a(DitSpec{}, 21);
                  DitSpec narrow;
                  narrow.Ft = 3;
                  narrow.P = 4;
                  TinyDit b(narrow, 23);
                  // Tokens, text tokens, layers, first-frame tokens and the first query weight
                  // agree everywhere below.
                  std::vector<VXGgmlWanDitDesc> ds(6, a.d);
                  ds[1].head = b.d.head;
                  ds[1].head_modulation = b.d.head_modulation;
                  ds[2].eps = 1e-2f;
                  std::vector<VXGWanDitBlock> other_ffn(a.blocks);
                  other_ffn[1].ffn_up = b.blocks[1].ffn_up;
                  ds[3].blocks = other_ffn.data();
                  ds[4].patch_embed = b.d.patch_embed;
                  ds[4].x = b.d.x;
                  ds[4].time_embed0 = b.d.time_embed0;
                  ds[4].t = b.d.t;
                  ds[4].time_dim = 3;
                  // Counts past the weights: a key of its own over the same weights.
                  std::vector<VXGWanDitBlock> long_counts(a.blocks);
                  for (VXGWanDitBlock& k : long_counts)
                      for (VXGWanLin* l : {&k.self_q, &k.self_k, &k.self_v, &k.self_o, &k.cross_q, &k.cross_k, &k.cross_v,
                                           &k.cross_o, &k.ffn_up, &k.ffn_down})
                          l->bytes = UINT64_MAX;
                  ds[5].blocks = long_counts.data();
                  ds[5].head.bytes = UINT64_MAX;
                  for (int round = 0; round < 2; ++round)
                      for (size_t i = 0; i < ds.size(); ++i)
                          CHILD_CHECK(int(1 + i), builds_of_call(ds[i], a.out) >= 0);
                  // A resident weight dropped and rewritten behind a kept graph: the next call
                  // reads the new bytes.
                  CHILD_CHECK(10, builds_of_call(ds[0], a.out) >= 0);
                  float* up = const_cast<float*>(static_cast<const float*>(a.blocks[0].ffn_up.weight));
                  VXGgml_InvalidateHostBuffer(up);
                  for (int64_t i = 0; i < a.spec.D * a.spec.F; ++i) up[i] = -up[i];
                  CHILD_CHECK(11, builds_of_call(ds[0], a.out) == 1);
                  CHILD_CHECK(12, builds_of_call(ds[0], a.out) == 0);
                  return 0;
              }),
              0);
}

}  // namespace
