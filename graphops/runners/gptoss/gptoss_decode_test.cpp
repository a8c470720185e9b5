// Token-by-token decode of a tiny random model against longer prefills, the kept graph
// of the replaying backend types (the CPU standing in for one) and its plan mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "runners/gptoss/gptoss_decode_cache.h"
#include "runners/gptoss/gptoss_kv_windows.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/gptoss_model.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::GptOssModel;
using vxg_test::GptOssSpec;
using vxg_test::moe_max_rel_diff;

// The model is tiny: a few CPU threads keep the spin barriers cheap on a loaded machine.
const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }


// Prefill of prompt tokens, then decode to n tokens; each decode's logits against a
// prefill of positions 0 .. p on a model of its own. Returns the worst difference.
double decode_against_prefill(const GptOssSpec& spec, int prompt, int n) {
    GptOssModel m(spec), longer(spec);
    const auto x = m.inputs(n, 17);
    std::vector<float> logits, want;
    auto& r = m.records();
    EXPECT_EQ(m.prefill(r, x, 0, prompt, logits), 1) << last();
    double worst = 0;
    for (int p = prompt; p < n; ++p) {
        EXPECT_EQ(m.decode(r, vxg_test::token_row(x, p, spec.hidden), p, logits), 1) << last();
        // A fresh prefill each time: the longer model's windows are forgotten.
        for (auto& l : longer.records()) VXGgml_GptOssInvalidateKvCache(l.k_cache, l.v_cache);
        EXPECT_EQ(longer.prefill(longer.records(), x, 0, p + 1, want), 1) << last();
        worst = std::max(worst, moe_max_rel_diff(logits, vxg_test::widened(want)));
    }
    return worst;
}

// Fresh processes first: a child must fork before this process has a backend.
// The CPU standing in for backend type 3 runs the kept graph in a fresh process.
int in_standin_child(const std::function<int()>& body) {
    return vxg_test::run_in_child([&] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 90;
        return body();
    });
}

