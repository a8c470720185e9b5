// The Qwen and GLM image-encoder towers against the single blocks and plain references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "runtime/core/backend.h"
#include "testing/attention_reference.h"
#include "testing/graph_test_util.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"
#include "testing/vision_reference.h"

namespace {

using namespace vxg_test;

constexpr float kEps = 1e-5f;
// Sizes that satisfy check_vision_rope: 2 heads of 16 make 32 columns, and twice kHalf is 16,
// exactly the head size and so the largest half allowed.
constexpr int kRows = 6, kHeads = 2, kHeadDim = 16, kCols = kHeads * kHeadDim, kHalf = 8, kFfn = 24;
constexpr float kScale = 0.25f;

// Copies row by row through at(), so row padding never enters a comparison.
std::vector<float> rows_of(const Buf2& h) {
    std::vector<float> v;
    for (int r = 0; r < h.rows; ++r)
        for (int c = 0; c < h.cols; ++c) v.push_back(h.at(r, c));
    return v;
}

// Draws 6 * 8 = 48 angles. cos and sin first start as copies of the angles to get their size, then
// each is overwritten from the same angle, so each pair is a true rotation.
RefRope make_rope(uint32_t seed) {
    const std::vector<float> angle = seeded_values(size_t(kRows * kHalf), seed, -3.0f, 3.0f);
    RefRope r{angle, angle, kHeads, kHeadDim, kHalf};
    for (size_t i = 0; i < angle.size(); ++i) r.cos[i] = std::cos(angle[i]), r.sin[i] = std::sin(angle[i]);
    return r;
}

std::vector<float> vals(size_t n, uint32_t seed, float lo = -0.3f, float hi = 0.3f) {
    return seeded_values(n, seed, lo, hi);
}

// Random weights for one block, each tensor from its own seed, s to s + 11. Norm weights lie in
// 0.5 to 1.5, away from zero, so a norm cannot wipe out its column.
struct QwenBlock {
    RefAttn attn;
    RefMlp mlp;
    explicit QwenBlock(uint32_t s)
        : attn{vals(kCols, s, 0.5f, 1.5f), vals(kCols, s + 1), vals(kCols * 3 * kCols, s + 2), vals(3 * kCols, s + 3),
               vals(kCols * kCols, s + 4), vals(kCols, s + 5)},
          mlp{vals(kCols, s + 6, 0.5f, 1.5f), vals(kCols, s + 7), vals(kCols * kFfn, s + 8), vals(kFfn, s + 9),
              vals(kFfn * kCols, s + 10), vals(kCols, s + 11), kFfn} {}
};

// Pointer arrays over blocks; nulled[i] replaces one pointer by null.
struct QwenTower {
    // Owns the weights that arrays points into. A copied tower would still point at the blocks of
    // the one it was copied from.
    std::vector<QwenBlock> blocks;
    std::vector<std::vector<const float*>> arrays = std::vector<std::vector<const float*>>(12);

    explicit QwenTower(int n) {
        // Seeds are 20 apart and a block uses 12, so blocks share none: block 0 takes 100 to 111,
        // block 1 takes 120 to 131. Pointers are taken in a second loop, once blocks has stopped
        // growing.
        for (int b = 0; b < n; ++b) blocks.emplace_back(100 + 20 * b);
        for (const QwenBlock& b : blocks) {
            // This order is the index order of arrays and must match a(0) to a(11) in run, which
            // in turn follows the entry's parameters.
            const std::vector<float>* all[12] = {&b.attn.ln_w,  &b.attn.ln_b,  &b.attn.qkv_w, &b.attn.qkv_b,
                                                 &b.attn.out_w, &b.attn.out_b, &b.mlp.ln_w,   &b.mlp.ln_b,
                                                 &b.mlp.fc1_w,  &b.mlp.fc1_b,  &b.mlp.fc2_w,  &b.mlp.fc2_b};
            for (int i = 0; i < 12; ++i) arrays[size_t(i)].push_back(all[i]->data());
        }
    }

