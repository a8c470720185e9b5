// The vision block against the block in double, windowed and over all rows, and the
// refusals of its record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/attention_reference.h"
#include "testing/model_weights.h"
#include "testing/moe_reference.h"
#include "testing/test_backend.h"
#include "testing/vision_reference.h"

namespace {

using vxg_test::Mat;

// A head width the stand-in GPU device has a flash-attention kernel for.
constexpr int E = 64, F = 96, T = 9, H = 2, HD = 32;
constexpr float kEps = 1e-5f, kTheta = 100.0f;
// F16 keys and values and one Q8_0 projection.
constexpr double kTol = 2e-2;

// Holds a weight twice: as the encoded bytes the block reads and as the floats those bytes stand
// for. The reference computes with the latter, so the loss from quantising does not count as an
// error of the block.
struct Weight {
    std::vector<float> values;  // as stored, [out][in]
    std::vector<uint8_t> bytes;
    int type;
};

Weight weight(int out, int in, unsigned seed, int type = GGML_TYPE_F32) {
    Weight w;
    // Scaling by 1 / sqrt(in) keeps a projection's outputs at about the size of its inputs,
    // whatever the width.
    w.values = vxg_test::as_stored(vxg_test::seeded_values(size_t(out) * in, seed, 1.0f / std::sqrt(float(in))),
                                   type, in);
    w.bytes = vxg_test::encode_weights(w.values, type, in);
    w.type = type;
    return w;
}

// Inputs for one run, equal in every new Block because the seeds are fixed. desc() hands out
// pointers into these vectors, so the Block must outlive the record, and a vector must not be
// resized or replaced after desc() unless the record is updated.
struct Block {
    std::vector<float> hidden = vxg_test::seeded_values(size_t(T) * E, 1, 1.0f);
    std::vector<float> n1w = vxg_test::seeded_values(E, 2, 0.2f), n1b = vxg_test::seeded_values(E, 3, 0.1f);
    std::vector<float> n2w = vxg_test::seeded_values(E, 4, 0.2f), n2b = vxg_test::seeded_values(E, 5, 0.1f);
    std::vector<float> bq = vxg_test::seeded_values(E, 6, 0.1f), bk = vxg_test::seeded_values(E, 7, 0.1f);
    std::vector<float> bv = vxg_test::seeded_values(E, 8, 0.1f), bo = vxg_test::seeded_values(E, 9, 0.1f);
    std::vector<float> bup = vxg_test::seeded_values(F, 10, 0.1f), bdown = vxg_test::seeded_values(E, 11, 0.1f);
    Weight wq = weight(E, E, 12, GGML_TYPE_Q8_0), wk = weight(E, E, 13), wv = weight(E, E, 14), wo = weight(E, E, 15);
    Weight up = weight(F, E, 16), down = weight(E, F, 17);
    // The nine rows form a 3 x 3 grid: row 5 has position 2 in the first half of each head and 1
    // in the second. The windows are rows 0-3 and 4-8, of unequal length.
    std::vector<int32_t> pos_a = {0, 1, 2, 0, 1, 2, 0, 1, 2}, pos_b = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    std::vector<int32_t> offsets = {0, 4, 9};
    int rows = T;  // rows of hidden the reference reads

    Block() {
        // Moves the normalisation scales from around 0 to around 1, so that they do not nearly
        // wipe out the normalised rows.
        for (float& v : n1w) v += 1.0f;
        for (float& v : n2w) v += 1.0f;
    }

