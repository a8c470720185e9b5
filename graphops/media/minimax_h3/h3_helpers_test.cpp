// The MiniMax H3 graph helpers computed on the test's backend against host tables.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml-cpu.h"
#include "graphops.h"
#include "media/minimax_h3/h3_call.h"
#include "testing/graph_test_util.h"
#include "testing/h3_dit_model.h"
#include "testing/test_backend.h"

namespace {

// One graph run through the entries' own call sequence.
class HelperGraph {
public:
    // Only a non-fatal expectation is possible in a constructor, so after a failed init the test
    // body still goes on.
    HelperGraph() { EXPECT_TRUE(call.init()); }
    ggml_tensor* in(const std::vector<float>& host, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                    int64_t ne3 = 1) {
        // The graph is given a pointer into the stored copy, not into the caller's temporary. When
        // keep_ grows, its inner vectors are moved and their heap buffers stay where they are, so
        // pointers handed out earlier remain valid up to the run.
        keep_.push_back(host);
        return call.input(keep_.back().data(), ne0, ne1, ne2, ne3);
    }
    std::vector<float> run(ggml_tensor* out) {
        // NAN compares unequal to everything, so an element the run leaves unwritten fails the
        // comparison instead of passing as a plausible zero.
        std::vector<float> host(size_t(ggml_nelements(out)), NAN);
        // The destination is registered before the run, so host must keep its size and buffer
        // until run returns.
        call.output(out, host.data());
        EXPECT_EQ(call.run(4096), 1) << VXGgml_GetLastError();
        return host;
    }
    ggml_context* ctx() const { return call.ctx(); }
    vxg_h3::H3Call call{"H3Test"};

private:
    std::vector<std::vector<float>> keep_;
};

// Counts from 1, so every value is distinct and none is zero. A misplaced element or a padded zero
// therefore cannot pass for input data.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(i + 1);
    return v;
}

// Index of i in an axis of n after reflection about its edges.
int64_t reflect(int64_t i, int64_t n) { return i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i; }

using HelperTest = vxg_test::BackendTest;

TEST(H3FlashVScale, PowersOfTwoAbove256Keys) {
    // The expected scale is the smallest power of two e with keys <= 256 * e: 512 keys still give
    // 2, while 513 need 4. No keys at all give 1.
    const struct { int keys; float e; } table[] = {{0, 1}, {1, 1}, {256, 1}, {257, 2}, {512, 2},
                                                  {513, 4}, {1024, 4}, {1025, 8}};
    for (const auto& r : table) EXPECT_EQ(h3_flash_v_scale(r.keys), r.e) << r.keys << " keys";
}

TEST_F(HelperTest, ReflectPadRow) {
    HelperGraph g;
    ggml_tensor* x = g.in({1, 2, 3, 4}, 4);  // a b c d
    // With no padding the very same tensor pointer comes back, so no node is added to the graph.
    EXPECT_EQ(h3_reflect_pad(g.ctx(), x, 0, 0, 0, 0), x);
    // Left 2 takes indices 2 and 1, giving 3 2 before the row. Right 1 takes index 4 - 2 = 2,
    // giving 3 after it.
    EXPECT_EQ(g.run(h3_reflect_pad(g.ctx(), x, 2, 1, 0, 0)), (std::vector<float>{3, 2, 1, 2, 3, 4, 3}));
}