    // n_blocks is passed as given and may exceed the blocks held; the refusal tests count on the
    // entry rejecting it before it reads the arrays. Sizes follow from the constants, for example
    // 32 * 96 * 4 = 12288 bytes for qkv.
    int run(bool qwen21, Buf2& h, const RefRope& rope, int n_blocks) const {
        auto a = [&](int i) { return arrays[size_t(i)].data(); };
        auto fn = qwen21 ? VXGgml_Qwen21VisionEncoderF32 : VXGgml_Qwen35VisionEncoderF32;
        return fn(h.p(), n_blocks, kEps, kScale, kRows, kHeads, kHeadDim, kHalf, rope.cos.data(), rope.sin.data(),
                  a(0), a(1), a(2), a(3), a(4), a(5), a(6), a(7), a(8), a(9), a(10), a(11), kCols, kCols, 3 * kCols,
                  size_t(kCols * 3 * kCols * 4), 3 * kCols, kCols, kCols, size_t(kCols * kCols * 4), kCols, kCols,
                  kFfn, size_t(kCols * kFfn * 4), kFfn, kFfn, kCols, size_t(kFfn * kCols * 4), kCols);
    }
};

// 128 blocks are one graph of thousands of nodes; two CPU threads keep it quick.
TEST(VisionEncoderTower, HundredTwentyEightBlocksAreAccepted) {
    // Runs in a child process, so the thread settings do not reach the other tests. The child ends
    // with 0 on success, 1 without a backend and 2 when the tower call fails.
    EXPECT_EQ(run_in_child([] {
                  setenv("VX_GGML_CPU_THREADS", "2", 1);
                  if (!ensure_test_backend()) return 1;
                  vxg::platform::metal_standin_set_n_threads(vxg::active_backend(), 2);
                  const QwenTower one(1);
                  // Starts with twelve empty arrays and fills each with 128 copies of one pointer,
                  // so the depth costs no extra weights. The pointers lead into one, which
                  // therefore has to outlive the run.
                  QwenTower tower(0);
                  tower.blocks = one.blocks;
                  for (int b = 0; b < 128; ++b)
                      for (int i = 0; i < 12; ++i) tower.arrays[size_t(i)].push_back(one.arrays[size_t(i)][0]);
                  const RefRope rope = make_rope(11);
                  Buf2 h(kRows, kCols);
                  h.fill_random(12, -0.1f, 0.1f);
                  return tower.run(false, h, rope, 128) == 1 ? 0 : 2;
              }),
              0);
}

class VisionEncodersTest : public BackendTest {};

// Runs the same weights once through the tower and once through the two single-block entries,
// which checks that the tower chains its halves in the right order.
TEST_F(VisionEncodersTest, OneBlockEncoderEqualsTheAttentionBlockThenTheMlpBlock) {
    const QwenTower tower(1);
    const RefRope rope = make_rope(5);
    // Both buffers are filled from seed 6, so the two paths start from the same values. Only a is
    // created with the extra argument, and its padding is checked at the end.
    Buf2 a(kRows, kCols, 2), b(kRows, kCols);
    a.fill_random(6);
    b.fill_random(6);
    ASSERT_EQ(tower.run(false, a, rope, 1), 1) << VXGgml_GetLastError();

    const QwenBlock& w = tower.blocks[0];
    // Works in place on b, so the MLP call that follows reads the attention output, as the tower
    // does inside its graph.
    ASSERT_EQ(VXGgml_FusedVisionAttentionF32(b.p(), w.attn.ln_w.data(), w.attn.ln_b.data(), kCols, kEps, kScale,
                                             w.attn.qkv_w.data(), kCols, 3 * kCols, w.attn.qkv_w.size() * 4,
                                             w.attn.qkv_b.data(), 3 * kCols, w.attn.out_w.data(), kCols, kCols,
                                             w.attn.out_w.size() * 4, w.attn.out_b.data(), kCols, rope.cos.data(),
                                             rope.sin.data(), kRows, kHeads, kHeadDim, kHalf),
              1);
    ASSERT_EQ(VXGgml_FusedVisionMLPF32(b.p(), w.mlp.ln_w.data(), w.mlp.ln_b.data(), kCols, kEps, w.mlp.fc1_w.data(),
                                       kCols, kFfn, w.mlp.fc1_w.size() * 4, w.mlp.fc1_b.data(), kFfn,
                                       w.mlp.fc2_w.data(), kFfn, kCols, w.mlp.fc2_w.size() * 4, w.mlp.fc2_b.data(),
                                       kCols),
              1);
    const std::vector<float> got = rows_of(a);
    // The same kernels over the same shapes in one graph or two: equal up to a few ulps.
    EXPECT_LT(max_abs_diff(got, to_double(rows_of(b))), 1e-5);
    // rows_of skips the padding, so a write past the row ends would show only here.
    EXPECT_TRUE(a.padding_intact());
}

TEST_F(VisionEncodersTest, TwoBlockTowersMatchTheReferenceAndDifferOnlyInGelu) {
    const QwenTower tower(2);
    const RefRope rope = make_rope(7);
    Buf2 start(kRows, kCols);
    start.fill_random(8);
    // Both Qwen entries start from the same values and weights; only the exact flag changes, in
    // the entry and in the reference alike.
    for (bool exact : {false, true}) {
        Mat want = to_double(rows_of(start));
        // The reference is chained like the tower: each block's attention result feeds its MLP,
        // and that feeds the next block.
        for (const QwenBlock& b : tower.blocks) {
            want = ref_vision_attn(want, kRows, kCols, b.attn, rope, kEps, kScale);
            want = ref_vision_mlp(want, kRows, kCols, b.mlp, kEps, exact);
        }
        Buf2 h = start;
        // Copying the Buf2 copies its descriptor too, which still points at the memory of start.
        // Without this line the tower would overwrite start, and h would keep the input values.
        h.d.data = h.mem.data();
        ASSERT_EQ(tower.run(exact, h, rope, 2), 1) << VXGgml_GetLastError();
        // Two blocks in F32 (dots of 32 and 24, two norms each); the tanh GELU reads ggml's
        // half-precision table, input and value rounded to F16 (~1e-3 relative at worst).
        EXPECT_LT(max_abs_diff(rows_of(h), want), 2e-3) << "exact GELU " << exact;
    }
}

TEST_F(VisionEncodersTest, BlockCountsAndNullBiasesAreRefused) {
    QwenTower tower(1);
    const RefRope rope = make_rope(9);
    Buf2 h(kRows, kCols);
    // The values just outside the accepted range of 1 to 128. The tower holds one block only, so
    // 129 also relies on the count being refused before any array is read.
    for (int n : {0, 129}) {
        EXPECT_EQ(tower.run(false, h, rope, n), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "vision_encoder: bad block_count");
    }
    tower.arrays[3][0] = nullptr;  // qkv_b of block 0
    h.fill_random(10);
    // Compares the whole storage after the refused call: the null pointer must be found before
    // anything is written to hidden.
    const std::vector<float> before = h.mem;
    EXPECT_EQ(tower.run(true, h, rope, 1), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "vision_encoder: null pointer: qkv_b[0].");
    EXPECT_EQ(h.mem, before);
}

// One set of weights that run repeats for each block. The query and key norms have 16 entries, one
// per head dimension, the others 32.
struct GlmTower {
    RefGlm w;
    explicit GlmTower(uint32_t s)
        : w{vals(kCols, s, 0.5f, 1.5f), vals(kCols * 3 * kCols, s + 1), vals(3 * kCols, s + 2),
            vals(kHeadDim, s + 3, 0.5f, 1.5f), vals(kHeadDim, s + 4, 0.5f, 1.5f), vals(kCols * kCols, s + 5),
            vals(kCols, s + 6), vals(kCols, s + 7, 0.5f, 1.5f), vals(kCols * kFfn, s + 8, -1.0f, 1.0f),
            vals(kFfn, s + 9), vals(kCols * kFfn, s + 10, -1.0f, 1.0f), vals(kFfn, s + 11),
            vals(kFfn * kCols, s + 12), vals(kCols, s + 13), kFfn} {}

