// The paged-attention entries against a naive gather and the softmax reference in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "runtime/core/backend_generation.h"
#include "runtime/attention/paged_attention.h"
#include "runtime/attention/paged_attention_host_cache.h"
#include "testing/attention_reference.h"
#include "testing/graph_test_util.h"
#include "testing/paged_attention_case.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;

// Largest absolute difference allowed between the float output and the double reference.
constexpr double kTol = 1e-4;
constexpr int kNoPos = kPagedNoPosition;

// The shared case with its four entries and its reference.
struct Paged : PagedAttentionCase {
    using PagedAttentionCase::PagedAttentionCase;

    // Entries 0 and 2 have no sinks parameter and ignore use_sinks, so the reference must be asked
    // for without sinks there. The scale must likewise match the one given to reference().
    int run(int entry, bool use_sinks, float scale = 0.3f) {
        // Null makes the entry derive the positions from the lengths.
        const int32_t* p = with_positions ? pos.data() : nullptr;
        const float* s = use_sinks ? sinks.data() : nullptr;
        const int n = int(seqs.size());
        switch (entry) {
            case 0:
                return VXGgml_PagedAttentionForward(q.data(), kc.data(), vc.data(), out.data(), qsl.data(),
                                                    lens.data(), p, tables.data(), scale, offsets.data(), n,
                                                    num_blocks, heads, kv_heads, hd, block_size, window);
            case 1:
                return VXGgml_PagedAttentionForwardWithSinks(q.data(), kc.data(), vc.data(), out.data(), qsl.data(),
                                                             lens.data(), p, tables.data(), scale, offsets.data(), n,
                                                             num_blocks, heads, kv_heads, hd, block_size, window, s);
            case 2:
                return VXGgml_PagedAttentionForwardDevice(q.data(), kc.data(), vc.data(), out.data(), qsl.data(),
                                                          lens.data(), p, tables.data(), scale, offsets.data(), n,
                                                          num_blocks, heads, kv_heads, hd, block_size, window);
            default:
                return VXGgml_PagedAttentionForwardDeviceWithSinks(q.data(), kc.data(), vc.data(), out.data(),
                                                                   qsl.data(), lens.data(), p, tables.data(), scale,
                                                                   offsets.data(), n, num_blocks, heads, kv_heads, hd,
                                                                   block_size, window, s);
        }
    }

    // Naive gather and reference of every sequence; skipped sequences keep the sentinel.
    std::vector<double> reference(bool use_sinks, float scale = 0.3f) const {
        // Starts as all sentinel, so a comparison also catches an entry that writes into the rows
        // of a skipped sequence.
        std::vector<double> want(q.size(), kPagedSentinel);
        for (size_t i = 0; i < seqs.size(); ++i) {
            const PagedSeqSpec& x = seqs[i];
            if (x.q_len < 1) continue;
            const AttnShape sh{hd, hd, x.q_len, x.kv_len, heads, kv_heads, kv_heads, 1, 1};
            std::vector<float> qh(size_t(heads * x.q_len * hd)), kh(size_t(kv_heads * x.kv_len * hd)), vh(kh.size());
            // Turns row, head, element order into head, row, element order. With 4 heads of 16 and
            // 3 rows starting at row 0, row 2 of head 1 moves from (2 * 4 + 1) * 16 = 144 to (1 *
            // 3 + 2) * 16 = 80.
            for (int r = 0; r < x.q_len; ++r)
                for (int h = 0; h < heads; ++h)
                    for (int d = 0; d < hd; ++d)
                        qh[size_t((h * x.q_len + r) * hd + d)] = q.data()[size_t(((qsl[i] + r) * heads + h) * hd + d)];
            for (int t = 0; t < x.kv_len; ++t) {
                // With blocks of 8, token 20 sits in slot 4 of the block named by the sequence's
                // table entry 2.
                const int block = tables[size_t(offsets[i] + t / block_size)], slot = t % block_size;
                for (int g = 0; g < kv_heads; ++g)
                    for (int d = 0; d < hd; ++d) {
                        // The cache is ordered block, slot, head, element, while the reference
                        // input is ordered head, token, element.
                        const size_t src = size_t(((block * block_size + slot) * kv_heads + g) * hd + d);
                        kh[size_t((g * x.kv_len + t) * hd + d)] = kc[src];
                        vh[size_t((g * x.kv_len + t) * hd + d)] = vc[src];
                    }
            }
            // The same default as in the entries: the query rows are the last q_len tokens.
            const int p0 = x.position != kNoPos ? x.position : x.kv_len - x.q_len;
            const std::vector<double> o =
                reference_attention(sh, qh, kh, vh, causal_mask(p0, window), use_sinks ? &sinks : nullptr, scale);
            // Goes in at the sequence's first query row, each row being heads * hd values.
            std::copy(o.begin(), o.end(), want.begin() + ptrdiff_t(size_t(qsl[i]) * size_t(heads * hd)));
        }
        return want;
    }

