// Retained Qwen-Image 2.1 graphs: a replay equals a fresh build and builds nothing; a
// forgotten weight drops only what was built over it; a failure clears everything; the
// CPU backend builds every call. Backend type 3 runs through the CPU stand-in switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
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

// What every graph-keeping backend must do; 0 when it does, else the failed check.
int retained_checks(double tolerance) {
    Qi21Model a(Qi21Spec{}, 41), b(Qi21Spec{}, 43);
    VXGQi21Desc da = a.desc(), db = b.desc();
    int ra = 0;
    a.poison_output();
    CHILD_CHECK(1, vxg_test::qi21_builds_during([&] { ra = VXGgml_QwenImage21Forward(&da); }) == 1 && ra == 1);
    CHILD_CHECK(2, vxg_test::max_rel_diff(a.output(), vxg_test::qi21_reference(da)) < tolerance);
    a.next_step(5);
    a.poison_output();
    CHILD_CHECK(3, vxg_test::qi21_builds_during([&] { ra = VXGgml_QwenImage21Forward(&da); }) == 0 && ra == 1);
    const std::vector<float> replayed = a.output();
    CHILD_CHECK(4, vxg_test::max_rel_diff(replayed, vxg_test::qi21_reference(da)) < tolerance);
    VXGgml_QwenImage21ResetForwardCache();
    a.poison_output();
    CHILD_CHECK(5, vxg_test::qi21_builds_during([&] { VXGgml_QwenImage21Forward(&da); }) == 1);
    CHILD_CHECK(6, a.output() == replayed);  // rebuilt against replayed: the same graph, bit for bit

    // Two models share the two slots; their prefix caches live beside them.
    int ka = 0, kb = 0;
    CHILD_CHECK(7, vxg_test::qi21_builds_during([&] { VXGgml_QwenImage21Forward(&db); }) == 1);
    CHILD_CHECK(8, vxg_test::qi21_builds_during([&] {
                       VXGgml_QwenImage21Forward(&da);
                       VXGgml_QwenImage21Forward(&db);
                   }) == 0);
    VXGQi21Desc ca = da, cb = db;
    ca.cache_key = &ka;
    cb.cache_key = &kb;
    CHILD_CHECK(9, VXGgml_QwenImage21Forward(&ca) == 2 && VXGgml_QwenImage21Forward(&cb) == 2);
    VXGQi21PrefixCacheInfo info;
    VXGgml_InvalidateHostBuffer(const_cast<float*>(a.layers[1].k_norm.data()));
    VXGgml_QwenImage21GetPrefixCacheInfo(&ka, &info);
    CHILD_CHECK(10, info.state == 0);
    VXGgml_QwenImage21GetPrefixCacheInfo(&kb, &info);
    CHILD_CHECK(11, info.state == 1);
    CHILD_CHECK(12, vxg_test::qi21_builds_during([&] { VXGgml_QwenImage21Forward(&db); }) == 0);
    a.poison_output();
    CHILD_CHECK(13, vxg_test::qi21_builds_during([&] { VXGgml_QwenImage21Forward(&da); }) == 1);
    CHILD_CHECK(14, vxg_test::max_rel_diff(a.output(), vxg_test::qi21_reference(da)) < tolerance);

    // A failure clears every graph and cache.
    VXGQi21Desc bad = da;
    bad.size = 392;
    CHILD_CHECK(15, VXGgml_QwenImage21Forward(&bad) == 0);
    VXGgml_QwenImage21GetPrefixCacheInfo(&kb, &info);
    CHILD_CHECK(16, info.state == 0);
    CHILD_CHECK(17, vxg_test::qi21_builds_during([&] {
                        VXGgml_QwenImage21Forward(&da);
                        VXGgml_QwenImage21Forward(&db);
                    }) == 2);
    // Cached steps replay too.
    CHILD_CHECK(18, VXGgml_QwenImage21Forward(&cb) == 2);
    CHILD_CHECK(19, vxg_test::qi21_builds_during([&] { ra = VXGgml_QwenImage21Forward(&cb); }) == 1 && ra == 3);
    // A later step: the reference image rows and timestep row 1 stay.
    const std::vector<float> image = b.image, timestep = b.timestep;
    b.next_step(9);
    std::copy_n(image.begin(), 2 * b.spec().channels, b.image.begin());
    std::copy(timestep.begin() + 256, timestep.end(), b.timestep.begin() + 256);
    b.poison_output();
    CHILD_CHECK(20, vxg_test::qi21_builds_during([&] { ra = VXGgml_QwenImage21Forward(&cb); }) == 0 && ra == 3);
    CHILD_CHECK(21, vxg_test::max_rel_diff(b.output(), vxg_test::qi21_reference(cb)) < 10 * tolerance);
    VXGgml_ClearHostBufferCache();
    return 0;
}

int in_cuda_standin(bool pad_mask, double tolerance) {
    return vxg_test::run_in_child([&] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (pad_mask) setenv("VX_QWEN21_PAD_MASK", "1", 1);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        return retained_checks(tolerance);
    });
}

// Fresh processes first: a child must fork before this process has a backend.
// F16 keys and values (4.9e-4 relative), 4x; F32 ones through two layers, 1e-4.
TEST(QwenImage21RetainedCuda, ReplaysWithUnpaddedF16KeysAndValues) { EXPECT_EQ(in_cuda_standin(false, 2e-3), 0); }

TEST(QwenImage21RetainedCuda, ReplaysWithPaddedMasksOnEverySegment) { EXPECT_EQ(in_cuda_standin(true, 1e-4), 0); }

class QwenImage21Retained : public vxg_test::BackendTest {};

TEST_F(QwenImage21Retained, TheProcessBackendKeepsGraphsOnMetalAndRebuildsOnTheCpu) {
    if (vxg_test::backend_type() == 1) {
        EXPECT_EQ(retained_checks(2e-3), 0);  // the stand-in's F16 keys and values
        setenv("VX_QWEN21_GRAPH_REUSE", "0", 1);
    }
    // Without graph reuse every call builds and frees its graph.
    Qi21Model m(Qi21Spec{}, 47);
    VXGQi21Desc d = m.desc();
    EXPECT_EQ(vxg_test::qi21_builds_during([&] {
                  EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 1);
                  m.poison_output();
                  EXPECT_EQ(VXGgml_QwenImage21Forward(&d), 1);
              }),
              2);
    EXPECT_LT(vxg_test::max_rel_diff(m.output(), vxg_test::qi21_reference(d)), 2e-3);  // F16 keys and values
    unsetenv("VX_QWEN21_GRAPH_REUSE");
}

}  // namespace