// Both axes, on strided views, against the reflection of every index.
TEST_F(HelperTest, ReflectPad2dAnd4d) {
    // pad is the number of unused columns stored behind each row: rows are 6 values apart while
    // the view is 4 wide, so code that ignores the strides reads wrong values.
    const int64_t W = 4, H = 3, C = 2, T = 2, pad = 2;
    // A reflection can reach at most the axis length less one, and the cases touch that limit: 3
    // for the width of 4 and 2 for the height of 3.
    const struct { int l, r, t, b; bool four_d; } cases[] = {{1, 3, 2, 1, false}, {0, 0, 2, 0, false},
                                                             {2, 1, 1, 2, true}, {3, 0, 0, 0, true}};
    for (const auto& c : cases) {
        HelperGraph g;
        const std::vector<float> host = iota(size_t((W + pad) * H * C * T));
        ggml_tensor* stored = g.in(host, W + pad, H, C, T);
        ggml_tensor* x = ggml_view_4d(g.ctx(), stored, W, H, C, T, stored->nb[1], stored->nb[2], stored->nb[3], 0);
        const std::vector<float> got = g.run(c.four_d ? h3_reflect_pad_4d(g.ctx(), x, c.l, c.r, c.t, c.b)
                                                      : h3_reflect_pad(g.ctx(), x, c.l, c.r, c.t, c.b));
        // The plain entry keeps only the first frame of its input, so one frame is expected there
        // even though x holds two.
        const int64_t W2 = W + c.l + c.r, H2 = H + c.t + c.b, T2 = c.four_d ? T : 1;
        ASSERT_EQ(got.size(), size_t(W2 * H2 * C * T2));
        for (int64_t f = 0; f < T2; ++f)
            for (int64_t ch = 0; ch < C; ++ch)
                for (int64_t y = 0; y < H2; ++y)
                    for (int64_t xx = 0; xx < W2; ++xx) {
                        // Padded coordinates are shifted back to source ones before reflecting.
                        // With left 1, output column 0 becomes -1 and reads source column 1.
                        const int64_t sx = reflect(xx - c.l, W), sy = reflect(y - c.t, H);
                        // The source index steps by the stored row of W + pad, the result index
                        // below by the padded row W2.
                        const float want = host[size_t(((f * C + ch) * H + sy) * (W + pad) + sx)];
                        ASSERT_EQ(got[size_t(((f * C + ch) * H2 + y) * W2 + xx)], want)
                            << "pads " << c.l << c.r << c.t << c.b << " at " << xx << "," << y << "," << ch << ","
                            << f;
                    }
    }
}

TEST_F(HelperTest, ReplicatePadRepeatsTheEdges) {
    HelperGraph g;
    ggml_tensor* x = g.in({1, 2, 3, 10, 20, 30}, 3, 2);  // rows a b c and A B C
    // Zero pads on both sides hand back the input tensor itself.
    EXPECT_EQ(h3_replicate_pad_1d(g.ctx(), x, 0, 0), x);
    EXPECT_EQ(g.run(h3_replicate_pad_1d(g.ctx(), x, 2, 1)),
              (std::vector<float>{1, 1, 1, 2, 3, 3, 10, 10, 10, 20, 30, 30}));
}

TEST_F(HelperTest, CausalPadPutsZeroFramesFirst) {
    HelperGraph g;
    const std::vector<float> host = iota(2 * 2 * 1 * 3);
    ggml_tensor* x = g.in(host, 2, 2, 1, 3);
    EXPECT_EQ(h3_causal_pad_front(g.ctx(), x, 0), x);
    // Two frames of 2 x 2 x 1 values make 8 zeros. Frames are the outermost axis, so the padding
    // lies as one run ahead of the data.
    std::vector<float> want(8, 0.0f);
    want.insert(want.end(), host.begin(), host.end());
    EXPECT_EQ(g.run(h3_causal_pad_front(g.ctx(), x, 2)), want);
}

