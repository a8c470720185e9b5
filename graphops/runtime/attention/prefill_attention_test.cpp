// Prefill attention entries against a double reference on every path: the cached graph
// (small scores), flash attention (large scores), the explicit graph (token-major
// layout, the diffusion entry, or flash attention refused by the Metal stand-in).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops/attention.h"
#include "graphops/bindings.h"
#include "graphops/control.h"
#include "platform/metal_backend.h"
#include "runtime/graph/held_graph_resources.h"
#include "runtime/attention/prefill_attention.h"
#include "runtime/core/runtime_state.h"
#include "testing/attention_reference.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

struct Prefill {
    const char* name;
    int32_t n_heads, n_kv_heads, head_dim, seq_q, seq_kv, pos_offset, window;
    float scale = 0.25f;
};

enum class Entry { kF32, kTokenMajor, kDiffusion, kF16KV };

struct Data {
    std::vector<float> q, k, v;  // head-major; k and v F16-rounded for the F16 entry
};

Data data_of(const Prefill& p, Entry e, uint32_t seed = 1) {
    Data d{vxg_test::seeded_values(size_t(p.n_heads) * p.seq_q * p.head_dim, seed),
           vxg_test::seeded_values(size_t(p.n_kv_heads) * p.seq_kv * p.head_dim, seed + 1),
           vxg_test::seeded_values(size_t(p.n_kv_heads) * p.seq_kv * p.head_dim, seed + 2)};
    if (e == Entry::kF16KV) {
        d.k = vxg_test::round_to_f16(d.k);
        d.v = vxg_test::round_to_f16(d.v);
    }
    return d;
}

std::vector<double> reference(const Prefill& p, const Data& d) {
    const vxg_test::AttnShape s{p.head_dim, p.head_dim, p.seq_q, p.seq_kv, p.n_heads, p.n_kv_heads, p.n_kv_heads, 1, 1};
    return vxg_test::reference_attention(s, d.q, d.k, d.v, vxg_test::causal_mask(p.pos_offset, p.window), nullptr,
                                         p.scale);
}

// [heads][rows][head_dim] as [rows][heads * head_dim].
std::vector<float> token_major(const std::vector<float>& x, int64_t heads, int64_t rows, int64_t hd) {
    std::vector<float> out(x.size());
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t i = 0; i < hd; ++i) out[size_t((r * heads + h) * hd + i)] = x[size_t((h * rows + r) * hd + i)];
    return out;
}

// K or V as F16 with three extra rows of garbage per head that must not be read.
std::vector<uint16_t> padded_f16(const std::vector<float>& x, const Prefill& p, int32_t rows) {
    std::vector<uint16_t> out(size_t(p.n_kv_heads) * rows * p.head_dim, ggml_fp32_to_fp16(1000.0f));
    for (int64_t g = 0; g < p.n_kv_heads; ++g)
        for (int64_t i = 0; i < int64_t(p.seq_kv) * p.head_dim; ++i)
            out[size_t(g * rows * p.head_dim + i)] = ggml_fp32_to_fp16(x[size_t(g * p.seq_kv * p.head_dim + i)]);
    return out;
}