    int run(Buf2& h, const RefRope& rope, float clamp_limit, int n_blocks, const float* qkv_b) const {
        std::vector<std::vector<const float*>> p;
        for (const std::vector<float>* v :
             {&w.norm1_w, &w.qkv_w, &w.qkv_b, &w.q_norm_w, &w.k_norm_w, &w.proj_w, &w.proj_b, &w.norm2_w, &w.gate_w,
              &w.gate_b, &w.up_w, &w.up_b, &w.down_w, &w.down_b})
            p.emplace_back(size_t(n_blocks > 0 ? n_blocks : 1), v->data());
        // Entry 2 is qkv_b in the list above. Replacing it for each block lets a test pass null
        // without changing the weights.
        for (auto& x : p[2]) x = qkv_b;
        auto a = [&](int i) { return p[size_t(i)].data(); };
        return VXGgml_GlmVisionEncoderF32(h.p(), n_blocks, kEps, kScale, clamp_limit, kRows, kHeads, kHeadDim, kHalf,
                                          rope.cos.data(), rope.sin.data(), a(0), a(1), a(2), a(3), a(4), a(5), a(6),
                                          a(7), a(8), a(9), a(10), a(11), a(12), a(13), kCols, kCols, 3 * kCols,
                                          size_t(kCols * 3 * kCols * 4), kCols, kCols, size_t(kCols * kCols * 4),
                                          kCols, kFfn, size_t(kCols * kFfn * 4), size_t(kFfn * kCols * 4));
    }
};

TEST_F(VisionEncodersTest, GlmTowerMatchesTheReferenceWithAndWithoutClamps) {
    const GlmTower tower(40);
    const RefRope rope = make_rope(13);
    Buf2 start(kRows, kCols);
    start.fill_random(14, -3.0f, 3.0f);
    // Covers a zero, a negative and a positive limit; the reference gets the same value as the
    // entry.
    for (float limit : {0.0f, -1.0f, 0.5f}) {
        Mat want = to_double(rows_of(start));
        // Two passes with the same weights, matching the pointers run repeats for its two blocks.
        for (int b = 0; b < 2; ++b) want = ref_glm_block(want, kRows, kCols, tower.w, rope, kEps, kScale, limit);
        Buf2 h = start;
        // Points the copy at its own memory, for the same reason as in the Qwen test.
        h.d.data = h.mem.data();
        ASSERT_EQ(tower.run(h, rope, limit, 2, tower.w.qkv_b.data()), 1) << VXGgml_GetLastError();
        // Two F32 blocks over inputs up to 3: dots of 32 and 24, norms and a gated MLP,
        // F32 roundings of values of several units, ~1e-5; 1e-3 keeps a wide margin.
        EXPECT_LT(max_abs_diff(rows_of(h), want), 1e-3) << "clamp " << limit;
    }
    // A limit of 0.5 changes the result: the references differ.
    const Mat free = ref_glm_block(to_double(rows_of(start)), kRows, kCols, tower.w, rope, kEps, kScale, 0.0);
    // Without a visible gap between the two references, an entry that ignored the limit could
    // still pass the comparison at 0.5.
    const Mat clamped = ref_glm_block(to_double(rows_of(start)), kRows, kCols, tower.w, rope, kEps, kScale, 0.5);
    std::vector<float> f(free.begin(), free.end());
    EXPECT_GT(max_abs_diff(f, clamped), 1e-2);

    Buf2 h(kRows, kCols);
    // For 0, run still makes one pointer per array, so its arrays are never empty.
    for (int n : {0, 129}) {
        EXPECT_EQ(tower.run(h, rope, 0.0f, n, tower.w.qkv_b.data()), 0);
        EXPECT_STREQ(VXGgml_GetLastError(), "glm_vision_encoder: bad block_count");
    }
    EXPECT_EQ(tower.run(h, rope, 0.0f, 1, nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "glm_vision_encoder: null pointer: qkv_b[0].");
}

}  // namespace
