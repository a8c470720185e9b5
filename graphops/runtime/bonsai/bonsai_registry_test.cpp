// Registration rules of Bonsai weight transforms and the sharing of identical rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graphops.h"
#include "runtime/bonsai/bonsai_registry.h"
#include "runtime/core/last_error.h"

namespace {

// One rejected registration: what labels the row in failure output, and null_weight replaces the
// key with nullptr.
struct Params {
    const char* what;
    bool null_weight;
    int width, block, direction, lane_width, lanes_per_group, groups;
};

int register_with(const void* weight, const Params& p, const std::vector<float>& signs) {
    return VXGgml_BonsaiRegisterWeight(p.null_weight ? nullptr : weight, p.width, signs.data(), p.block, p.direction,
                                       p.lane_width, p.lanes_per_group, p.groups);
}

TEST(BonsaiRegistry, InvalidParametersAreRefused) {
    // Rows are built so that the named rule is the one that fails. Block 32 divides width 64
    // evenly, and the row-side case has a correct product, 32 * 2 * 2 = 128. In the product case
    // 16 * 2 * 2 = 64 misses the width of 128.
    const Params cases[] = {
        {"width 0", false, 0, 64, 0, 0, 0, 1},          {"null weight", true, 64, 64, 0, 0, 0, 1},
        {"block 32", false, 64, 32, 0, 0, 0, 1},        {"width not a block multiple", false, 96, 64, 0, 0, 0, 1},
        {"direction 2", false, 64, 64, 2, 0, 0, 1},     {"groups 0", false, 64, 64, 0, 0, 0, 0},
        {"groups on row side", false, 128, 64, 1, 32, 2, 2}, {"groups product", false, 128, 64, 0, 16, 2, 2},
        {"lane width 0", false, 128, 64, 0, 0, 64, 2},
    };
    const std::vector<float> signs(128, 1.0f);
    int weight = 0;
    for (const Params& p : cases) {
        EXPECT_EQ(register_with(&weight, p, signs), 0) << p.what;
        EXPECT_EQ(std::string(VXGgml_GetLastError()), "Bonsai: invalid weight transform parameters") << p.what;
    }
    // Null signs need a direct call, because register_with takes its signs from a vector.
    EXPECT_EQ(VXGgml_BonsaiRegisterWeight(&weight, 64, nullptr, 64, 0, 0, 0, 1), 0);
    EXPECT_FALSE(vxg::bonsai_weight_has_transform(&weight));
}

TEST(BonsaiRegistry, SignsMustBeExactlyPlusOrMinusOne) {
    int weight = 0;
    for (float bad : {0.5f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f}) {
        std::vector<float> signs(64, -1.0f);
        // The bad value sits in the middle of otherwise valid signs, so a check of the first
        // element alone would not catch it.
        signs[17] = bad;
        EXPECT_EQ(VXGgml_BonsaiRegisterWeight(&weight, 64, signs.data(), 64, 0, 0, 0, 1), 0) << bad;
        EXPECT_EQ(std::string(VXGgml_GetLastError()), "Bonsai: transform signs must be +1 or -1");
    }
}

TEST(BonsaiRegistry, SecondRegistrationFailsAndKeepsTheFirst) {
    int weight = 0;
    const std::vector<float> plus(64, 1.0f), minus(64, -1.0f);
    vxg::set_last_error("earlier");
    ASSERT_EQ(VXGgml_BonsaiRegisterWeight(&weight, 64, plus.data(), 64, 0, 0, 0, 1), 1);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "earlier");  // success leaves the last error alone
    // Valid parameters on their own, with other signs and the other direction, so the refusal can
    // come only from the pointer being taken already.
    EXPECT_EQ(VXGgml_BonsaiRegisterWeight(&weight, 64, minus.data(), 64, 1, 0, 0, 1), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), "Bonsai: weight already registered");
    EXPECT_EQ(vxg::bonsai_find_transform(&weight)->signs[0], 1.0f);
    VXGgml_BonsaiUnregisterWeight(&weight);
    EXPECT_FALSE(vxg::bonsai_weight_has_transform(&weight));
    VXGgml_BonsaiUnregisterWeight(&weight);  // unknown pointers are ignored
}

TEST(BonsaiRegistry, IdenticalRotationsShareOneTransform) {
    int w1 = 0, w2 = 0, w3 = 0;
    std::vector<float> signs(128, 1.0f);
    signs[3] = -1.0f;
    // With one group the regrouping numbers are kept but not validated.
    ASSERT_EQ(VXGgml_BonsaiRegisterWeight(&w1, 128, signs.data(), 128, 0, 7, 9, 1), 1);
    ASSERT_EQ(VXGgml_BonsaiRegisterWeight(&w2, 128, signs.data(), 128, 0, 7, 9, 1), 1);
    // Changing the array after two registrations does not touch them, since the registry holds its
    // own copy. The third weight now differs from them in one sign, which is enough to get a
    // separate Transform.
    signs[4] = -1.0f;
    ASSERT_EQ(VXGgml_BonsaiRegisterWeight(&w3, 128, signs.data(), 128, 0, 7, 9, 1), 1);
    // A weak pointer adds no owner, so expired() reports exactly when the registry lets go of the
    // shared Transform.
    std::weak_ptr<vxg::Transform> shared = vxg::bonsai_find_transform(&w1);
    EXPECT_EQ(shared.lock(), vxg::bonsai_find_transform(&w2));
    EXPECT_NE(shared.lock(), vxg::bonsai_find_transform(&w3));

    VXGgml_BonsaiUnregisterWeight(&w1);
    // The entry of w2 still owns the transform after w1 is gone; removing w2 below drops the last
    // owner.
    EXPECT_FALSE(shared.expired());
    EXPECT_EQ(vxg::bonsai_find_transform(&w2)->lane_width, 7);
    VXGgml_BonsaiUnregisterWeight(&w2);
    EXPECT_TRUE(shared.expired());
    VXGgml_BonsaiUnregisterWeight(&w3);
    EXPECT_EQ(vxg::bonsai_find_transform(&w3), nullptr);
}

}  // namespace
