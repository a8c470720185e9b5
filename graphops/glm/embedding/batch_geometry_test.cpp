/*
 * Checks choose_geometry against a table of batches whose expected rows, padded spans and base
 * slots are written out in full. One loop runs each row and compares the result field by field,
 * with the row's label naming a failure. No file, backend or model is involved.
 */
#include "glm/embedding/batch_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace vxg_embeddings {
namespace {

struct GeometryCase {
    const char* label;
    std::vector<int32_t> lengths;
    bool cpu;
    int32_t multiple, context;
    int32_t a, b;
    bool ragged;
    std::vector<int> padded;
    std::vector<int64_t> base;
};

TEST(EmbeddingGeometry, LayoutsFollowTheBackendAndTheLengths) {
    // For lengths 3, 17 and 16 with multiple 16, the padded spans are 16, 32 and 16, so the row
    // holds 64 slots and the bases are 0, 16 and 48.
    const GeometryCase cases[] = {
        {"one sequence on the CPU pads", {5}, true, 16, 40, 16, 1, false, {}, {0}},
        {"padding stops at the context", {5}, true, 16, 12, 12, 1, false, {}, {0}},
        {"one sequence elsewhere", {5}, false, 16, 40, 5, 1, false, {}, {0}},
        {"equal lengths on the CPU", {6, 6, 6}, true, 4, 40, 8, 3, false, {}, {0, 8, 16}},
        {"equal lengths elsewhere", {6, 6}, false, 16, 40, 6, 2, false, {}, {0, 6}},
        {"ragged on the CPU", {3, 17, 16}, true, 16, 40, 64, 1, true, {16, 32, 16}, {0, 16, 48}},
        {"ragged on the CPU, multiple 4", {3, 5}, true, 4, 40, 12, 1, true, {4, 8}, {0, 4}},
        {"ragged elsewhere packs", {3, 5}, false, 16, 40, 8, 1, true, {}, {0, 3}},
    };
    for (const GeometryCase& c : cases) {
        const batch_geometry g = choose_geometry(c.lengths.data(), int(c.lengths.size()), c.cpu, c.multiple, c.context);
        EXPECT_EQ(g.row_length, c.a) << c.label;
        EXPECT_EQ(g.row_count, c.b) << c.label;
        EXPECT_EQ(g.outputs, int(c.lengths.size())) << c.label;
        EXPECT_EQ(g.ragged, c.ragged) << c.label;
        EXPECT_EQ(g.padded, c.padded) << c.label;
        EXPECT_EQ(g.base, c.base) << c.label;
    }
}

}  // namespace
}  // namespace vxg_embeddings
