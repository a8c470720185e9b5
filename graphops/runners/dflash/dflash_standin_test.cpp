// The kept DFlash graphs on the CPU through the test switches of backend types 3 and 4:
// inject and draft build once, then replay at new rows and tokens, both against the
// double model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "graphops.h"
#include "runners/dflash/dflash_cache.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/dflash_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_dflash::g_df_counts;
using vxg_test::DFlashDraftOut;
using vxg_test::DFlashModel;
using vxg_test::DFlashSpec;

// Runs during static initialisation, ahead of the tests. The last argument 0 leaves a value that
// is already set in the environment alone.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;
constexpr double kRowTol = 1e-4, kProbTol = 1e-4;

// The kept path on the CPU through the type-3 and type-4 switches.
TEST(DFlashStandIn, KeptGraphsReplayOnTypesThreeAndFour) {
    for (int type : {vxg::kBackendCuda, vxg::kBackendVulkan}) {
        // Each type gets its own child process, so the switch, the chosen backend and the replay
        // counters start fresh. The return value becomes the status, and its number tells which
        // step failed.
        const int status = vxg_test::run_in_child([type] {
            if (type == vxg::kBackendCuda) vxg::cpu_stands_in_for_cuda_for_tests(true);
            else vxg::cpu_stands_in_for_vulkan_for_tests(true);
            if (!vxg::ensure_backend(type)) return 90;
            DFlashModel m(DFlashSpec{}, 10);
            for (int round = 0; round < 2; ++round) {
                const std::vector<int64_t> slots = round == 0 ? std::vector<int64_t>{0, 1, 2}
                                                              : std::vector<int64_t>{3, 4, 5};
                const std::vector<int32_t> pos = round == 0 ? std::vector<int32_t>{0, 1, 2}
                                                            : std::vector<int32_t>{3, 4, 5};
                const auto f = m.features(3, 20 + uint32_t(round));
                if (m.inject(f.data(), 3, slots, pos) != 1) return 10;
                m.ref_inject(f, 3, slots, pos);
                if (m.written_rows_diff(slots) > kRowTol) return 11;
                // The second round shows the first round's rows as well: positions 0 to 2 at
                // first, then 0 to 5, with -1 for rows still unwritten.
                std::vector<int32_t> ctx(12, -1);
                for (int j = 0; j < 3 * (round + 1); ++j) ctx[size_t(j)] = j;
                // The block starts just past the context, at 3 and then at 6, so the written rows
                // stay visible to it.
                const std::vector<int32_t> tok = {7, 8, 9}, bpos = {3 * (round + 1), 7, 8};
                DFlashDraftOut out;
                if (m.draft(tok, bpos, ctx, out) != 1) return 12;
                const auto ref = m.ref_draft(tok, bpos, ctx);
                for (size_t i = 0; i < tok.size(); ++i)
                    if (out.ids[i] != ref.ids[i] || std::fabs(out.probs[i] - ref.probs[i]) > kProbTol) return 13;
            }
            // Two rounds of equal sizes mean one build and one replay for each graph; fewer
            // replays would show that the kept path was not taken.
            if (g_df_counts.inject_replays != 1 || g_df_counts.draft_replays != 1) return 14;
            VXGgml_DFlashResetCaches();
            return 0;
        });
        EXPECT_EQ(status, 0) << "type " << type;
    }
}

}  // namespace