    // The barrier must come before the copy, because the device entries may return while their
    // output is still in flight.
    std::vector<float> output() const {
        VXGgml_HostReadBarrier();
        return std::vector<float>(out.begin(), out.end());
    }
};

// Indexed by the entry number that run() takes.
const char* const kEntryNames[] = {"forward", "with sinks", "device", "device with sinks"};

TEST(PagedAttentionMask, BucketsAndRounding) {
    EXPECT_EQ(vxg::paged_attn_bucket(64, 64), 64);
    EXPECT_EQ(vxg::paged_attn_bucket(65, 64), 128);
    EXPECT_EQ(vxg::paged_attn_bucket(1, 64), 64);
    // Head size 576 rounds first: (100 + 255) / 256 * 256 = 256, and doubling from 64 then stops
    // at 256. For 300 keys at 512 the rounding gives 512.
    EXPECT_EQ(vxg::paged_attn_bucket(100, 576), 256);
    EXPECT_EQ(vxg::paged_attn_bucket(300, 512), 512);
    EXPECT_EQ(vxg::paged_attn_rounded_rows(100, 576), 256);
    // Other head sizes are not rounded, so the length comes back unchanged.
    EXPECT_EQ(vxg::paged_attn_rounded_rows(100, 128), 100);
}

// The end of the visible range is min(10 + 1, 16) = 11, which hides keys 11 to 31, and the window
// hides 0 to 10 - 4 = 6. That leaves 7 to 10, with the columns past kv_len 16 hidden as well.
TEST(PagedAttentionMask, WindowFourAtPositionTenSeesSevenToTen) {
    std::vector<uint16_t> mask;
    vxg::PagedSeq s{};
    s.q_len = 1, s.kv_len = 16, s.p0 = 10, s.window = 4;
    vxg::fill_paged_attn_mask(mask, s, 32);
    for (int j = 0; j < 32; ++j)
        EXPECT_EQ(std::isinf(ggml_fp16_to_fp32(mask[size_t(j)])), !(j >= 7 && j <= 10)) << "key " << j;
}

class PagedAttentionTest : public BackendTest {
protected:
    // Drops this thread's cached graphs and wraps, so they do not carry over into the next test.
    void TearDown() override { vxg::free_paged_attn_thread_state(); }
};

