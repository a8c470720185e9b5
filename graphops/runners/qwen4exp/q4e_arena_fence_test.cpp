// A sequence whose arena state could not be written back during a global reset stays
// fenced until it is released. Runs in a child of its own: the loopback ranks are set up
// once per process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "graphops/qwen4exp_arena.h"
#include "graphops/tensor_parallel.h"
#include "runtime/core/runtime_state.h"
#include "testing/q4e_arena_kit.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Q4eArenaCall;
using vxg_test::Q4eArenaSeq;

std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

constexpr const char* kLost =
    "qwen4exp arena: state lost during global cache reset; reset this conversation before reuse";

TEST(Q4eArenaFence, AStateLostInAResetFencesItsSequenceUntilReleased) {
    const int status = vxg_test::run_in_child([] {
        if (!vxg_test::ensure_test_backend()) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2) != 1) return 2;
        VXGgml_SetActiveDevice(1);
        const vxg_test::Q4eDims dims = vxg_test::q4e_arena_dims();
        const std::vector<float> table = vxg_test::q4e_embedding_table(dims, 3);
        std::vector<std::unique_ptr<Q4eArenaSeq>> seqs;
        auto batch = [&](int size) {
            Q4eArenaCall call;
            call.table = &table;
            call.device = 1;
            for (int i = 0; i < size; ++i) {
                seqs.push_back(std::make_unique<Q4eArenaSeq>(51, dims));
                if (seqs.back()->prefill(2, 6) != 1) return Q4eArenaCall{};
                call.seqs.push_back(seqs.back().get());
                call.tokens.push_back(i);
            }
            return call;
        };
        // Four entries on rank 1, each holding sequences with unwritten rows.
        std::vector<Q4eArenaCall> calls;
        for (int size = 2; size <= 5; ++size) {
            calls.push_back(batch(size));
            if (calls.back().seqs.empty() || calls.back().run() != 1) return 3;
        }
        Q4eArenaSeq& a = *calls.front().seqs.front();
        // The rank goes away before the reset, then comes back.
        vxg::g_device_count.store(1);
        VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
        if (last_error() !=
            "qwen4exp arena: state flush failed during global cache reset; reset affected conversations before reuse")
            return 4;
        vxg::g_device_count.store(2);
        if (VXGgml_Qwen4ExpArenaFlushHostPointerStatus(a.m.delta_state.data()) != 0 || last_error() != kLost) return 5;
        std::vector<float> hidden = vxg_test::q4e_hidden(7, 1, dims);
        const auto& d = dims;
        if (VXGgml_Qwen4ExpGdnBlock(&a.kit.gdn[0], hidden.data(), d.H, d.n, d.M, 1, d.Dk, d.Dv, d.eps, d.Hk, d.Hv,
                                    d.C, 0) != 0 ||
            last_error().find(kLost) == std::string::npos)
            return 6;
        if (calls.front().run() != -1 || last_error() != kLost) return 7;
        Q4eArenaCall fresh = batch(6);
        if (fresh.seqs.empty() || fresh.run() != 0 ||
            last_error() != "qwen4exp arena: all entries fenced after failed state flush; reset affected conversations")
            return 8;
        // A later reset still reports the fence it keeps.
        VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
        if (last_error().find("state flush failed") == std::string::npos) return 9;
        const void* holder = a.m.value_cache;
        VXGgml_Qwen4ExpReleaseSeqState(&holder, 1);
        if (VXGgml_Qwen4ExpArenaFlushHostPointerStatus(a.m.key_cache) != 1) return 10;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