    TarnSableVisionBlockDesc desc(bool full) {
        TarnSableVisionBlockDesc d{};
        d.hidden = {hidden.data(), T, E, E, 1, int64_t(hidden.size() * sizeof(float))};
        d.norm1_w = n1w.data();
        d.norm1_b = n1b.data();
        d.wq = wq.bytes.data();
        d.bq = bq.data();
        d.wk = wk.bytes.data();
        d.bk = bk.data();
        d.wv = wv.bytes.data();
        d.bv = bv.data();
        d.wo = wo.bytes.data();
        d.bo = bo.data();
        d.norm2_w = n2w.data();
        d.norm2_b = n2b.data();
        d.ffn_up = up.bytes.data();
        d.ffn_up_b = bup.data();
        d.ffn_down = down.bytes.data();
        d.ffn_down_b = bdown.data();
        d.rope_pos_a = pos_a.data();
        d.rope_pos_b = pos_b.data();
        // The full variant passes null offsets and a window count of 0, which shows that the block
        // does without both.
        d.window_offsets = full ? nullptr : offsets.data();
        // Writes ne0, ne1 and the byte count through one pointer. This relies on the three being
        // adjacent 8-byte fields, as the offsets asserted beside the block show. The input width
        // comes first, as ggml stores a row of inputs consecutively.
        auto shape = [](int64_t* at, const Weight& w, int64_t in, int64_t out) {
            at[0] = in;
            at[1] = out;
            at[2] = int64_t(w.bytes.size());
        };
        shape(&d.wq_ne0, wq, E, E);
        shape(&d.wk_ne0, wk, E, E);
        shape(&d.wv_ne0, wv, E, E);
        shape(&d.wo_ne0, wo, E, E);
        shape(&d.ffn_up_ne0, up, E, F);
        shape(&d.ffn_down_ne0, down, F, E);
        d.size = 392;
        d.n_embd = E;
        d.n_ff = F;
        d.n_tokens = T;
        d.n_heads = H;
        d.head_dim = HD;
        d.n_windows = full ? 0 : int(offsets.size()) - 1;
        d.full_attention = full ? 1 : 0;
        d.wq_type = wq.type;
        d.wk_type = wk.type;
        d.wv_type = wv.type;
        d.wo_type = wo.type;
        d.ffn_up_type = up.type;
        d.ffn_down_type = down.type;
        d.eps = kEps;
        d.rope_theta = kTheta;
        return d;
    }

    // Each half of every head by its own positions, adjacent pairs.
    void rope(Mat& t) const {
        const int half = HD / 2;
        for (int r = 0; r < rows; ++r)
            for (int h = 0; h < H; ++h)
                for (int part = 0; part < 2; ++part) {
                    // Steps to the row, then the head, then the half. For row 1, head 1 and the
                    // second half that is 64 + 32 + 16 = 112.
                    double* x = t.data() + size_t(r) * E + h * HD + part * half;
                    const int p = part ? pos_b[size_t(r)] : pos_a[size_t(r)];
                    for (int i = 0; i < half / 2; ++i) {
                        // half is 16, so pair 4 turns at 100^(-0.5) = 0.1 per position, and a row
                        // at position 2 is rotated by 0.2 radians.
                        const double th = p * std::pow(double(kTheta), -2.0 * i / half);
                        const double a = x[2 * i], b = x[2 * i + 1];
                        x[2 * i] = a * std::cos(th) - b * std::sin(th);
                        x[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
                    }
                }
    }

    // Computes the block's result in double from the stored weights, with plain loops in place of
    // the graph. It reads hidden, so it must be called before the block overwrites those rows.
    std::vector<double> reference(bool full) const {
        using namespace vxg_test;
        // Hides the constant of the same name, so the code below serves both the nine-row case and
        // the one with 16000 rows.
        const int T = rows;
        const Mat x = to_double(hidden);
        const Mat h = layer_norm(x, T, E, n1w, n1b, kEps);
        Mat q = linear(h, T, E, E, wq.values, bq), k = linear(h, T, E, E, wk.values, bk);
        Mat v = linear(h, T, E, E, wv.values, bv);
        rope(q);
        rope(k);
        // Rounds keys and values through F16 after the rotation, where the block casts them.
        // Queries stay unrounded, as they do there.
        for (double* m : {k.data(), v.data()})
            for (int i = 0; i < T * E; ++i) m[i] = double(ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(m[i]))));
        std::vector<int> off = full ? std::vector<int>{0, T} : std::vector<int>(offsets.begin(), offsets.end());
        Mat o(size_t(T) * E, 0.0);
        // Scores, softmax and weighted sum run over the columns of the row's own window, so rows
        // outside it contribute nothing. For offsets {0, 4, 9}, row 5 sees columns 4 to 8.
        for (size_t w = 0; w + 1 < off.size(); ++w)
            for (int r = off[w]; r < off[w + 1]; ++r)
                for (int hh = 0; hh < H; ++hh) {
                    std::vector<double> s;
                    double mx = -1e300;
                    for (int c = off[w]; c < off[w + 1]; ++c) {
                        double d = 0;
                        for (int i = 0; i < HD; ++i) d += q[size_t(r) * E + hh * HD + i] * k[size_t(c) * E + hh * HD + i];
                        s.push_back(d / std::sqrt(double(HD)));
                        mx = std::max(mx, s.back());
                    }
                    double sum = 0;
                    // Replaces each score by its exponential while adding them up. Subtracting the
                    // largest score first leaves exponents of at most 0, which cannot overflow,
                    // and does not change the ratios.
                    for (double& e : s) sum += (e = std::exp(e - mx));
                    for (int c = off[w]; c < off[w + 1]; ++c)
                        for (int i = 0; i < HD; ++i)
                            o[size_t(r) * E + hh * HD + i] += s[size_t(c - off[w])] / sum * v[size_t(c) * E + hh * HD + i];
                }
        Mat x1 = linear(o, T, E, E, wo.values, bo);
        for (size_t i = 0; i < x1.size(); ++i) x1[i] += x[i];
        Mat f = linear(layer_norm(x1, T, E, n2w, n2b, kEps), T, E, F, up.values, bup);
        for (double& e : f) e = gelu_erf(e);
        Mat y = linear(f, T, F, E, down.values, bdown);
        for (size_t i = 0; i < y.size(); ++i) y[i] += x1[i];
        return y;
    }
};