int call(const Prefill& p, Entry e, const Data& d, float* out) {
    switch (e) {
        case Entry::kF32:
            return VXGgml_FusedPrefillAttentionF32(d.q.data(), d.k.data(), d.v.data(), out, p.n_heads, p.n_kv_heads,
                                                   p.head_dim, p.seq_q, p.scale, p.seq_kv, p.pos_offset, p.window, 0);
        case Entry::kTokenMajor: {
            const std::vector<float> q = token_major(d.q, p.n_heads, p.seq_q, p.head_dim);
            const std::vector<float> k = token_major(d.k, p.n_kv_heads, p.seq_kv, p.head_dim);
            const std::vector<float> v = token_major(d.v, p.n_kv_heads, p.seq_kv, p.head_dim);
            return VXGgml_FusedPrefillAttentionF32(q.data(), k.data(), v.data(), out, p.n_heads, p.n_kv_heads,
                                                   p.head_dim, p.seq_q, p.scale, p.seq_kv, p.pos_offset, p.window, 1);
        }
        case Entry::kDiffusion:
            return VXGgml_DiffusionPrefillAttentionF32(d.q.data(), d.k.data(), d.v.data(), out, p.n_heads,
                                                       p.n_kv_heads, p.head_dim, p.seq_q, p.scale, p.seq_kv,
                                                       p.pos_offset, p.window);
        case Entry::kF16KV: {
            const int32_t rows = p.seq_kv + 3;
            const std::vector<uint16_t> k = padded_f16(d.k, p, rows);
            const std::vector<uint16_t> v = padded_f16(d.v, p, rows);
            return VXGgml_FusedPrefillAttentionF16KV(d.q.data(), k.data(), v.data(), out, p.n_heads, p.n_kv_heads,
                                                     p.head_dim, p.seq_q, p.scale, p.seq_kv, rows, p.pos_offset,
                                                     p.window);
        }
    }
    return 0;
}

std::vector<float> nan_filled(const Prefill& p) {
    return std::vector<float>(size_t(p.n_heads) * p.head_dim * p.seq_q, std::numeric_limits<float>::quiet_NaN());
}

const Prefill kCached{"cached_gqa", 4, 2, 8, 5, 37, 32, 0};
const Prefill kWindow{"cached_window", 2, 1, 4, 3, 13, 10, 4};
const Prefill kMidOffset{"cached_mid_offset", 3, 3, 6, 4, 20, 6, 0};
// 256 x 200 x 1024 scores exceed the cached graph's limit.
const Prefill kLarge{"flash_by_size", 200, 50, 2, 256, 1024, 768, 0};

// Large scores take flash attention, whose kernels may hold q and the value sums in F16
// (the CPU one below 64 query rows or on other vector widths, GPU ones always): ~2^-11
// relative over sums of up to 1024 rows, for every entry. Smaller ones take F32 products;
// with F16 keys ggml rounds q to F16 for the scores and the probabilities to F16 for the
// values: ~4.9e-4 of values below 1 each. Pure F32: dots of at most 8 and a soft-max
// over at most 37 rows, ~1e-6, with margin.
double tolerance(const Prefill& p, Entry e) {
    if (p.seq_q == kLarge.seq_q) return 2e-3;
    return e == Entry::kF16KV ? 1e-3 : 2e-5;
}

struct PathCase {
    Prefill p;
    Entry entry;
    double tol;
};