TEST(GptOssDecodeKept, ReplaysWithinRunsOf256PositionsAndMatchesTheBuiltGraph) {
    const int status = in_standin_child([] {
        GptOssSpec spec;
        spec.expert_type = 0;
        spec.cache_rows = 600;
        spec.kv_type = 1;
        GptOssModel m(spec);
        const auto x = m.inputs(6, 3);
        auto& r = m.records();
        std::vector<float> logits;
        const auto ref = vxg_test::gptoss_reference(m, x, 6);
        vxg_gptoss::GptOssDecodeCache* slot = nullptr;
        ggml_cgraph* first = nullptr;
        for (int p = 0; p < 6; ++p) {
            if (m.decode(r, vxg_test::token_row(x, p, spec.hidden), p, logits) != 1) return 10 + p;
            if (moe_max_rel_diff(logits, ref.logits[size_t(p)]) > 2e-2) return 20 + p;
            slot = vxg_gptoss::g_gptoss_dc_pools[0].find(r[0].attn_norm, r[0].k_cache);
            if (!slot) return 30;
            if (p == 0) first = slot->graph;
            if (slot->graph != first) return 31;  // replayed, not rebuilt
            if (slot->window_len[1] != 256 || slot->window_start[0] != 0) return 32;
        }
        // Crossing 256 rows changes the window geometry: a new graph.
        std::vector<float> h = vxg_test::token_row(x, 0, spec.hidden);
        if (m.decode(r, h, 256, logits) != 1) return 40;
        slot = vxg_gptoss::g_gptoss_dc_pools[0].find(r[0].attn_norm, r[0].k_cache);
        if (!slot || slot->window_len[1] != 512 || slot->window_start[0] != 0) return 41;
        VXGgml_GptOssResetDecodeCache();
        if (vxg_gptoss::g_gptoss_dc_pools[0].find(r[0].attn_norm, r[0].k_cache)) return 42;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(GptOssDecodeKept, TwoRankPlanEqualsOneRank) {
    const int status = in_standin_child([] {
        if (VXGgml_TensorParallelInitLoopback(vxg::kBackendCuda, 2) != 1) return 2;
        GptOssSpec spec;
        spec.expert_type = 0;
        GptOssModel m(spec);
        const auto x = m.inputs(4, 5);
        std::vector<float> one, two, unused;
        auto& r1 = m.records(0, 1);
        for (int p = 0; p < 4; ++p) {
            if (m.decode(r1, vxg_test::token_row(x, p, spec.hidden), p, one) != 1) return 3;
            std::vector<void*> plans(2);
            std::vector<std::vector<float>> hidden(2, vxg_test::token_row(x, p, spec.hidden));
            for (int rank = 0; rank < 2; ++rank) {
                VXGgml_SetActiveDevice(rank);
                if (m.decode_plan(m.records(rank, 2), hidden[size_t(rank)], p, rank == 0 ? two : unused, 2,
                                  &plans[size_t(rank)]) != 1)
                    return 4;
            }
            VXGgml_SetActiveDevice(0);
            if (VXGgml_TensorParallelExecutePlans(plans.data(), 2) != 1) return 5;
            if (moe_max_rel_diff(two, vxg_test::widened(one)) > 1e-4) return 6;
        }
        VXGgml_GptOssResetDecodeCache();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

class GptOssDecode : public vxg_test::BackendTest {};

TEST_F(GptOssDecode, TokensEqualOneLongerPrefill) {
    GptOssSpec spec;
    spec.expert_type = 0;
    // Past the sliding window of layer 0 (3 positions). One row against many: F32 sums of
    // 64 in another order, <= 64 * 6e-8 each, a few products deep through two layers.
    EXPECT_LT(decode_against_prefill(spec, 2, 7), 1e-4);
    spec.kv_type = 1;
    // F16 rows and queries: a value that rounds apart moves by 2^-11 of itself.
    EXPECT_LT(decode_against_prefill(spec, 1, 5), 1e-3);
}

TEST_F(GptOssDecode, LogitsMatchTheModelInDouble) {
    struct Case {
        const char* what;
        int heads, kv_heads, head_dim, cache_rows, window, kv_type, positions;
        double tol;
    };
    const Case cases[] = {
        // F32 throughout: sums of 64 over two layers, ~1e-6 against double.
        {"F32", 4, 2, 16, 64, 3, 0, 6, 1e-4},
        // Layer 0's window of 7 slides through an F16 cache of 11 rows; a window of 4 is
        // wider than its cache of 3. The queries and the kernel's sums of F16 values round
        // by 2^-11 of their size, up to 8 times in a row of 7, so ~4e-3 of the attention
        // output, through the output projection and a second layer.
        {"window 7 in 11 F16 rows", 2, 1, 8, 11, 7, 1, 11, 2e-2},
        {"window 4 over 3 F16 rows", 2, 1, 8, 3, 4, 1, 3, 2e-2},
    };
    for (const Case& c : cases) {
        GptOssSpec spec;
        spec.expert_type = 0;
        spec.heads = c.heads;
        spec.kv_heads = c.kv_heads;
        spec.head_dim = spec.rope_dims = c.head_dim;
        spec.cache_rows = c.cache_rows;
        spec.window = c.window;
        spec.kv_type = c.kv_type;
        GptOssModel m(spec);
        const auto x = m.inputs(c.positions, 4);
        const auto ref = vxg_test::gptoss_reference(m, x, c.positions);
        auto& r = m.records();
        std::vector<float> logits;
        for (int p = 0; p < c.positions; ++p) {
            ASSERT_EQ(m.decode(r, vxg_test::token_row(x, p, spec.hidden), p, logits), 1) << c.what << ": " << last();
            EXPECT_LT(moe_max_rel_diff(logits, ref.logits[size_t(p)]), c.tol) << c.what << ", position " << p;
        }
        // Decoded rows reach the host caches only through the sync.
        ASSERT_EQ(VXGgml_GptOssSyncKvCacheToHost(r[1].k_cache, r[1].v_cache, spec.cache_rows, 100), 1) << last();
        const uint8_t* k = m.cache(1, false).data();
        for (int p = 0; p < c.positions; ++p) {
            const size_t at = size_t(p) * spec.head_dim + 3;
            const double got = c.kv_type == 0 ? reinterpret_cast<const float*>(k)[at]
                                              : ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(k)[at]);
            // F32 rows up to ~5.5 after sums of 64: ~1e-6. F16 rows round by up to half
            // their step, 2^-9 at that size: allow the whole step.
            EXPECT_NEAR(got, ref.k[1][size_t(p)][3], c.kv_type == 0 ? 1e-4 : 4e-3) << c.what << ", position " << p;
        }
    }
}

TEST_F(GptOssDecode, UnfoldedCallWritesTheHiddenStateBack) {
    GptOssSpec spec;
    GptOssModel m(spec), folded(spec);
    const auto x = m.inputs(1, 2);
    auto& r = m.records();
    std::vector<float> hidden = x;
    ASSERT_EQ(VXGgml_GptOssModelDecode(r.data(), 2, hidden.data(), spec.hidden, 0, nullptr, 0, nullptr, 0, 0, 0, 0,
                                       nullptr),
              1)
        << last();
    EXPECT_NE(hidden, x);
    std::vector<float> logits;
    ASSERT_EQ(folded.decode(folded.records(), x, 0, logits), 1) << last();
    // The folded call is the final norm and LM head applied to that state.
    double ms = 0;
    for (float v : hidden) ms += double(v) * v;
    const double scale = 1.0 / std::sqrt(ms / spec.hidden + 1e-5);
    for (int i = 0; i < 3; ++i) {
        double y = 0;
        for (int j = 0; j < spec.hidden; ++j)
            y += double(folded.lm_head()[size_t(i * spec.hidden + j)]) * hidden[size_t(j)] * scale *
                 folded.final_norm()[size_t(j)];
        EXPECT_NEAR(logits[size_t(i)], y, 1e-3);  // F32 norm and a sum of 64; logits ~1
    }
}

TEST_F(GptOssDecode, HostExpertLayerEqualsTheDeviceLayer) {
    GptOssModel m(GptOssSpec{}), host(GptOssSpec{});
    const auto x = m.inputs(3, 8);
    auto& rd = m.records();
    auto& rh = host.records();
    rh[0].host_moe = 1;
    std::vector<float> a, b;
    for (int p = 0; p < 3; ++p) {
        ASSERT_EQ(m.decode(rd, vxg_test::token_row(x, p, 64), p, a), 1) << last();
        ASSERT_EQ(host.decode(rh, vxg_test::token_row(x, p, 64), p, b), 1) << last();
        // The same Q8_0 expert products on another pool: sums in another order.
        EXPECT_LT(moe_max_rel_diff(b, vxg_test::widened(a)), 1e-4) << "position " << p;
    }
}

TEST_F(GptOssDecode, RefusesBeforeAnyWrite) {
    GptOssModel m(GptOssSpec{});
    const auto x = m.inputs(1, 1);
    std::vector<float> logits;
    struct Case {
        const char* what;
        void (*edit)(std::vector<VXGgmlGptOssLayerDesc>&);
        int position;
        const char* message;
    };
    const Case cases[] = {
        {"size", [](auto& r) { r[0].size = 0; }, 0,
         "GPT-OSS model decode: descriptor size mismatch (C#/native struct layout drift)."},
        {"kv type", [](auto& r) { r[0].kv_type = 2; }, 0, "GPT-OSS model decode: only F32/F16 KV caches are supported."},
        {"mixed kv types", [](auto& r) { r[1].kv_type = 1; }, 0,
         "GPT-OSS model decode: all layers must share one KV cache type."},
        {"negative position", [](auto&) {}, -1, "GPT-OSS model decode: invalid arguments."},
        {"past the cache", [](auto&) {}, 64, "GPT-OSS model decode: failed to acquire a device KV window."},
        {"heads", [](auto& r) { r[1].n_kv_heads = 3; }, 0, "GPT-OSS model decode: invalid layer geometry."},
        // ggml's norm aborts on an epsilon below zero or NaN.
        {"negative eps", [](auto& r) { r[1].rms_eps = -1e-5f; }, 0, "GPT-OSS model decode: invalid layer geometry."},
        {"NaN eps", [](auto& r) { r[0].rms_eps = NAN; }, 0, "GPT-OSS model decode: invalid layer geometry."},
        {"wo bytes", [](auto& r) { r[0].wo_bytes += 4; }, 0,
         "GPT-OSS model decode: weight byte counts do not match their shapes."},
        // A type that is no weight has no size: the caller's -1 matches nothing.
        {"wo type -1, bytes -1",
         [](auto& r) {
             r[0].wo_type = -1;
             r[0].wo_bytes = -1;
         },
         0, "GPT-OSS model decode: weight byte counts do not match their shapes."},
        {"up type past ggml's, bytes -1",
         [](auto& r) {
             r[1].up_type = GGML_TYPE_COUNT;
             r[1].up_bytes = -1;
         },
         0, "GPT-OSS model decode: weight byte counts do not match their shapes."},
        // Q4_K blocks hold 256 values: rows of 64 have no size (ggml would make a
        // tensor of zero row stride, "transposed" to its products).
        {"wo rows of part blocks, bytes -1",
         [](auto& r) {
             r[0].wo_type = GGML_TYPE_Q4_K;
             r[0].wo_bytes = -1;
         },
         0, "GPT-OSS model decode: weight byte counts do not match their shapes."},
        // The fused width (heads + 2 kv heads) x head_dim passes int64.
        {"heads and head_dim near the int32 top",
         [](auto& r) { r[0].n_heads = r[0].n_kv_heads = r[0].head_dim = 2030000000; }, 0,
         "GPT-OSS model decode: invalid layer geometry."},
    };
    for (const Case& c : cases) {
        auto r = m.records();
        c.edit(r);
        EXPECT_EQ(m.decode(r, x, c.position, logits), 0) << c.what;
        EXPECT_EQ(last(), c.message) << c.what;
        std::lock_guard<std::mutex> lock(vxg_gptoss::kv_mutex());
        EXPECT_EQ(vxg_gptoss::kv_find(r[0].k_cache), nullptr) << c.what;
    }
    void* plan = reinterpret_cast<void*>(1);
    auto& r = m.records();
    std::vector<float> h = x;
    EXPECT_EQ(m.decode_plan(r, h, 0, logits, 2, &plan), 0);
    EXPECT_EQ(last(), "GPT-OSS model decode: tensor-parallel plan mode requires the persistent decode graph - the "
                      "driver runs the graph after this call returns, so ctx/buffer must outlive it.");
    EXPECT_EQ(plan, nullptr);
    EXPECT_EQ(m.decode_plan(r, h, 0, logits, 0, &plan), 0);
    EXPECT_EQ(last(), "GPT-OSS model decode: tensor-parallel degree must be >= 1.");
    // An LM head of a type that is no weight, with the -1 of no size.
    EXPECT_EQ(VXGgml_GptOssModelDecode(r.data(), 2, h.data(), 64, 0, logits.data(), 40, m.lm_head().data(), -1, 64, 40,
                                       -1, m.final_norm().data()),
              0);
    EXPECT_EQ(last(), "GPT-OSS model decode: the LM head does not match the model width and vocabulary.");
}

}  // namespace
