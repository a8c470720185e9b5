// Arena runs that need a process of their own (loopback ranks and the backend type are
// set up once per process): the fence of a sequence whose state was lost in a global
// reset, and the arena under backend type 3.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "graphops/qwen4exp.h"
#include "graphops/qwen4exp_arena.h"
#include "graphops/tensor_parallel.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/q4e_arena_kit.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Q4eArenaCall;
using vxg_test::Q4eArenaSeq;

std::string last_error() { return VXGgml_GetLastError() ? VXGgml_GetLastError() : ""; }

constexpr const char* kLost =
    "qwen4exp arena: state lost during global cache reset; reset this conversation before reuse";

// Steps four batches on rank 1, resets the cache while that rank is hidden, then checks that a
// flush, a block call and a batched step on sequence a all fail until it is released. Each check
// returns its own number, so the child's status tells which one broke.
TEST(Q4eArenaFence, AStateLostInAResetFencesItsSequenceUntilReleased) {
    const int status = vxg_test::run_in_child([] {
        if (!vxg_test::ensure_test_backend()) return 90;
        if (VXGgml_TensorParallelInitLoopback(vxg_test::backend_type(), 2) != 1) return 2;
        // Lowering the device count to 1 later hides rank 1 but not rank 0, so the work has to be
        // on rank 1.
        VXGgml_SetActiveDevice(1);
        const vxg_test::Q4eDims dims = vxg_test::q4e_arena_dims();
        const std::vector<float> table = vxg_test::q4e_embedding_table(dims, 3);
        // Holding the sequences by unique_ptr keeps the raw pointers in call.seqs valid while this
        // vector grows.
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
        // Sizes 2, 3, 4 and 5 make 14 sequences, and they stay claimed; the batch of 6 further
        // down depends on that to find no free entry.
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
        // The touch hook walks just the ranks below the device count, so rank 1 has to be back for
        // it to find the fenced slot.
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
        // Release goes by value_cache while the flushes use delta_state and key_cache: each of
        // these buffers leads to the same slot. Afterwards no slot holds key_cache, so the flush
        // has nothing to do and returns 1.
        const void* holder = a.m.value_cache;
        VXGgml_Qwen4ExpReleaseSeqState(&holder, 1);
        if (VXGgml_Qwen4ExpArenaFlushHostPointerStatus(a.m.key_cache) != 1) return 10;
        return 0;
    });
    EXPECT_EQ(status, 0);
}


// Checks batched arena logits against references stepped one sequence at a time. Each arena
// sequence has a twin with the same seed and prefill, so both sides start from equal state; 3 and
// 6 rows put the two at different positions in one batch.
TEST(Q4eArenaType3, StepsEqualOneRowSpans) {
    const int status = vxg_test::run_in_child([] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 1;
        const vxg_test::Q4eDims dims = vxg_test::q4e_arena_dims();
        const std::vector<float> table = vxg_test::q4e_embedding_table(dims, 3);
        Q4eArenaSeq a(61, dims), b(61, dims), a_ref(61, dims), b_ref(61, dims);
        for (auto [s, rows] : {std::pair{&a, 3}, std::pair{&b, 6}, std::pair{&a_ref, 3}, std::pair{&b_ref, 6}})
            if (s->prefill(rows, 7) != 1) return 2;
        Q4eArenaCall call;
        call.seqs = {&a, &b};
        call.table = &table;
        call.tokens = {4, 7};
        for (int step = 0; step < 2; ++step) {
            if (call.run() != 1) return 3;
            Q4eArenaSeq* refs[2] = {&a_ref, &b_ref};
            for (int i = 0; i < 2; ++i) {
                const std::vector<float> want = refs[i]->span_step(table, call.tokens[size_t(i)]);
                if (want.size() != size_t(dims.vocab)) return 4;
                // The allowance grows with the value: a wanted logit of 4 may be off by 2e-5 * 5 =
                // 1e-4.
                for (int v = 0; v < dims.vocab; ++v)
                    if (std::fabs(call.logits[size_t(i * dims.vocab + v)] - want[size_t(v)]) >
                        2e-5 * (1 + std::fabs(want[size_t(v)])))
                        return 5;
            }
            ++a.pos;
            ++b.pos;
            call.tokens = call.out;
        }
        VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
