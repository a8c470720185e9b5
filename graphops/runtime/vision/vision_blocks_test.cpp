// The single vision blocks and the attention core against plain references in double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "graphops.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "runtime/vision/vision_blocks.h"
#include "testing/attention_reference.h"
#include "testing/cpu_graph.h"
#include "testing/graph_test_util.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"
#include "testing/vision_reference.h"

namespace {

using namespace vxg_test;

// Absolute bound on the largest difference between the F32 graph and the double reference.
constexpr double kTol = 2e-4;
// ggml's tanh GELU reads a half-precision table on the CPU.
constexpr double kGeluTol = 1e-3;
constexpr float kEps = 1e-5f;

// The hidden width is derived from the head layout, so a case cannot state a width that disagrees
// with it. A head_dim of 16 gives a scale of 0.25.
struct AttnCase {
    int rows, heads, head_dim, rope_half;
    int cols() const { return heads * head_dim; }
    double scale() const { return 1.0 / std::sqrt(double(head_dim)); }
};

// Random weights and tables of one attention block and one MLP block.
struct Blocks {
    AttnCase c;
    int ffn;
    RefAttn attn;
    RefMlp mlp;
    RefRope rope;

    // Each array draws from its own seed offset, so a run is repeatable and two arrays of equal
    // size do not hold the same values. That matters because swapped weights would otherwise go
    // unnoticed.
    Blocks(AttnCase c_, int ffn_, uint32_t seed) : c(c_), ffn(ffn_) {
        const size_t C = size_t(c.cols()), F = size_t(c.rope_half), R = size_t(c.rows);
        attn = {seeded_values(C, seed, 0.5f, 1.5f), seeded_values(C, seed + 1, -0.2f, 0.2f),
                seeded_values(C * 3 * C, seed + 2, -0.3f, 0.3f), seeded_values(3 * C, seed + 3, -0.2f, 0.2f),
                seeded_values(C * C, seed + 4, -0.3f, 0.3f), seeded_values(C, seed + 5, -0.2f, 0.2f)};
        mlp = {seeded_values(C, seed + 6, 0.5f, 1.5f), seeded_values(C, seed + 7, -0.2f, 0.2f),
               seeded_values(C * size_t(ffn), seed + 8, -0.3f, 0.3f), seeded_values(size_t(ffn), seed + 9, -0.2f, 0.2f),
               seeded_values(size_t(ffn) * C, seed + 10, -0.3f, 0.3f), seeded_values(C, seed + 11, -0.2f, 0.2f), ffn};
        std::vector<float> angle = seeded_values(R * F, seed + 12, -3.0f, 3.0f);
        // The angles are copied into both tables just to size them; the loop then overwrites each
        // entry with its cosine or sine.
        rope = {angle, angle, c.heads, c.head_dim, c.rope_half};
        for (size_t i = 0; i < angle.size(); ++i) {
            rope.cos[i] = std::cos(angle[i]);
            rope.sin[i] = std::sin(angle[i]);
        }
    }