class PrefillPaths : public vxg_test::BackendTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PrefillPaths, MatchReference) {
    const PathCase& c = GetParam();
    const Data d = data_of(c.p, c.entry);
    std::vector<float> out = nan_filled(c.p);
    ASSERT_EQ(call(c.p, c.entry, d, out.data()), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    EXPECT_LE(vxg_test::max_abs_diff(out, reference(c.p, d)), c.tol);
}

std::vector<PathCase> path_cases() {
    std::vector<PathCase> cases;
    for (const Prefill& p : {kCached, kWindow, kMidOffset, kLarge})
        for (Entry e : {Entry::kF32, Entry::kTokenMajor, Entry::kDiffusion, Entry::kF16KV})
            cases.push_back({p, e, tolerance(p, e)});
    return cases;
}

std::string path_name(const ::testing::TestParamInfo<PathCase>& info) {
    static const char* const kEntry[] = {"f32", "token_major", "diffusion", "f16kv"};
    return std::string(info.param.p.name) + "_" + kEntry[int(info.param.entry)];
}

INSTANTIATE_TEST_SUITE_P(Entries, PrefillPaths, ::testing::ValuesIn(path_cases()), path_name);

using PrefillAttention = vxg_test::BackendTest;

TEST_F(PrefillAttention, RefusedFlashRunsTheExplicitGraph) {
    if (vxg_test::backend_type() != vxg::kBackendMetal) GTEST_SKIP() << "the CPU backend runs flash attention";
    vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    for (Entry e : {Entry::kF32, Entry::kF16KV}) {
        const Data d = data_of(kLarge, e);
        std::vector<float> out = nan_filled(kLarge);
        EXPECT_EQ(call(kLarge, e, d, out.data()), 1) << VXGgml_GetLastError();
        // The explicit graph: F16 keys round q and the probabilities to F16 (4.9e-4 each);
        // F32 ones give dots of 2 and a soft-max over 1024 rows, ~1e-6.
        EXPECT_LE(vxg_test::max_abs_diff(out, reference(kLarge, d)), e == Entry::kF16KV ? 1e-3 : 2e-5);
    }
    vxg::platform::metal_standin_reset_refusals();
}

TEST_F(PrefillAttention, CachedGraphsAreKeyedByShapeAndScale) {
    vxg::free_prefill_attn_sessions();
    auto run = [](Prefill p) {
        const Data d = data_of(p, Entry::kF32);
        std::vector<float> out = nan_filled(p);
        EXPECT_EQ(call(p, Entry::kF32, d, out.data()), 1) << VXGgml_GetLastError();
        // F32: a soft-max over up to 1000 rows, then a dot of 1000 spread over ggml's
        // vector lanes: ~1e-6 of values below 1.
        EXPECT_LE(vxg_test::max_abs_diff(out, reference(p, d)), 2e-5) << p.seq_kv;
    };
    Prefill p{"", 2, 1, 4, 4, 600, 596, 0};
    run(p);
    p.seq_kv = 1000, p.pos_offset = 996;  // same padded rows, 1024
    run(p);
    EXPECT_EQ(vxg::prefill_attn_session_count(), 1);
    p.seq_kv = 700, p.pos_offset = 0;  // shrinking: stale rows of the longer call stay hidden
    run(p);
    EXPECT_EQ(vxg::prefill_attn_session_count(), 1);
    p.scale = 0.5f;
    run(p);
    EXPECT_EQ(vxg::prefill_attn_session_count(), 2);
    p.seq_kv = 64, p.pos_offset = 60;
    run(p);
    p.seq_kv = 65;
    run(p);
    EXPECT_EQ(vxg::prefill_attn_session_count(), 4);
    for (int32_t seq_q = 1; seq_q <= 17; ++seq_q) run(Prefill{"", 1, 1, 4, seq_q, 32, 32 - seq_q, 0});
    EXPECT_EQ(vxg::prefill_attn_session_count(), 16);
    vxg::free_prefill_attn_sessions();
    EXPECT_EQ(vxg::prefill_attn_session_count(), 0);
}

TEST_F(PrefillAttention, DiffusionEntryBuildsNoCachedGraphAndRestoresThePath) {
    vxg::free_prefill_attn_sessions();
    const Data d = data_of(kCached, Entry::kF32);
    std::vector<float> out = nan_filled(kCached);
    ASSERT_EQ(call(kCached, Entry::kDiffusion, d, out.data()), 1) << VXGgml_GetLastError();
    EXPECT_EQ(vxg::prefill_attn_session_count(), 0);
    ASSERT_EQ(call(kCached, Entry::kF32, d, out.data()), 1) << VXGgml_GetLastError();
    EXPECT_EQ(vxg::prefill_attn_session_count(), 1);
}

struct Refusal {
    const char* name;
    Prefill p;
    Entry entry;
    const char* message;
};

class PrefillRefusals : public vxg_test::BackendTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PrefillRefusals, FailWithTheEntrysMessage) {
    const Refusal& r = GetParam();
    // Refused before any buffer is read, so small buffers serve every case.
    const Data d = data_of(kCached, r.entry);
    std::vector<float> out = nan_filled(kCached);
    EXPECT_EQ(call(r.p, r.entry, d, out.data()), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), r.message);
    EXPECT_TRUE(std::isnan(out[0]));
}