// Runs each shape through all four entries. The sequences mix single rows with longer ones, so the
// device entries take both their graph route and their single-row route.
TEST_F(PagedAttentionTest, EveryEntryMatchesTheNaiveGatherAndReference) {
    struct Case {
        int heads, kv_heads, hd, block_size, window;
        std::vector<PagedSeqSpec> seqs;
    };
    // Sequences are given as q_len, kv_len, position. In the last one, position 10 lies past its 9
    // keys: with window 5 the first row sees keys 6 to 8 and the second, at position 11, keys 7
    // and 8.
    const Case cases[] = {
        {4, 2, 16, 8, 0, {{3, 70, kNoPos}, {1, 20, kNoPos}, {0, 9, kNoPos}, {5, 5, kNoPos}}},  // causal, a skipped sequence
        {4, 4, 8, 4, 4, {{6, 30, kNoPos}, {1, 13, kNoPos}}},                           // windowed
        {2, 1, 8, 16, 5, {{4, 40, 10}, {1, 12, 2}, {2, 9, 10}}},                // positions, p0 < window, rows past kv_len
    };
    for (const Case& c : cases)
        for (int entry = 0; entry < 4; ++entry) {
            // Matches the entries that take sinks, so the same flag can be passed to the
            // reference.
            const bool sinks = entry == 1 || entry == 3;
            // Built anew for each entry, so correct rows left by one entry cannot hide a failure
            // of the next.
            Paged p(c.heads, c.kv_heads, c.hd, c.block_size, c.window, c.seqs, 50);
            ASSERT_EQ(p.run(entry, sinks), 1) << kEntryNames[entry] << ": " << VXGgml_GetLastError();
            // A successful call must also leave the last error empty.
            EXPECT_STREQ(VXGgml_GetLastError(), "");
            EXPECT_LT(max_abs_diff(p.output(), p.reference(sinks)), kTol) << kEntryNames[entry] << ", window "
                                                                          << c.window;
        }
}