    // Passes sizes that agree with each other, taken from the case and the arrays. The token count
    // of the tables is c.rows, so h must have that many rows. Byte sizes are element counts times
    // 4.
    int run_attn(Buf2& h) const {
        const int C = c.cols();
        return VXGgml_FusedVisionAttentionF32(h.p(), attn.ln_w.data(), attn.ln_b.data(), C, kEps, float(c.scale()),
                                              attn.qkv_w.data(), C, 3 * C, attn.qkv_w.size() * 4, attn.qkv_b.data(),
                                              3 * C, attn.out_w.data(), C, C, attn.out_w.size() * 4,
                                              attn.out_b.data(), C, rope.cos.data(), rope.sin.data(), c.rows, c.heads,
                                              c.head_dim, c.rope_half);
    }
    int run_mlp(Buf2& h) const {
        const int C = c.cols();
        return VXGgml_FusedVisionMLPF32(h.p(), mlp.ln_w.data(), mlp.ln_b.data(), C, kEps, mlp.fc1_w.data(), C, ffn,
                                        mlp.fc1_w.size() * 4, mlp.fc1_b.data(), ffn, mlp.fc2_w.data(), ffn, C,
                                        mlp.fc2_w.size() * 4, mlp.fc2_b.data(), C);
    }
};

// Collects the visible values row by row and leaves the padding out, which gives the packed layout
// the references work on.
std::vector<float> rows_of(const Buf2& h) {
    std::vector<float> v;
    for (int r = 0; r < h.rows; ++r)
        for (int c = 0; c < h.cols; ++c) v.push_back(h.at(r, c));
    return v;
}

// The chunked explicit attention of the CUDA backend type, reached through the CPU stand-in.
TEST(VisionAttentionChunks, CudaTypeRunsTheChunkedAttentionInSmallBudgetChunks) {
    // A query row costs 600 * 2 * 4 = 4800 bytes, so 1 MiB would hold 218 rows and the minimum
    // raises that to 256. The 600 rows run as chunks of 256, 256 and 88, which also covers a short
    // last chunk.
    const AttnCase c{600, 2, 8, 4};
    // The budget is read once per process and the backend type is global, so the case runs in a
    // child process and leaves the other tests unaffected. Each nonzero return value names the
    // step that failed.
    EXPECT_EQ(run_in_child([&] {
                  // Must come before the first attention graph is built, since that is when the
                  // budget gets fixed.
                  setenv("VX_VISION_ATTN_BUDGET_MB", "1", 1);
                  vxg::cpu_stands_in_for_cuda_for_tests(true);
                  if (!vxg::ensure_backend(vxg::kBackendCuda)) return 1;
                  const Blocks b(c, 8, 70);
                  Buf2 h(c.rows, c.cols(), 3);
                  h.fill_random(71);
                  const Mat want = ref_vision_attn(to_double(rows_of(h)), c.rows, c.cols(), b.attn, b.rope, kEps,
                                                   c.scale());
                  if (b.run_attn(h) != 1) return 2;
                  // Written as a negated comparison so that a NaN difference counts as a failure
                  // too.
                  if (!(max_abs_diff(rows_of(h), want) < kTol)) return 3;
                  if (VXGgml_FlashAttnFallbackCount() != 0) return 4;
                  return h.padding_intact() ? 0 : 5;
              }),
              0);
}

TEST(VisionAttentionChunks, ChunkRowsFollowTheBudget) {
    // A row costs 1600 bytes here, so the budget would allow far more than 100 rows and the row
    // count is the limit.
    EXPECT_EQ(vxg::vision_attention_chunk_rows(256, 100, 4), 100);
    // The budget covers 64 rows of 16384 bytes, so the minimum decides. In the next case 1 MiB
    // divided by 4096 bytes is exactly 256, and the budget and the minimum agree.
    EXPECT_EQ(vxg::vision_attention_chunk_rows(1, 4096, 1), 256);
    EXPECT_EQ(vxg::vision_attention_chunk_rows(1, 1024, 1), 256);
    EXPECT_EQ(vxg::vision_attention_chunk_rows(4, 2048, 1), 512);
    EXPECT_EQ(vxg::vision_attention_chunk_rows(0, 1000, 1), 256);
    // A negative budget is clamped to zero and behaves like the case above.
    EXPECT_EQ(vxg::vision_attention_chunk_rows(-5, 1000, 1), 256);
}

// Both joins of the chunks give the unmasked attention.
TEST(VisionAttentionChunks, SetAndConcatJoinsMatchTheReference) {
    const int64_t rows = 600, heads = 2, hd = 8;
    const std::vector<float> q = seeded_values(size_t(rows * heads * hd), 1), k = seeded_values(q.size(), 2),
                             v = seeded_values(q.size(), 3);
    const Mat want = full_attention(to_double(q), to_double(k), to_double(v), rows, heads, hd, 0.3);
    for (bool concat : {false, true}) {
        CpuGraph g;
        // Inputs are laid out as (head_dim, heads, rows). Only q and k are permuted afterwards,
        // because the builder takes v in this layout.
        auto in = [&](const std::vector<float>& x) { return g.input(GGML_TYPE_F32, hd, heads, rows, 1, x); };
        ggml_tensor* qt = ggml_permute(g.ctx(), in(q), 0, 2, 1, 3);
        ggml_tensor* kt = ggml_permute(g.ctx(), in(k), 0, 2, 1, 3);
        // 300 query rows per chunk: two chunks.
        ggml_tensor* o = vxg::build_chunked_vision_attention(g.ctx(), qt, kt, in(v), rows, heads, hd, 0.3f, concat);
        // The builder returns a permuted view, so it is packed to put the values in the
        // reference's order.
        EXPECT_LT(max_abs_diff(g.run(ggml_cont(g.ctx(), o)), want), 1e-4) << "concat " << concat;
    }
}

class VisionBlocksTest : public BackendTest {};

TEST_F(VisionBlocksTest, MlpMatchesTheReferenceAndKeepsRowPadding) {
    // The single row exercises the reshapes that keep one token a matrix, in the norm and after
    // the activation.
    for (int rows : {5, 1}) {
        // Two heads of 8 give the width of 16 used below; the inner width of 40 differs from it,
        // so a mix-up of the two would show.
        const Blocks b({rows, 2, 8, 4}, 40, 10);
        Buf2 h(rows, 16, 2);
        h.fill_random(11);
        const Mat want = ref_vision_mlp(to_double(rows_of(h)), rows, 16, b.mlp, kEps, false);
        ASSERT_EQ(b.run_mlp(h), 1) << VXGgml_GetLastError();
        // The looser bound applies because this entry uses the tanh form of GELU.
        EXPECT_LT(max_abs_diff(rows_of(h), want), kGeluTol) << "rows " << rows;
        EXPECT_TRUE(h.padding_intact());
        // A successful call must also leave no error text behind.
        EXPECT_STREQ(VXGgml_GetLastError(), "");
    }
}

TEST_F(VisionBlocksTest, AttentionMatchesTheReferenceWithWholeAndPartialRotation) {
    // Width 32 makes the projections large enough for the device-copy cache; a second
    // call reuses the copies.
    for (AttnCase c : {AttnCase{7, 2, 16, 8}, AttnCase{6, 4, 8, 2}, AttnCase{1, 2, 16, 8}}) {
        // Built outside the inner loop so that both rounds pass the same weight pointers.
        const Blocks b(c, 8, 20);
        for (int round = 0; round < 2; ++round) {
            Buf2 h(c.rows, c.cols(), 1);
            // The input changes between rounds while the weights stay, so a result left over from
            // the first call would not match.
            h.fill_random(21 + round);
            const Mat want = ref_vision_attn(to_double(rows_of(h)), c.rows, c.cols(), b.attn, b.rope, kEps, c.scale());
            ASSERT_EQ(b.run_attn(h), 1) << VXGgml_GetLastError();
            EXPECT_LT(max_abs_diff(rows_of(h), want), kTol) << c.rows << " rows, rope_half " << c.rope_half;
            EXPECT_TRUE(h.padding_intact());
        }
    }
}

TEST_F(VisionBlocksTest, MismatchedSizesAndNullsAreRefusedAndLeaveHiddenUnchanged) {
    const AttnCase c{4, 2, 8, 4};
    struct Case {
        const char* message;
        // The bias length is passed separately because Blocks does not store it; the other faults
        // are made by editing the block itself.
        void (*spoil)(Blocks&, int& qkv_b_len);
    };
    // The unspoiled case has 4 rows and a width of 16, hence the expected 3 * 16 = 48. Each entry
    // spoils one thing, so its message can come from one check alone.
    const Case cases[] = {
        {"fused_vision_attn: shape mismatch: rope_rows is 3, expected 4.", [](Blocks& b, int&) { b.c.rows = 3; }},
        {"fused_vision_attn: shape mismatch: qkv_b_len is 47, expected 48.", [](Blocks&, int& n) { n = 47; }},
        {"fused_vision_attn: shape mismatch: 2 * rope_half is 10, expected at most 8.",
         [](Blocks& b, int&) { b.c.rope_half = 5; }},
        {"fused_vision_attn: null pointer: qkv_b.", [](Blocks& b, int&) { b.attn.qkv_b.clear(); }},
    };
    for (const Case& k : cases) {
        Blocks b(c, 8, 30);
        int qkv_b_len = 3 * c.cols();
        k.spoil(b, qkv_b_len);
        Buf2 h(c.rows, c.cols());
        h.fill_random(31);
        // Copies the whole buffer, padding included, so a stray write anywhere in it would be
        // noticed.
        const std::vector<float> before = h.mem;
        const int C = c.cols();
        // Called directly because run_attn derives its lengths from the case. The rotary sizes
        // come from the spoiled b.c, while the width and head layout come from the original c.
        const int ok = VXGgml_FusedVisionAttentionF32(
            h.p(), b.attn.ln_w.data(), b.attn.ln_b.data(), C, kEps, 0.3f, b.attn.qkv_w.data(), C, 3 * C,
            b.attn.qkv_w.size() * 4, b.attn.qkv_b.empty() ? nullptr : b.attn.qkv_b.data(), qkv_b_len,
            b.attn.out_w.data(), C, C, b.attn.out_w.size() * 4, b.attn.out_b.data(), C, b.rope.cos.data(),
            b.rope.sin.data(), b.c.rows, c.heads, c.head_dim, b.c.rope_half);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(std::string(VXGgml_GetLastError()), k.message);
        EXPECT_EQ(h.mem, before);
    }

    Blocks b(c, 8, 32);
    Buf2 h(c.rows, c.cols());
    // All dimensions agree, but a 16 by 8 matrix of floats needs 16 * 8 * 4 = 512 bytes and only
    // 100 are declared.
    EXPECT_EQ(VXGgml_FusedVisionMLPF32(h.p(), b.mlp.ln_w.data(), b.mlp.ln_b.data(), 16, kEps, b.mlp.fc1_w.data(), 16,
                                       8, 100, b.mlp.fc1_b.data(), 8, b.mlp.fc2_w.data(), 8, 16, 512,
                                       b.mlp.fc2_b.data(), 16),
              0);
    EXPECT_STREQ(VXGgml_GetLastError(), "fused_vision_mlp: shape mismatch: fc1_bytes is 100, expected at least 512.");
    // The sizes are now valid and hidden is null. The descriptor is validated before the shape
    // checks start, so the message carries no entry prefix.
    EXPECT_EQ(VXGgml_FusedVisionMLPF32(nullptr, b.mlp.ln_w.data(), b.mlp.ln_b.data(), 16, kEps, b.mlp.fc1_w.data(), 16,
                                       8, 512, b.mlp.fc1_b.data(), 8, b.mlp.fc2_w.data(), 8, 16, 512,
                                       b.mlp.fc2_b.data(), 16),
              0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Null pointer passed for hidden.");
}

}  // namespace
