// The Gemma 4 vision block against a plain reference in double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/attention_reference.h"
#include "testing/capture_output.h"
#include "testing/graph_test_util.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"
#include "testing/vision_reference.h"

namespace {

using namespace vxg_test;

constexpr float kEps = 1e-6f;
constexpr float kTheta = 100.0f;

// A full set of weights for one block, the call that runs it and the same computation in double.
// cols() is heads * hd, so the attention projections are square.
struct Gemma {
    int rows, heads, hd, ffn;
    int cols() const { return heads * hd; }
    std::vector<float> ln1, q, k, v, qn, kn, post_attn, o, pre_ffn, gate, up, down, post_ffn, clamps;
    std::vector<int32_t> px, py;

    Gemma(int rows_, int heads_, int hd_, int ffn_) : rows(rows_), heads(heads_), hd(hd_), ffn(ffn_) {
        const size_t C = size_t(cols()), F = size_t(ffn);
        // Each weight has its own seed, so mixing up two of the same shape would change the
        // result.
        ln1 = seeded_values(C, 1, 0.5f, 1.5f);
        q = seeded_values(C * C, 2, -0.3f, 0.3f);
        k = seeded_values(C * C, 3, -0.3f, 0.3f);
        v = seeded_values(C * C, 4, -0.3f, 0.3f);
        qn = seeded_values(size_t(hd), 5, 0.5f, 1.5f);
        kn = seeded_values(size_t(hd), 6, 0.5f, 1.5f);
        post_attn = seeded_values(C, 7, 0.5f, 1.5f);
        o = seeded_values(C * C, 8, -0.3f, 0.3f);
        pre_ffn = seeded_values(C, 9, 0.5f, 1.5f);
        gate = seeded_values(C * F, 10, -0.3f, 0.3f);
        up = seeded_values(C * F, 11, -0.3f, 0.3f);
        down = seeded_values(F * C, 12, -0.3f, 0.3f);
        post_ffn = seeded_values(C, 13, 0.5f, 1.5f);
        // Seven slots of four floats make 28. They all start at the limit the block treats as
        // unbounded, so no clamp is applied until a test sets one.
        clamps.assign(28, 0.0f);
        for (int i = 0; i < 7; ++i) set_clamp(i, -3.0e38f, 3.0e38f, -3.0e38f, 3.0e38f);
        // Places the rows on a grid three wide: row 4 gets x = 1 and y = 1.
        for (int r = 0; r < rows; ++r) px.push_back(r % 3), py.push_back(r / 3);
    }
    void set_clamp(int slot, float in_lo, float in_hi, float out_lo, float out_hi) {
        clamps[size_t(4 * slot)] = in_lo, clamps[size_t(4 * slot + 1)] = in_hi;
        clamps[size_t(4 * slot + 2)] = out_lo, clamps[size_t(4 * slot + 3)] = out_hi;
    }

    // head_dim is passed apart from hd so that a test can send a head size that disagrees with the
    // weights. W and G are byte counts: 16 columns give W = 16 * 16 * 4 = 1024.
    int run(Buf2& h, int head_dim) const {
        const int C = cols();
        const size_t W = size_t(C) * size_t(C) * 4, G = size_t(C) * size_t(ffn) * 4;
        return VXGgml_FusedGemma4VisionBlockF32(h.p(), kEps, ln1.data(), q.data(), C, C, W, k.data(), C, C, W,
                                                v.data(), C, C, W, qn.data(), kn.data(), post_attn.data(), o.data(), C,
                                                C, W, px.data(), py.data(), kTheta, pre_ffn.data(), gate.data(), C,
                                                ffn, G, up.data(), C, ffn, G, down.data(), ffn, C, G, post_ffn.data(),
                                                clamps.data(), 0, heads, head_dim);
    }

