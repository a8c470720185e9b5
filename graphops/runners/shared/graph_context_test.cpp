// A runner's context grows with its graph from the fixed size up, and a graph no context
// can hold gets none.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "ggml.h"
#include "runners/shared/graph_context.h"

namespace {

TEST(GraphContext, GrowsFromTheFixedSizeAndRefusesWhatNoGraphHolds) {
    constexpr uint64_t kFloor = 32u << 20;
    enum Want { kFixed, kGrown, kNone };
    const struct {
        const char* what;
        uint64_t nodes;
        Want want;
    } cases[] = {
        {"a 60-layer model's graph", 60 * 128 + 512, kFixed},
        {"2^20 nodes", 1u << 20, kGrown},
        // Metadata past 16 GiB: no call may ask for it.
        {"the most nodes a graph counts", INT_MAX, kNone},
        {"one node more than a graph counts", uint64_t(INT_MAX) + 1, kNone},
        {"a node count of all ones", UINT64_MAX, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t bytes = vxg::graph_context_bytes(c.nodes, kFloor);
        if (c.want == kNone) EXPECT_EQ(bytes, 0u);
        if (c.want == kFixed) EXPECT_EQ(bytes, kFloor);
        if (c.want == kGrown) EXPECT_GT(bytes, kFloor);
    }
}

// A context of that size takes the graph and as many tensors as it has nodes and leaves.
TEST(GraphContext, AContextOfThatSizeTakesTheGraphAndItsTensors) {
    constexpr uint64_t kNodes = 100000;
    const uint64_t bytes = vxg::graph_context_bytes(kNodes, 0);
    ggml_context* ctx = ggml_init({size_t(bytes), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ggml_new_graph_custom(ctx, kNodes, false), nullptr);
    for (uint64_t i = 0; i < 2 * kNodes; ++i) ASSERT_NE(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8), nullptr) << i;
    ggml_free(ctx);
}

}  // namespace
