// Attention and soft-max entry points against plain loops in double.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "graphops/control.h"
#include "graphops/softmax_attention.h"
#include "platform/metal_backend.h"
#include "runtime/core/backend.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/runtime_state.h"
#include "testing/op_buffers.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Buf4;

std::string last_error() { return VXGgml_GetLastError(); }

// Backend type 3 takes flash attention for unmasked calls (keys and values in half
// precision); an all-zero mask takes the explicit form. Runs first, before this process
// has a backend, since the child must choose its own backend type.
TEST(SoftmaxEntriesType3, FlashAttentionFormAgreesWithTheExplicitForm) {
    const int status = vxg_test::run_in_child([] {
        vxg::cpu_stands_in_for_cuda_for_tests(true);
        if (!vxg::ensure_backend(vxg::kBackendCuda)) return 1;
        Buf4 q(8, 2, 3), k(8, 2, 6), v(4, 2, 6), zero(6, 3, 2), flash(4, 2, 3), plain(4, 2, 3);
        q.fill_random(1);
        k.fill_random(2);
        v.fill_random(3);
        zero.set(std::vector<float>(36, 0.0f));
        if (VXGgml_ScaledDotProductAttentionF32(flash.p(), q.p(), k.p(), v.p(), nullptr, 0, 0.35f) != 1) return 2;
        if (vxg_flash_attn_fallback_count() != 0) return 5;  // the flash node itself ran
        if (VXGgml_ScaledDotProductAttentionF32(plain.p(), q.p(), k.p(), v.p(), zero.p(), 1, 0.35f) != 1) return 3;
        // The flash form rounds q, K and V to F16 (2^-11 each) and sums 6 value rows in F16;
        // the explicit one stays in F32: ~1.5e-3 at worst on values below 1.
        for (int64_t n = 0; n < flash.count(); ++n) {
            if (std::fabs(flash[n] - plain[n]) > 5e-3) return 4;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

class SoftmaxEntries : public vxg_test::BackendTest {
protected:
    void TearDown() override { vxg::platform::metal_standin_reset_refusals(); }
};

TEST_F(SoftmaxEntries, AttentionAgainstReferenceWithAndWithoutMask) {
    const int D = 4, H = 2, Sq = 3, Sk = 5, Dv = 3, B = 2;
    Buf4 q(D, H, Sq, B), k(D, H, Sk, B, 1), v(Dv, H, Sk, B), mask(Sk, Sq, H, B), r(Dv, H, Sq, B, 2);
    q.fill_random(1);
    k.fill_random(2);
    v.fill_random(3);
    mask.fill_random(4, -3.0f, 0.0f);
    const float scale = 0.5f;
    for (bool use_mask : {false, true}) {
        ASSERT_EQ(VXGgml_ScaledDotProductAttentionF32(r.p(), q.p(), k.p(), v.p(), use_mask ? mask.p() : nullptr,
                                                      use_mask, scale), 1) << last_error();
        for (int b = 0; b < B; ++b)
            for (int h = 0; h < H; ++h)
                for (int i = 0; i < Sq; ++i) {
                    double s[Sk], mx = -1e300, sum = 0;
                    for (int j = 0; j < Sk; ++j) {
                        double dot = 0;
                        for (int d = 0; d < D; ++d)
                            dot += double(q[((b * Sq + i) * H + h) * D + d]) * k[((b * Sk + j) * H + h) * D + d];
                        s[j] = dot * scale + (use_mask ? mask[((b * H + h) * Sq + i) * Sk + j] : 0.0);
                        mx = std::max(mx, s[j]);
                    }
                    for (int j = 0; j < Sk; ++j) sum += (s[j] = std::exp(s[j] - mx));
                    for (int d = 0; d < Dv; ++d) {
                        double o = 0;
                        for (int j = 0; j < Sk; ++j) o += s[j] / sum * v[((b * Sk + j) * H + h) * Dv + d];
                        // F32 dots of 4 and a soft-max over 5 rows: a few ulps of values below 1.
                        EXPECT_NEAR(r[((b * Sq + i) * H + h) * Dv + d], o, 1e-5) << use_mask;
                    }
                }
        EXPECT_TRUE(r.padding_intact());
    }
    Buf4 k8(D, 8, Sk, B);
    EXPECT_EQ(VXGgml_ScaledDotProductAttentionF32(r.p(), q.p(), k8.p(), v.p(), nullptr, 0, scale), 0);
    EXPECT_EQ(last_error(), "scaled_dot_product_attention expects matching head counts.");
    // A million queries over a million keys: 4 TiB of scores, refused before any graph.
    const int64_t n = int64_t(1) << 20;
    Buf4 lq(1, 1, n), lk(1, 1, n), lv(1, 1, n), lr(1, 1, n);
    EXPECT_EQ(VXGgml_ScaledDotProductAttentionF32(lr.p(), lq.p(), lk.p(), lv.p(), nullptr, 0, scale), 0);
    EXPECT_EQ(last_error(), "Failed to allocate ggml backend buffer.");
}

TEST_F(SoftmaxEntries, SoftmaxAndItsGradientInBothForms) {
    Buf4 x(6, 3, 2), y(6, 3, 2, 1, 1);
    x.fill_random(5, -3.0f, 3.0f);
    ASSERT_EQ(VXGgml_SoftmaxF32(y.p(), x.p()), 1) << last_error();
    for (int row = 0; row < 6; ++row) {
        double mx = -1e300, sum = 0;
        for (int i = 0; i < 6; ++i) mx = std::max(mx, double(x[row * 6 + i]));
        for (int i = 0; i < 6; ++i) sum += std::exp(x[row * 6 + i] - mx);
        // ggml's vector exp and one division per value: a few ulps of probabilities below 1.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(y[row * 6 + i], std::exp(x[row * 6 + i] - mx) / sum, 1e-6);
    }
    for (bool refuse : {false, true}) {
        vxg::platform::metal_standin_set_op_refused(GGML_OP_SOFT_MAX_BACK, refuse);
        Buf4 adj(6, 3, 2), r(6, 3, 2, 1, 2), val(6, 3, 2);
        adj.fill_random(6);
        val.set(y.values());
        r.fill_random(7);
        auto prev = r.values();
        for (bool acc : {false, true}) {
            ASSERT_EQ(VXGgml_SoftmaxGradF32(r.p(), adj.p(), val.p(), acc), 1) << last_error();
            for (int row = 0; row < 6; ++row) {
                double dot = 0;
                for (int i = 0; i < 6; ++i) dot += double(adj[row * 6 + i]) * val[row * 6 + i];
                for (int i = 0; i < 6; ++i) {
                    const double g = val[row * 6 + i] * (adj[row * 6 + i] - dot);
                    const double base = acc ? double(prev[size_t(row * 6 + i)]) + g : g;
                    // A dot of 6 and two F32 operations on values below 1.
                    EXPECT_NEAR(r[row * 6 + i], base, 1e-6) << "refused " << refuse << " acc " << acc;
                }
            }
            prev = r.values();
        }
        EXPECT_TRUE(r.padding_intact());
    }
}

// Causal, windowed soft-max with an extra sink term in the denominator, in double.
double sink_prob(const std::vector<float>& s, const float* sinks, int h, int i, int j, int Sq, int Sk, int pos, int window,
                 float scale) {
    auto visible = [&](int jj) { return jj <= pos + i && (window <= 0 || jj > pos + i - window); };
    double mx = -1e300;
    for (int jj = 0; jj < Sk; ++jj)
        if (visible(jj)) mx = std::max(mx, double(s[size_t((h * Sq + i) * Sk + jj)]) * scale);
    if (sinks) mx = std::max(mx, double(sinks[h]));
    double sum = sinks ? std::exp(sinks[h] - mx) : 0.0;
    for (int jj = 0; jj < Sk; ++jj)
        if (visible(jj)) sum += std::exp(double(s[size_t((h * Sq + i) * Sk + jj)]) * scale - mx);
    return visible(j) ? std::exp(double(s[size_t((h * Sq + i) * Sk + j)]) * scale - mx) / sum : 0.0;
}

TEST_F(SoftmaxEntries, SoftmaxWithSinksAgainstTheExtraDenominatorTerm) {
    const int H = 2, Sq = 3, Sk = 13;
    struct Case { int pos, window; bool sinks; };
    const float sink_values[H] = {0.5f, -1.0f};
    for (const Case c : {Case{0, 0, false}, Case{10, 3, false}, Case{10, 0, true}, Case{2, 2, true}}) {
        std::vector<float> mem(size_t(H * Sq * Sk));
        Buf4 fill(int64_t(mem.size()), 1);
        fill.fill_random(8);
        mem = fill.values();
        const std::vector<float> scores = mem;
        VXGgmlTensorView3DDesc d{mem.data(), H, Sq, Sk, Sq * Sk, Sk, 1, int64_t(mem.size()) * 4};
        ASSERT_EQ(VXGgml_AttentionSoftmaxWithSinksF32(&d, c.sinks ? sink_values : nullptr, H, Sq, Sk, c.pos, c.window, 0.7f), 1)
            << last_error();
        for (int h = 0; h < H; ++h)
            for (int i = 0; i < Sq; ++i) {
                double row = 0;
                for (int j = 0; j < Sk; ++j) {
                    const double want = sink_prob(scores, c.sinks ? sink_values : nullptr, h, i, j, Sq, Sk, c.pos, c.window, 0.7f);
                    // As the plain soft-max: a few ulps of probabilities below 1; their
                    // sum over 13 rows a few more.
                    EXPECT_NEAR(mem[size_t((h * Sq + i) * Sk + j)], want, 1e-6) << c.pos << " " << c.window;
                    row += mem[size_t((h * Sq + i) * Sk + j)];
                }
                if (!c.sinks) EXPECT_NEAR(row, 1.0, 1e-5);
                else EXPECT_LT(row, 1.0);
            }
    }
    // A large sink leaves almost nothing to the keys.
    std::vector<float> mem(size_t(Sk), 0.0f);
    const float big[1] = {30.0f};
    VXGgmlTensorView3DDesc d{mem.data(), 1, 1, Sk, Sk, Sk, 1, int64_t(mem.size()) * 4};
    ASSERT_EQ(VXGgml_AttentionSoftmaxWithSinksF32(&d, big, 1, 1, Sk, 20, 0, 1.0f), 1) << last_error();
    double row = 0;
    for (float p : mem) row += p;
    EXPECT_LT(row, 1e-9);
    EXPECT_EQ(VXGgml_AttentionSoftmaxWithSinksF32(&d, big, 2, 1, Sk, 0, 0, 1.0f), 0);
    EXPECT_EQ(last_error(), "scores tensor shape doesn't match (num_heads, seq_len, kv_len) in SoftmaxWithSinks.");
}

}  // namespace