// Graphs of thousands of small nodes wait at a barrier per node: one thread keeps them quick.
const bool kOneThread = setenv("VX_GGML_CPU_THREADS", "1", 0) == 0;

class TqsVisionBlock : public vxg_test::BackendTest {};

TEST_F(TqsVisionBlock, WindowedAndFullBlocksMatchTheBlockInDouble) {
    for (bool full : {false, true}) {
        Block b;
        // Has to come before the call, which replaces b.hidden by the result.
        const std::vector<double> want = b.reference(full);
        TarnSableVisionBlockDesc d = b.desc(full);
        ASSERT_EQ(VXGgml_TarnSableVisionBlockQuantF32(&d), 1) << VXGgml_GetLastError();
        EXPECT_LT(vxg_test::max_abs_diff(b.hidden, want), kTol) << (full ? "full" : "windows");
    }
    // The windows keep rows 0-3 from attending rows 4-8.
    Block w, f;
    TarnSableVisionBlockDesc dw = w.desc(false), df = f.desc(true);
    ASSERT_EQ(VXGgml_TarnSableVisionBlockQuantF32(&dw), 1);
    ASSERT_EQ(VXGgml_TarnSableVisionBlockQuantF32(&df), 1);
    // Both blocks start from the same seeded values, so a difference comes from the windows. It
    // guards against offsets that are accepted but have no effect.
    EXPECT_GT(vxg_test::max_abs_diff(w.hidden, vxg_test::to_double(f.hidden)), 1e-2);
}

TEST_F(TqsVisionBlock, SixteenThousandOneRowWindowsFitTheirGraph) {
    // Their views, attentions and joins outgrow the fixed 8 MiB context and its 32 MiB block.
    constexpr int kRows = 16000;
    Block b;
    b.hidden = vxg_test::seeded_values(size_t(kRows) * E, 1, 1.0f);
    b.pos_a.assign(size_t(kRows), 0);
    b.pos_b.assign(size_t(kRows), 0);
    // Rows at positions of their own, so that the rotations differ from row to row.
    for (int i = 0; i < kRows; ++i) {
        // 97 and 89 have no common factor, so a pair of positions comes back only after 97 * 89 =
        // 8633 rows.
        b.pos_a[size_t(i)] = i % 97;
        b.pos_b[size_t(i)] = i % 89;
    }
    b.offsets.clear();
    // 16000 windows need 16001 offsets, the last of them the row count.
    for (int i = 0; i <= kRows; ++i) b.offsets.push_back(i);
    b.rows = kRows;
    const std::vector<double> want = b.reference(false);
    const std::vector<float> before = b.hidden;
    TarnSableVisionBlockDesc d = b.desc(false);
    // desc() fills in the nine-row shape, so the row counts and the size of hidden are corrected
    // here. The pointers are right already, because the vectors were enlarged before desc() was
    // called.
    d.hidden = {b.hidden.data(), kRows, E, E, 1, int64_t(b.hidden.size() * sizeof(float))};
    d.n_tokens = kRows;
    d.n_windows = kRows;
    ASSERT_EQ(VXGgml_TarnSableVisionBlockQuantF32(&d), 1) << VXGgml_GetLastError();
    // The block runs in place: every row differs from its input by its update, and each row,
    // alone in its window, attends only its own value, with the per-row error of the
    // nine-row case.
    EXPECT_LT(vxg_test::max_abs_diff(b.hidden, want), kTol);
    // Steps of 997 sample 17 rows, from 0 to 15952. Together with the comparison above they show
    // that the call changed rows along the whole length.
    for (int r = 0; r < kRows; r += 997)
        EXPECT_NE(std::vector<float>(b.hidden.begin() + r * E, b.hidden.begin() + (r + 1) * E),
                  std::vector<float>(before.begin() + r * E, before.begin() + (r + 1) * E)) << r;
}