// Rotate-half on the first rot_dims of each head of a strided input; the rest passes.
TEST_F(HelperTest, VitRopeRotatesHalves) {
    const int64_t Dh = 8, H = 2, T = 3, pad = 3;
    // The three widths cover the early return, a head that is rotated in part and joined to its
    // unrotated rest, and a head rotated whole.
    for (int rot : {0, 4, 8}) {
        HelperGraph g;
        const std::vector<float> host = vxg_test::seeded_values(size_t((Dh + pad) * H * T), 3);
        std::vector<float> cs(size_t(std::max(rot, 1) * T)), sn(cs.size());
        // Each table entry has its own angle, so a mix-up of token and dimension changes the
        // result.
        for (size_t i = 0; i < cs.size(); ++i) cs[i] = std::cos(0.3f * float(i)), sn[i] = std::sin(0.3f * float(i));
        ggml_tensor* stored = g.in(host, Dh + pad, H, T);
        ggml_tensor* x =
            ggml_view_3d(g.ctx(), stored, Dh, H, T, size_t(Dh + pad) * 4, size_t((Dh + pad) * H) * 4, 0);
        if (rot == 0) {
            // Null tables are allowed here because the helper returns x before it touches them.
            EXPECT_EQ(h3_vit_rope(g.ctx(), x, nullptr, nullptr, Dh, H, T, 0), x);
            continue;
        }
        ggml_tensor* c = g.in(cs, rot, T);
        ggml_tensor* s = g.in(sn, rot, T);
        const std::vector<float> got = g.run(h3_vit_rope(g.ctx(), x, c, s, Dh, H, T, rot));
        ASSERT_EQ(got.size(), size_t(Dh * H * T));
        const int half = rot / 2;
        for (int64_t t = 0; t < T; ++t)
            for (int64_t h = 0; h < H; ++h)
                for (int64_t i = 0; i < Dh; ++i) {
                    auto at = [&](int64_t j) { return double(host[size_t((t * H + h) * (Dh + pad) + j)]); };
                    double want = at(i);
                    if (i < rot) {
                        // With rot 4 the halves are 2 wide: element 0 is paired with minus element
                        // 2, and element 2 with plus element 0.
                        const double partner = i < half ? -at(i + half) : at(i - half);
                        want = at(i) * cs[size_t(t * rot + i)] + partner * sn[size_t(t * rot + i)];
                    }
                    // Two F32 products of order one: a few 6e-8 roundings, wide margin.
                    EXPECT_NEAR(got[size_t((t * H + h) * Dh + i)], want, 1e-5) << rot << " " << t << h << i;
                }
    }
}

// Pre-scaled quantized product of activations of order one against the product in
// double of the weight as stored; an F16 weight takes the plain product.
TEST_F(HelperTest, MmPrescaleKeepsQuantizedProductsAccurate) {
    const int64_t in = 64, out = 5, cols = 3;
    // Q8_0 takes the scaled branch of h3_mm. F16 does not count as quantized in ggml, so it takes
    // the plain product although prescale is 1.
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
        const std::vector<float> w = vxg_test::seeded_values(size_t(in * out), 9);
        std::vector<uint8_t> bytes(ggml_row_size(type, in) * size_t(out));
        ggml_quantize_chunk(type, w.data(), bytes.data(), 0, out, in, nullptr);
        std::vector<float> wd(w.size());
        // The reference uses the weight decoded from its stored bytes, so the rounding of the
        // weight itself drops out and only the error of the product is measured.
        ggml_get_type_traits(type)->to_float(bytes.data(), wd.data(), int64_t(wd.size()));
        const std::vector<float> xs = vxg_test::seeded_values(size_t(in * cols), 10);

        HelperGraph g;
        VXGH3Lin rec{};
        // The record points into bytes, which therefore has to outlive the run.
        rec.weight = bytes.data(), rec.in = in, rec.out = out, rec.type = type;
        const vxg_h3::Linear lin = g.call.linear(rec);
        const std::vector<float> got = g.run(h3_mm(g.ctx(), lin.weight, g.in(xs, in, cols), 1));
        std::vector<double> want(size_t(out * cols));
        for (int64_t c = 0; c < cols; ++c)
            for (int64_t o = 0; o < out; ++o)
                for (int64_t i = 0; i < in; ++i)
                    want[size_t(c * out + o)] += double(wd[size_t(o * in + i)]) * xs[size_t(c * in + i)];
        // Activations rounded to Q8_0 (1/254 of a block's largest) or to F16 (4.9e-4), 5x.
        EXPECT_LT(vxg_test::relative_error(got, want), type == GGML_TYPE_Q8_0 ? 2e-2 : 2e-3) << ggml_type_name(type);
    }
}

}  // namespace