    // side 0 selects the input range and side 1 the output range, so slot 4 with side 1 reads
    // clamps 18 and 19.
    Mat clamped(const Mat& x, int slot, int side) const {
        const double lo = clamps[size_t(4 * slot + 2 * side)], hi = clamps[size_t(4 * slot + 2 * side + 1)];
        return lo <= -3.0e38 && hi >= 3.0e38 ? x : clamp(x, lo, hi);
    }
    Mat project(const Mat& x, int in, int out, const std::vector<float>& w, int slot) const {
        return clamped(linear(clamped(x, slot, 0), rows, in, out, w, {}), slot, 1);
    }

    // Follows the steps of the block one by one, so a change to the order of norms, clamps or
    // residuals there has to be made here too.
    Mat reference(const Mat& x) const {
        const int C = cols();
        const Mat h = rms_norm(x, C, ln1, kEps);
        auto rope2d = [&](const Mat& t) {
            // Two rotations over separate halves of the head: with hd = 8, values 0 to 3 turn by
            // px and values 4 to 7 by py.
            return rope_neox(rope_neox(t, rows, heads, hd, px, 0, hd / 2, kTheta), rows, heads, hd, py, hd / 2, hd / 2,
                             kTheta);
        };
        const Mat qh = rope2d(rms_norm(project(h, C, C, q, 0), hd, qn, kEps));
        const Mat kh = rope2d(rms_norm(project(h, C, C, k, 1), hd, kn, kEps));
        const Mat vh = rms_norm(project(h, C, C, v, 2), hd, {}, kEps);
        const Mat a = project(full_attention(qh, kh, vh, rows, heads, hd, 1.0), C, C, o, 3);
        const Mat r = add(rms_norm(a, C, post_attn, kEps), x);
        const Mat f = rms_norm(r, C, pre_ffn, kEps);
        Mat m = project(f, C, ffn, gate, 4);
        const Mat u = project(f, C, ffn, up, 5);
        for (size_t i = 0; i < m.size(); ++i) m[i] = gelu_tanh(m[i]) * u[i];
        return add(rms_norm(project(m, ffn, C, down, 6), C, post_ffn, kEps), r);
    }
};

// Collects only the cells inside rows and cols, so padding never enters a comparison.
std::vector<float> rows_of(const Buf2& h) {
    std::vector<float> v;
    for (int r = 0; r < h.rows; ++r)
        for (int c = 0; c < h.cols; ++c) v.push_back(h.at(r, c));
    return v;
}

// The profile line, in a child so the setting is read fresh.
TEST(Gemma4VisionProfile, OneLinePerCallWhenOn) {
    for (const char* value : {"1", "0", ""}) {
        EXPECT_EQ(run_in_child([&] {
                      setenv("VX_VISION_PROF", value, 1);
                      if (!ensure_test_backend()) return 1;
                      const Gemma g(6, 2, 8, 16);
                      Buf2 h(6, 16);
                      h.fill_random(3);
                      int rc = 0;
                      const std::string err = capture_output(stderr, [&] { rc = g.run(h, 8); });
                      if (rc != 1) return 2;
                      const bool printed = err.find("[vision-prof] N=6 D=16 ff=16 nodes=") != std::string::npos;
                      // The return code tells which step failed: 1 for no backend, 2 for a failed
                      // call, 3 when the line was printed or missing against the setting.
                      return printed == (value[0] == '1') ? 0 : 3;
                  }),
                  0)
            << "VX_VISION_PROF=" << value;
    }
}

class Gemma4VisionBlockTest : public BackendTest {};

// The same weights serve all three variants, so clamps add up: variant 2 still has the gate limit
// set by variant 1.
TEST_F(Gemma4VisionBlockTest, MatchesTheReferenceWithSkippedAndAppliedClamps) {
    Gemma g(6, 2, 8, 16);
    for (int variant = 0; variant < 3; ++variant) {
        // The input maximum of 1.0e38 lies below the unbounded limit, so a clamp node is built
        // although it changes no value here. The output maximum of 0.05 is the one that alters the
        // result.
        if (variant == 1) g.set_clamp(4, -3.0e38f, 1.0e38f, -3.0e38f, 0.05f);  // applied: caps the gate
        if (variant == 2) g.set_clamp(0, -0.5f, 0.5f, -3.0e38f, 3.0e38f);
        Buf2 h(6, 16, 3);
        h.fill_random(20);
        // Computed before the run, which overwrites h with the output.
        const Mat want = g.reference(to_double(rows_of(h)));
        ASSERT_EQ(g.run(h, 8), 1) << VXGgml_GetLastError();
        // K and V pass through half precision into the attention.
        EXPECT_LT(max_abs_diff(rows_of(h), want), 2e-2) << "variant " << variant;
        // The output is written back in place, and only the cells of each row may change.
        EXPECT_TRUE(h.padding_intact());
    }
}

TEST_F(Gemma4VisionBlockTest, WeightsFromAlignedMemoryGiveTheSameResult) {
    // 32 x 32 projections of 4096 bytes go through host-pointer buffers on Metal.
    Gemma g(4, 2, 16, 32);
    Buf2 a(4, 32), b(4, 32);
    a.fill_random(30);
    // Both runs start from the same input, because each one overwrites its own buffer.
    b.mem = a.mem;
    ASSERT_EQ(g.run(a, 16), 1) << VXGgml_GetLastError();
    auto aligned = [](const std::vector<float>& v) {
        float* p = static_cast<float*>(VXGgml_AlignedAlloc(v.size() * 4));
        std::copy(v.begin(), v.end(), p);
        return p;
    };
    float* q = aligned(g.q);
    float* k = aligned(g.k);
    const size_t W = 32 * 32 * 4, G = 32 * 32 * 4;
    ASSERT_EQ(VXGgml_FusedGemma4VisionBlockF32(b.p(), kEps, g.ln1.data(), q, 32, 32, W, k, 32, 32, W, g.v.data(), 32,
                                               32, W, g.qn.data(), g.kn.data(), g.post_attn.data(), g.o.data(), 32,
                                               32, W, g.px.data(), g.py.data(), kTheta, g.pre_ffn.data(),
                                               g.gate.data(), 32, 32, G, g.up.data(), 32, 32, G, g.down.data(), 32,
                                               32, G, g.post_ffn.data(), g.clamps.data(), 0, 2, 16),
              1)
        << VXGgml_GetLastError();
    // Exact equality, with no tolerance: the two runs differ only in where the q and k weights are
    // stored.
    EXPECT_EQ(rows_of(a), rows_of(b));
    // Comes before the free, so that no host buffer still refers to the memory when it is
    // released.
    VXGgml_InvalidateHostBuffer(q);
    VXGgml_InvalidateHostBuffer(k);
    VXGgml_AlignedFree(q);
    VXGgml_AlignedFree(k);
}

// The head sizes reach different checks. 66 leaves a remainder of 2 when divided by 4 and fails
// the first test. 4 passes it but gives 2 * 4 = 8 against projections 16 wide; k, v and o disagree
// as well, yet the message names only q, which is checked first.
TEST_F(Gemma4VisionBlockTest, RefusesHeadSizesAndShapesBeforeAnyWork) {
    Gemma g(6, 2, 8, 16);
    Buf2 h(6, 16);
    h.fill_random(40);
    const std::vector<float> before = h.mem;
    EXPECT_EQ(g.run(h, 66), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "fused_gemma4_vision_block: head_dim must be a multiple of 4 for the 2D rope.");
    EXPECT_EQ(g.run(h, 4), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "fused_gemma4_vision_block: shape mismatch: q_ne1 is 16, expected 8.");
    Gemma no_pos = g;
    // Swapping with a new vector gives up the storage, so data() passes null. clear() would keep
    // the allocation and its pointer.
    std::vector<int32_t>().swap(no_pos.py);
    EXPECT_EQ(no_pos.run(h, 8), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "fused_gemma4_vision_block: null pointer: pos_y.");
    // Compares the whole buffer, so a write made before the refusal would show.
    EXPECT_EQ(h.mem, before);
}

}  // namespace
