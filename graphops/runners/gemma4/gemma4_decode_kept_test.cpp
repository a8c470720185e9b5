// The kept decode graphs of the replaying backend types (the CPU standing in for types 3
// and 4): replays against the double model, the rebuild every 256 positions, the debug
// check, the copied F16 window, caches that cannot stay resident, and two-rank plans.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "runners/gemma4/gemma4_decode_cache.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/capture_output.h"
#include "testing/gemma4_model.h"
#include "testing/test_backend.h"

namespace {

using vxg_gemma4::G4DecodeCache;
using vxg_gemma4::g_g4dc_pools;
using vxg_test::Gemma4Feed;
using vxg_test::Gemma4Model;
using vxg_test::Gemma4Reference;
using vxg_test::Gemma4Spec;
using vxg_test::max_scaled_diff;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

// Against the double model: see the rebuilt decode's tests; a flipped rounding of the
// Q8_0 product's quantized activations adds up to 1e-2 now and then.
constexpr double kLogitTol = 2e-2, kF16LogitTol = 3e-2;
// Two ranks sum in another order; the same flips keep it from rounding error alone.
constexpr double kRankTol = 2e-3;

int run_standin(int type, const std::function<int()>& body) {
    return vxg_test::run_in_child([&] {
        if (type == vxg::kBackendCuda) vxg::cpu_stands_in_for_cuda_for_tests(true);
        else vxg::cpu_stands_in_for_vulkan_for_tests(true);
        if (!vxg::ensure_backend(type)) return 90;
        return body();
    });
}

// The rank's in-use slots.
std::vector<G4DecodeCache*> kept(int rank = 0) {
    std::vector<G4DecodeCache*> out;
    for (G4DecodeCache& s : g_g4dc_pools[rank].slots)
        if (s.in_use) out.push_back(&s);
    return out;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Positions first .. last with caches holding the double model's rows of 0 .. first - 1.
int decode_from_filled_caches(Gemma4Model& m, int first, int last, double tol, std::vector<G4DecodeCache*>* slots) {
    Gemma4Reference ref(m);
    const auto x = m.inputs(last + 1, 21);
    const auto tok = m.tokens(last + 1, 22);
    for (int p = 0; p < first; ++p) ref.step(p, x[size_t(p)], tok[size_t(p)]);
    for (int l = 0; l < int(m.spec().layers.size()); ++l) {
        if (m.source(l) != l) continue;
        for (bool values : {false, true}) {
            const std::vector<uint8_t> bytes = ref.cache_bytes(l, values);
            std::memcpy(m.cache_data(l, values), bytes.data(), bytes.size());
        }
    }
    for (int p = first; p <= last; ++p) {
        const auto want = ref.step(p, x[size_t(p)], tok[size_t(p)]);
        std::vector<float> h = x[size_t(p)], logits;
        if (m.decode(p, h, tok[size_t(p)], logits) != 1) return 10;
        if (max_scaled_diff(logits, want.logits) > tol) return 11;
        const auto k = kept();
        if (k.size() != 1) return 12;
        if (slots) slots->push_back(k[0]);
    }
    return 0;
}

Gemma4Spec long_caches(Gemma4Spec spec, int rows) {
    for (auto& l : spec.layers)
        if (!l.ring) l.capacity = rows;
    return spec;
}

TEST(Gemma4DecodeKept, ReplaysFromFilledCachesRebuildingOnceAt256WithCleanDebugLines) {
    const int status = run_standin(vxg::kBackendCuda, [] {
        setenv("VX_GEMMA4_FD_DEBUG", "1", 1);
        Gemma4Model m(long_caches(Gemma4Spec::standard(), 300));
        std::vector<G4DecodeCache*> slots;
        int result = 0;
        const std::string err = vxg_test::capture_output(stderr, [&] {
            result = decode_from_filled_caches(m, 250, 260, kLogitTol, &slots);
        });
        if (result) return result;
        // Built at 250, replayed to 255, rebuilt when the global window grows at 256.
        std::string phases;
        for (size_t at = err.find("[g4-fd "); at != std::string::npos; at = err.find("[g4-fd ", at + 1))
            phases += err.compare(at, 14, "[g4-fd replay]") == 0 ? 'r' : err.compare(at, 21, "[g4-fd build-persist]") == 0 ? 'b' : '?';
        if (phases != "brrrrrbrrrr") return 20;
        if (count(err, "null-buffer findings=0") != 11 || count(err, "HAS NULL BUFFER") != 0) return 21;
        // One slot throughout.
        for (G4DecodeCache* s : slots)
            if (s != slots[0]) return 23;
        if (slots[0]->len[1] != 300 || slots[0]->len[0] != 8) return 25;
        VXGgml_Gemma4ResetDecodeCache();
        if (!kept().empty()) return 26;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4DecodeKept, F16CachesThroughTheCopiedWindowMatch) {
    const int status = run_standin(vxg::kBackendCuda, [] {
        Gemma4Spec spec = long_caches(Gemma4Spec::standard(), 320);
        spec.kv_type = 1;
        // 256 of 320 rows, head width 64: the window is copied contiguous for the kernel.
        for (auto& l : spec.layers)
            if (!l.ring) l.head_dim = 64;
        Gemma4Model m(spec);
        return decode_from_filled_caches(m, 250, 255, kF16LogitTol, nullptr);
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4DecodeKept, TypeFourKeepsGraphsAndCachesThatCannotStayResidentAreNotKept) {
    const int status = run_standin(vxg::kBackendVulkan, [] {
        {
            Gemma4Model m(Gemma4Spec::standard());
            if (int r = decode_from_filled_caches(m, 0, 5, kLogitTol, nullptr)) return r;
            VXGgml_Gemma4ResetDecodeCache();
        }
        // Caches off the buffer alignment and no room for device copies: their rows
        // come back through the call's own memory and no graph is kept over them.
        VXGgml_SetDeviceCopyBudget(1);
        Gemma4Spec spec = Gemma4Spec::standard();
        spec.cache_offset = 4;
        Gemma4Model m(spec);
        Gemma4Reference ref(m);
        const auto x = m.inputs(4, 2);
        for (int p = 0; p < 4; ++p) {
            const auto want = ref.step(p, x[size_t(p)], 1);
            std::vector<float> h = x[size_t(p)], logits;
            if (m.decode(p, h, 1, logits) != 1) return 30;
            if (max_scaled_diff(logits, want.logits) > kLogitTol) return 31;
            if (!kept().empty()) return 32;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Gemma4DecodeKept, TwoRankPlansOfHeadsAndFeedForwardRowsEqualOneRank) {
    const int status = run_standin(vxg::kBackendCuda, [] {
        if (VXGgml_TensorParallelInitLoopback(vxg::kBackendCuda, 2) != 1) return 2;
        Gemma4Model m(Gemma4Spec::standard());
        const auto x = m.inputs(6, 8);
        const auto tok = m.tokens(6, 9);
        for (int p = 0; p < 6; ++p) {
            std::vector<float> h1 = x[size_t(p)], one;
            if (m.decode(p, h1, tok[size_t(p)], one) != 1) return 3;
            std::vector<void*> plans(2, nullptr);
            std::vector<std::vector<float>> h(2, x[size_t(p)]), logits(2);
            for (int rank = 0; rank < 2; ++rank) {
                VXGgml_SetActiveDevice(rank);
                Gemma4Feed f;
                f.tp_degree = 2;
                f.plan_out = &plans[size_t(rank)];
                if (m.decode(p, h[size_t(rank)], tok[size_t(p)], logits[size_t(rank)], f, rank, 2) != 1) return 4;
                if (!plans[size_t(rank)]) return 5;
            }
            VXGgml_SetActiveDevice(0);
            if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 6;
            for (int rank = 0; rank < 2; ++rank)
                if (max_scaled_diff(logits[size_t(rank)], std::vector<double>(one.begin(), one.end())) > kRankTol)
                    return 7 + rank;
        }
        VXGgml_Gemma4ResetDecodeCache();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
