/*
 * Runs tqs_windows over a table of calls and compares all four results with values worked out by
 * hand. The cases cover a short prefix, a moved window start, the capacity limits and the choice
 * of ring mode by backend and fill.
 */
#include <gtest/gtest.h>

#include "runners/tarn_sable/tarn_sable_args.h"
#include "runtime/core/runtime_state.h"

namespace vxg_tarn_sable {
namespace {

TqsForwardArgs call(int n_past, int rows, int kv_capacity, int ring_capacity, int window) {
    // The remaining fields stay zero or null, which is enough because tqs_windows reads just these
    // five.
    TqsForwardArgs a{};
    a.n_past = n_past;
    a.n_rows = rows;
    a.kv_capacity = kv_capacity;
    a.ring_capacity = ring_capacity;
    a.sliding_window = window;
    return a;
}

TEST(TqsWindows, WindowsFollowThePositionsRoundedToWholeBlocks) {
    struct Case {
        const char* name;
        TqsForwardArgs a;
        int type;
        TqsWindows want;
    };
    // Expected values are global_len, ring_start, ring_len, ring_mode. In the capacity case 5001
    // positions round up to 5120 but are capped at 5001, and the ring length at 5001 - 768 = 4233.
    const std::vector<Case> cases = {
        {"short prefix", call(9, 1, 8192, 0, 4096), vxg::kBackendCpu, {256, 0, 256, false}},
        {"window from block 3", call(5000, 1, 8192, 0, 4096), vxg::kBackendCpu, {5120, 768, 4352, false}},
        {"capacity bounds both", call(5000, 1, 5001, 0, 4096), vxg::kBackendCpu, {5001, 768, 4233, false}},
        {"ring not yet full", call(3, 2, 64, 16, 6), vxg::kBackendCpu, {64, 0, 16, false}},
        {"ring wrapped", call(15, 2, 64, 16, 6), vxg::kBackendCpu, {64, 0, 16, true}},
        {"gpu reads the whole ring", call(0, 1, 64, 16, 6), vxg::kBackendCuda, {64, 0, 16, true}},
        {"stand-in metal does not", call(0, 1, 64, 16, 6), vxg::kBackendMetal, {64, 0, 16, false}},
    };
    for (const Case& c : cases) {
        const TqsWindows w = tqs_windows(c.a, c.type);
        EXPECT_EQ(w.global_len, c.want.global_len) << c.name;
        EXPECT_EQ(w.ring_start, c.want.ring_start) << c.name;
        EXPECT_EQ(w.ring_len, c.want.ring_len) << c.name;
        EXPECT_EQ(w.ring_mode, c.want.ring_mode) << c.name;
    }
}

}  // namespace
}  // namespace vxg_tarn_sable