constexpr const char* kBadDims = "Invalid dimensions for fused prefill attention.";
constexpr const char* kBadDimsF16 = "Invalid dimensions for fused prefill attention (F16 KV).";
constexpr const char* kBadPos = "Query positions beyond the key/value rows for fused prefill attention.";
constexpr const char* kBadPosF16 = "Query positions beyond the key/value rows for fused prefill attention (F16 KV).";
constexpr const char* kNoBuffer = "Failed to allocate backend buffer for fused prefill attention.";

INSTANTIATE_TEST_SUITE_P(
    Arguments, PrefillRefusals,
    ::testing::Values(Refusal{"f16_heads_not_grouped", {"", 12, 5, 4, 2, 8, 6, 0}, Entry::kF16KV, kBadDimsF16},
                      Refusal{"f32_heads_not_grouped", {"", 12, 5, 4, 2, 8, 6, 0}, Entry::kF32, kBadDims},
                      Refusal{"zero_head_dim", {"", 2, 1, 0, 2, 8, 6, 0}, Entry::kF32, kBadDims},
                      Refusal{"zero_queries_diffusion", {"", 2, 1, 4, 0, 8, 6, 0}, Entry::kDiffusion, kBadDims},
                      Refusal{"overflowing_sizes", {"", 2, 1, 1 << 30, 1 << 30, 8, 0, 0}, Entry::kF32, kBadDims},
                      Refusal{"past_the_keys", {"", 2, 1, 4, 4, 8, 5, 0}, Entry::kF32, kBadPos},
                      Refusal{"past_the_keys_token_major", {"", 2, 1, 4, 4, 8, 5, 0}, Entry::kTokenMajor, kBadPos},
                      Refusal{"past_the_keys_f16", {"", 2, 1, 4, 4, 8, 5, 0}, Entry::kF16KV, kBadPosF16},
                      // Counts no device holds are refused before a graph is built.
                      Refusal{"keys_beyond_any_device", {"", 2, 1, 4, 2, INT32_MAX, 0, 0}, Entry::kF32, kNoBuffer},
                      Refusal{"scores_beyond_any_device", {"", 1, 1, 4, 1 << 28, 1 << 28, 0, 0}, Entry::kDiffusion,
                              kNoBuffer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrefillAttention, NullBuffersAreRefused) {
    const Data d = data_of(kCached, Entry::kF32);
    EXPECT_EQ(VXGgml_FusedPrefillAttentionF32(d.q.data(), d.k.data(), nullptr, nullptr, 4, 2, 8, 5, 0.25f, 37, 32,
                                              0, 0),
              0);
    EXPECT_STREQ(VXGgml_GetLastError(), kBadDims);
}

// With asynchronous compute under the Metal type the result lands at the barrier; a
// second call in between must neither corrupt the first result nor read freed memory.
TEST_F(PrefillAttention, AsynchronousResultsLandAtTheBarrier) {
    const bool deferred = vxg_test::backend_type() == vxg::kBackendMetal;
    VXGgml_SetAsyncCompute(1);
    for (Entry e : {Entry::kF32, Entry::kTokenMajor, Entry::kF16KV}) {
        for (const Prefill& p : {kCached, kLarge}) {
            const Data d1 = data_of(p, e, 1), d2 = data_of(p, e, 7);
            std::vector<float> out1 = nan_filled(p), out2 = nan_filled(p);
            ASSERT_EQ(call(p, e, d1, out1.data()), 1) << VXGgml_GetLastError();
            EXPECT_EQ(std::isnan(out1[0]), deferred) << p.name;
            ASSERT_EQ(call(p, e, d2, out2.data()), 1) << VXGgml_GetLastError();
            VXGgml_HostReadBarrier();
            const double tol = tolerance(p, e);
            EXPECT_LE(vxg_test::max_abs_diff(out1, reference(p, d1)), tol) << p.name << " " << int(e);
            EXPECT_LE(vxg_test::max_abs_diff(out2, reference(p, d2)), tol) << p.name << " " << int(e);
            EXPECT_EQ(vxg::held_resource_count(), 0);
        }
    }
    VXGgml_SetAsyncCompute(0);
}

}  // namespace