TEST_F(PagedAttentionTest, SinksWithoutVisibleKeysGiveZeroRows) {
    // Position 0 with window 1 sees key 0 only; a negative position sees nothing.
    for (int entry : {1, 3}) {
        Paged p(2, 2, 8, 4, 1, {{1, 6, 0}, {2, 6, -5}}, 60);
        ASSERT_EQ(p.run(entry, true), 1) << VXGgml_GetLastError();
        const std::vector<float> got = p.output();
        EXPECT_LT(max_abs_diff(got, p.reference(true)), kTol) << kEntryNames[entry];
        // One row is 2 heads of 8 floats, so index 16 is where the sequence at position -5 begins.
        // Its rows are at -5 and -4, so both must be exactly zero rather than merely within
        // tolerance.
        for (size_t i = 16; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << kEntryNames[entry] << " at " << i;
    }
}

// Checks the exact message as well as the result, since the suffix tells a caller which entry
// refused the call.
TEST_F(PagedAttentionTest, CallerMistakesAreRefusedWithTheEntrysWording) {
    // The first sequence has 8 keys, so the test for all lengths being zero passes and the second
    // one fails inside the loop.
    Paged p(4, 2, 8, 4, 0, {{2, 8, kNoPos}, {1, 0, kNoPos}}, 70);
    EXPECT_EQ(p.run(1, true), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Encountered zero seq_len in paged attention forward (with sinks).");
    // The first sequence was written before the failure.
    const std::vector<float> got = p.output();
    // Shows that a late failure does not undo the rows of earlier sequences.
    EXPECT_NE(got[0], kPagedSentinel);

    // One field of a valid call bent; the output is left untouched.
    struct Bend {
        const char* what;
        int entry;
        std::function<void(Paged&)> bend;
        const char* message;
    };
    // These two come from the routes below paged_forward, so they carry no entry suffix: entries 0
    // and 1 share the first, 2 and 3 the second.
    const char* const kSessionAlloc = "Failed to allocate backend buffer for paged-attention session.";
    const char* const kDeviceAlloc = "Failed to allocate backend buffer for paged attention (device).";
    // Asks for 2147483647 rows of 4 heads of 8 floats, almost 256 GiB for the query alone. The
    // derived start, 8 - 2147483647, still fits an int32_t, so the range checks in paged_forward
    // let it through.
    const auto rows_to_int32_max = [](Paged& b) { b.qsl[1] = INT32_MAX; };
    // With 8 keys in blocks of 4 the sequence uses table entries 0 and 1. Bending entry 1 lets the
    // first block be gathered before the refusal, yet the output stays untouched because the
    // gather writes only to the scratch. The negative offset is refused before the table is read.
    const Bend bends[] = {
        {"block table entry past the blocks", 2, [](Paged& b) { b.tables[1] = b.num_blocks; },
         "Block table entry out of range in paged attention forward (device)."},
        {"block table entry -1", 0, [](Paged& b) { b.tables[1] = -1; },
         "Block table entry out of range in paged attention forward."},
        {"block table offset -3", 0, [](Paged& b) { b.offsets[0] = -3; },
         "Block table entry out of range in paged attention forward."},
        // More query rows than any device holds: refused before a graph is built.
        {"query_start_loc INT32_MAX", 0, rows_to_int32_max, kSessionAlloc},
        {"query_start_loc INT32_MAX, with sinks", 1, rows_to_int32_max, kSessionAlloc},
        {"query_start_loc INT32_MAX, device", 2, rows_to_int32_max, kDeviceAlloc},
        {"query_start_loc INT32_MAX, device with sinks", 3, rows_to_int32_max, kDeviceAlloc},
    };
    for (const Bend& b : bends) {
        // A fresh valid case per bend, so that the one bent field is the sole cause of the
        // refusal.
        Paged bad(4, 2, 8, 4, 0, {{2, 8, kNoPos}}, 71);
        b.bend(bad);
        EXPECT_EQ(bad.run(b.entry, b.entry == 1 || b.entry == 3), 0) << b.what;
        EXPECT_STREQ(VXGgml_GetLastError(), b.message) << b.what;
        const std::vector<float> untouched = bad.output();
        EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float x) { return x == kPagedSentinel; }))
            << b.what;
    }

    // 3 query heads cannot be shared out over 2 key heads. This message is passed on without an
    // entry suffix.
    Paged odd(3, 2, 8, 4, 0, {{1, 4, kNoPos}}, 72);
    EXPECT_EQ(odd.run(0, false), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "num_heads must be divisible by num_kv_heads.");
    Paged empty(2, 2, 8, 4, 0, {{1, 0, kNoPos}}, 73);
    // data() of an empty vector may be null, which the earlier null check would refuse with
    // another message.
    empty.tables.push_back(0);
    EXPECT_EQ(empty.run(3, false), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "All seq_lens are zero in paged attention forward (device).");
    // Only the query is null. The null positions pass, being optional.
    EXPECT_EQ(VXGgml_PagedAttentionForward(nullptr, p.kc.data(), p.vc.data(), p.out.data(), p.qsl.data(),
                                           p.lens.data(), nullptr, p.tables.data(), 1.0f, p.offsets.data(), 1, 4, 4, 2,
                                           8, 4, 0),
              0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Null pointer passed to paged attention forward.");
    // num_blocks is 0 here, and the null sinks are accepted even by the entry that takes them.
    EXPECT_EQ(VXGgml_PagedAttentionForwardWithSinks(p.q.data(), p.kc.data(), p.vc.data(), p.out.data(),
                                                    p.qsl.data(), p.lens.data(), nullptr, p.tables.data(), 1.0f,
                                                    p.offsets.data(), 1, 0, 4, 2, 8, 4, 0, nullptr),
              0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Invalid dimensions for paged attention forward (with sinks).");
}

TEST_F(PagedAttentionTest, CachedGraphsAreSharedByShapeAndShorterCallsClearStaleRows) {
    vxg::free_paged_attn_thread_state();
    // The counter is not reset by freeing the sessions, so the test works with differences from
    // this value.
    const int64_t builds = vxg::paged_attn_session_builds();
    Paged a(2, 2, 8, 4, 0, {{2, 40, kNoPos}}, 80);
    ASSERT_EQ(a.run(0, false), 1);
    // Window and position are not part of the key; kv_len 33..64 shares the bucket.
    Paged b(2, 2, 8, 4, 3, {{2, 20, 5}}, 81);
    // At head size 8, lengths 40 and 20 both fall into the 64-row bucket, so this call fits the
    // graph of the first.
    ASSERT_EQ(b.run(0, false), 1);
    // Window 3 from position 5 shows the first row keys 3 to 5 and the second keys 4 to 6, so a
    // mask left over from the first call would give a wrong result.
    EXPECT_LT(max_abs_diff(b.output(), b.reference(false)), kTol);
    EXPECT_EQ(vxg::paged_attn_session_builds() - builds, 1);
    // The rows the longer call left above 20 are zero again.
    EXPECT_TRUE(vxg::paged_attn_sessions_zero_from(20));
    // Another scale, or sinks, is another graph.
    ASSERT_EQ(b.run(0, false, 0.5f), 1);
    ASSERT_EQ(b.run(1, true), 1);
    // One graph shared by the first two calls, one for scale 0.5 and one with sinks.
    EXPECT_EQ(vxg::paged_attn_session_builds() - builds, 3);
    EXPECT_EQ(vxg::paged_attn_session_count(), 3);
    // A 17th key evicts the least recently used graph.
    for (int q_len = 3; q_len < 17; ++q_len) {
        // q_len is part of the key, so the values 3 to 16 add 14 graphs to the 3 already held,
        // which makes 17 for 16 places.
        Paged c(2, 2, 8, 4, 0, {{q_len, 40, -1}}, 82);
        ASSERT_EQ(c.run(0, false), 1);
    }
    EXPECT_EQ(vxg::paged_attn_session_count(), 16);
}

TEST_F(PagedAttentionTest, GraphsAndWrapsOfAFreedBackendAreRebuiltNotReused) {
    // Three rows, so that entry 2 takes the device graph route and not the single-row one.
    Paged p(2, 2, 8, 4, 0, {{3, 12, kNoPos}}, 90);
    ASSERT_EQ(p.run(0, false), 1);
    ASSERT_EQ(p.run(2, false), 1);
    // Snapshots of running totals: an unchanged value later means that nothing was built or
    // wrapped in between.
    const int64_t builds = vxg::paged_attn_session_builds(), wraps = vxg::paged_host_ptr_creations();
    EXPECT_GT(vxg::paged_host_ptr_count(), 0);
    // Same call again: everything is reused.
    ASSERT_EQ(p.run(0, false), 1);
    ASSERT_EQ(p.run(2, false), 1);
    EXPECT_EQ(vxg::paged_attn_session_builds(), builds);
    EXPECT_EQ(vxg::paged_host_ptr_creations(), wraps);
    // What the life-cycle does when it frees the backends.
    vxg::advance_backend_generation();
    ASSERT_EQ(p.run(0, false), 1);
    ASSERT_EQ(p.run(2, false), 1);
    // Exactly one more build, the graph of entry 0 for the new generation.
    EXPECT_EQ(vxg::paged_attn_session_builds(), builds + 1);
    EXPECT_GT(vxg::paged_host_ptr_creations(), wraps);
    // The graph of the old generation must be gone, not kept beside its replacement.
    EXPECT_EQ(vxg::paged_attn_session_count(), 1);
    // Entry 2 ran last, so this checks the output obtained through the renewed wraps.
    EXPECT_LT(max_abs_diff(p.output(), p.reference(false)), kTol);
    vxg::free_paged_attn_thread_state();
    EXPECT_EQ(vxg::paged_attn_session_count(), 0);
    EXPECT_EQ(vxg::paged_host_ptr_count(), 0);
}

TEST_F(PagedAttentionTest, AsynchronousComputeLeavesDeviceRowsForTheBarrier) {
    VXGgml_SetAsyncCompute(1);
    // The 4-row sequence takes the device graph and the single row the other route, so both kinds
    // follow one another within a single asynchronous call.
    Paged p(4, 2, 8, 4, 0, {{4, 16, kNoPos}, {1, 9, kNoPos}}, 95);
    ASSERT_EQ(p.run(3, true), 1);
    // output() runs the barrier before it reads, which this entry leaves to its caller.
    EXPECT_LT(max_abs_diff(p.output(), p.reference(true)), kTol);
    Paged c(4, 2, 8, 4, 0, {{4, 16, kNoPos}}, 96);
    ASSERT_EQ(c.run(0, false), 1);
    // The cached entries return complete output.
    std::vector<float> direct(c.out.begin(), c.out.end());
    // Read without output() and its barrier, because entry 0 has already waited before returning.
    EXPECT_LT(max_abs_diff(direct, c.reference(false)), kTol);
    VXGgml_SetAsyncCompute(0);
}

}  // namespace
