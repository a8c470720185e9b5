// What Qwen-Image 2.1 does when the device runs short: a graph build with less than
// 512 MiB to spare drops the rank's retained graphs first, and a prefix cache larger
// than half the free memory is declined. The rank's backend is a fake GPU device.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/fake_gpu_device.h"
#include "testing/fake_gpu_rank.h"
#include "testing/graph_test_util.h"
#include "testing/qi21_graph_builds.h"
#include "testing/qwen_image21_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Qi21Model;
using vxg_test::Qi21Spec;

#define CHILD_CHECK(n, cond) \
    do {                     \
        if (!(cond)) return n; \
    } while (0)

constexpr size_t kGiB = size_t(1) << 30;

using vxg_test::on_fake_gpu;

TEST(QwenImage21Memory, ABuildShortOfHeadroomDropsTheRanksRetainedGraphs) {
    for (bool short_of_memory : {false, true}) {
        SCOPED_TRACE(short_of_memory);
        EXPECT_EQ(on_fake_gpu([&](vxg_test::FakeGpuDevice& gpu) {
                      Qi21Model a(Qi21Spec{}, 61), b(Qi21Spec{}, 63), c(Qi21Spec{}, 65);
                      VXGQi21Desc da = a.desc(), db = b.desc(), dc = c.desc();
                      CHILD_CHECK(1, vxg_test::qi21_builds_during([&] {
                                         VXGgml_QwenImage21Forward(&da);
                                         VXGgml_QwenImage21Forward(&db);
                                     }) == 2);
                      CHILD_CHECK(2, vxg_test::qi21_builds_during([&] { VXGgml_QwenImage21Forward(&db); }) == 0);
                      // 100 MiB free beyond what the graph needs is under the 512 MiB kept spare.
                      if (short_of_memory) gpu.set_memory(size_t(100) << 20, 16 * kGiB);
                      int rc = 0;
                      c.poison_output();
                      CHILD_CHECK(3, vxg_test::qi21_builds_during([&] { rc = VXGgml_QwenImage21Forward(&dc); }) == 1);
                      CHILD_CHECK(4, rc == 1);
                      CHILD_CHECK(5, vxg_test::max_rel_diff(c.output(), vxg_test::qi21_reference(dc)) < 2e-3);
                      gpu.set_memory(8 * kGiB, 16 * kGiB);
                      b.poison_output();
                      // c took the older slot (a's); b survives unless the build cleared both.
                      const int b_builds = vxg_test::qi21_builds_during([&] { VXGgml_QwenImage21Forward(&db); });
                      CHILD_CHECK(6, b_builds == (short_of_memory ? 1 : 0));
                      CHILD_CHECK(7, vxg_test::max_rel_diff(b.output(), vxg_test::qi21_reference(db)) < 2e-3);
                      return 0;
                  }),
                  0);
    }
}

TEST(QwenImage21Memory, APrefixCacheOverHalfTheFreeMemoryIsDeclined) {
    EXPECT_EQ(on_fake_gpu([&](vxg_test::FakeGpuDevice& gpu) {
                  Qi21Model m(Qi21Spec{}, 67);
                  int declined_key = 0, kept_key = 0;
                  VXGQi21Desc d = m.desc();
                  // Keys and values in F16, the attention's type here: (8 + 8) bytes per head row
                  // x 2 heads x 5 prefix tokens x 2 layers.
                  const size_t need = 320;
                  gpu.set_memory(2 * need - 2, 16 * kGiB);
                  d.cache_key = &declined_key;
                  testing::internal::CaptureStderr();
                  m.poison_output();
                  const int declined = VXGgml_QwenImage21Forward(&d);
                  const std::string err = testing::internal::GetCapturedStderr();
                  CHILD_CHECK(1, declined == 4);
                  CHILD_CHECK(2, err.find("[qwen21] prefix KV cache declined: 5 prefix tokens need 0.0 MiB (f16)") == 0);
                  CHILD_CHECK(3, vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)) < 2e-3);
                  VXGQi21PrefixCacheInfo info;
                  VXGgml_QwenImage21GetPrefixCacheInfo(&declined_key, &info);
                  CHILD_CHECK(4, info.state == 2 && info.bytes == int64_t(need));
                  gpu.set_memory(2 * need, 16 * kGiB);
                  d.cache_key = &kept_key;
                  CHILD_CHECK(5, VXGgml_QwenImage21Forward(&d) == 2);
                  m.poison_output();
                  CHILD_CHECK(6, VXGgml_QwenImage21Forward(&d) == 3);
                  CHILD_CHECK(7, vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)) < 2e-3);
                  return 0;
              }),
              0);
}

}  // namespace