TEST_F(TqsVisionBlock, RefusalsLeaveTheRowsUntouched) {
    const std::string p = "Tarn-Sable vision block: ";
    // The first list has an empty window between its two fours; the second ends at 8 although
    // there are nine rows.
    std::vector<int32_t> repeated = {0, 4, 4, 9}, short_end = {0, 4, 8};
    struct Case {
        const char* name;
        std::function<void(TarnSableVisionBlockDesc&)> edit;
        std::string message;
    };
    // Each edit is made to pass the checks that come before the one it aims at, so the message
    // shows which check refused. The stride cases double raw_bytes so that the description of
    // hidden still holds. In the last case F16 needs 64 * 2 * 96 = 12288 bytes while the record
    // still declares the 24576 of F32.
    const std::vector<Case> cases = {
        {"size", [](auto& d) { d.size = 384; }, p + "descriptor size mismatch."},
        {"row stride", [](auto& d) { d.hidden.row_stride = E + 1; d.hidden.raw_bytes *= 2; }, p + "invalid dimensions or hyperparameters."},
        {"column stride", [](auto& d) { d.hidden.col_stride = 2; d.hidden.row_stride = 2 * E; d.hidden.raw_bytes *= 2; },
         p + "invalid dimensions or hyperparameters."},
        {"head width", [](auto& d) { d.head_dim = 6; d.n_heads = E / 6; }, p + "invalid dimensions or hyperparameters."},
        {"rows", [](auto& d) { d.n_tokens = 8; }, p + "invalid dimensions or hyperparameters."},
        {"epsilon", [](auto& d) { d.eps = 0.0f; }, p + "invalid dimensions or hyperparameters."},
        {"bias", [](auto& d) { d.bk = nullptr; }, p + "a required F32 input is null."},
        {"positions", [](auto& d) { d.rope_pos_b = nullptr; }, p + "a required F32 input is null."},
        {"no offsets", [](auto& d) { d.window_offsets = nullptr; }, p + "invalid sparse-window offsets."},
        {"short offsets", [&](auto& d) { d.window_offsets = short_end.data(); }, p + "invalid sparse-window offsets."},
        {"repeated offset", [&](auto& d) { d.window_offsets = repeated.data(); d.n_windows = 3; },
         p + "window offsets are not increasing."},
        {"shape", [](auto& d) { d.wk_ne1 = 16; }, p + "invalid K weight descriptor."},
        {"null weight", [](auto& d) { d.ffn_down = nullptr; }, p + "invalid FFN down weight descriptor."},
        {"type", [](auto& d) { d.wv_type = 142; }, p + "invalid V weight type."},
        {"bytes", [](auto& d) { d.wo_bytes -= 4; }, p + "invalid output weight descriptor."},
        {"bytes of the type", [](auto& d) { d.ffn_up_type = GGML_TYPE_F16; }, p + "invalid FFN up weight descriptor."},
    };
    for (const Case& c : cases) {
        // A fresh Block for each case keeps one edit, or rows changed by mistake, from reaching
        // the next.
        Block b;
        const std::vector<float> before = b.hidden;
        TarnSableVisionBlockDesc d = b.desc(false);
        c.edit(d);
        EXPECT_EQ(VXGgml_TarnSableVisionBlockQuantF32(&d), 0) << c.name;
        EXPECT_EQ(std::string(VXGgml_GetLastError()), c.message) << c.name;
        EXPECT_EQ(b.hidden, before) << c.name;
    }
    EXPECT_EQ(VXGgml_TarnSableVisionBlockQuantF32(nullptr), 0);
    EXPECT_EQ(std::string(VXGgml_GetLastError()), p + "descriptor is null.");
}

}  // namespace
