// One-layer attention entries against per-token maths in double, spans against
// token-by-token calls, and the refusals that keep writes inside the caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "graphops.h"
#include "graphops/gptoss.h"
#include "graphops/layer_attention.h"
#include "platform/metal_backend.h"
#include "runners/gemma4/gemma4_layer_prefill.h"
#include "runtime/memory/cache_sync.h"
#include "testing/graph_test_util.h"
#include "testing/guarded_floats.h"
#include "testing/layer_reference.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;

std::string last() { return VXGgml_GetLastError(); }

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double m = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (!(d <= m)) m = d;  // a NaN left in the output stays the worst
    }
    return m;
}

float* align_floats(float* p, size_t alignment) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<float*>((at + alignment - 1) / alignment * alignment);
}

void forget(std::initializer_list<const std::vector<float>*> buffers) {
    for (const std::vector<float>* b : buffers) VXGgml_InvalidateHostBuffer(const_cast<float*>(b->data()));
}

// A span of nt rows from position 0 in one call against nt one-row calls on a second
// layer: hidden state and host caches agree.
template <class Layer>
void expect_span_equals_steps(Layer& whole, Layer& steps, int nt, uint32_t seed) {
    std::vector<float> h1 = seeded_values(size_t(whole.H) * nt, seed), h2 = h1;
    ASSERT_EQ(whole.run(h1, nt, 0), 1) << last();
    for (int t = 0; t < nt; ++t) {
        std::vector<float> row(h2.begin() + t * whole.H, h2.begin() + (t + 1) * whole.H);
        ASSERT_EQ(steps.run(row, 1, t), 1) << last();
        std::copy(row.begin(), row.end(), h2.begin() + t * whole.H);
    }
    for (Layer* L : {&whole, &steps}) {
        vxg::sync_cached_buffer_to_host(L->kc.data(), L->kc.size() * 4);
        vxg::sync_cached_buffer_to_host(L->vc.data(), L->vc.size() * 4);
    }
    // F32 weights and caches; a span and single rows differ only in the order ggml sums
    // each dot: ~K * 6e-8 of a few units over K = 32 into keys and values, K = 64 into
    // the output projection, and the soft-max over at most 5 rows.
    EXPECT_LT(max_diff(h1, h2), 1e-4);
    EXPECT_LT(max_diff(whole.kc, steps.kc), 1e-5);
    EXPECT_LT(max_diff(whole.vc, steps.vc), 1e-5);
}

// The host caches (rows per head, head_dim hd) hold keys[g][j] / values[g][j] for the
// span's rows [start, start + nt) and their earlier content k0 / v0 elsewhere.
void expect_cache_rows(const std::vector<float>& kc, const std::vector<float>& vc, const std::vector<float>& k0,
                       const std::vector<float>& v0, const std::vector<std::vector<Vec>>& keys,
                       const std::vector<std::vector<Vec>>& values, int rows, int hd, int start, int nt) {
    for (size_t g = 0; g < keys.size(); ++g)
        for (int j = 0; j < rows; ++j)
            for (int d = 0; d < hd; ++d) {
                const size_t at = (g * rows + j) * hd + d;
                const bool span = j >= start && j < start + nt;
                // F32 projection (K = 32) and norm, plus ggml's rope angles built in float
                // (position times a running product of ratios): ~1e-5 on a key of a few units.
                EXPECT_NEAR(kc[at], span ? keys[g][j][d] : k0[at], 2e-4) << g << "," << j;
                EXPECT_NEAR(vc[at], span ? values[g][j][d] : v0[at], 2e-4) << g << "," << j;
            }
}

class LayerAttention : public BackendTest {};

TEST_F(LayerAttention, FlashDecodeMatchesReferenceOverCachedRows) {
    const int nh = 4, nkv = 2, hd = 32, rows = 16, pos = 5;
    const auto q = seeded_values(nh * hd, 1), kn = seeded_values(nkv * hd, 2), vn = seeded_values(nkv * hd, 3);
    auto kc = seeded_values(size_t(nkv) * rows * hd, 4), vc = seeded_values(size_t(nkv) * rows * hd, 5);
    const auto k0 = kc, v0 = vc;
    std::vector<float> out(nh * hd, std::numeric_limits<float>::quiet_NaN());
    const float scale = 0.125f;
    ASSERT_EQ(VXGgml_FlashAttnDecodeF32(q.data(), kn.data(), vn.data(), kc.data(), vc.data(), out.data(), nh, nkv,
                                        hd, rows, pos, scale, 0),
              1)
        << last();
    for (int h = 0; h < nh; ++h) {
        const int g = h / (nh / nkv);
        std::vector<Vec> keys, values;
        for (int j = 0; j <= pos; ++j) {
            const float* k = j == pos ? &kn[size_t(g) * hd] : &k0[(size_t(g) * rows + j) * hd];
            const float* v = j == pos ? &vn[size_t(g) * hd] : &v0[(size_t(g) * rows + j) * hd];
            keys.emplace_back(k, k + hd);
            values.emplace_back(v, v + hd);
        }
        const Vec want = attend(Vec(&q[size_t(h) * hd], &q[size_t(h + 1) * hd]), keys, values, scale);
        // F32 caches keep flash attention in F32: dots of 32, a soft-max over 6 rows.
        for (int d = 0; d < hd; ++d) EXPECT_NEAR(out[size_t(h) * hd + d], want[size_t(d)], 1e-4) << h << "," << d;
    }
    forget({&kc, &vc});
}

TEST_F(LayerAttention, FlashDecodeRefusesAPositionPastTheCache) {
    const int nh = 2, nkv = 1, hd = 16, rows = 4;
    const auto q = seeded_values(nh * hd, 1), kn = seeded_values(hd, 2);
    auto kc = seeded_values(size_t(rows) * hd, 4), vc = kc;
    const auto before = kc;
    std::vector<float> out(nh * hd);
    EXPECT_EQ(VXGgml_FlashAttnDecodeF32(q.data(), kn.data(), kn.data(), kc.data(), vc.data(), out.data(), nh, nkv,
                                        hd, rows, rows, 1.0f, 0),
              0);
    EXPECT_EQ(last(), "Position is outside the KV cache of flash attention decode.");
    EXPECT_EQ(VXGgml_FlashAttnDecodeF32(q.data(), kn.data(), kn.data(), kc.data(), vc.data(), nullptr, nh, nkv, hd,
                                        rows, 0, 1.0f, 0),
              0);
    EXPECT_EQ(last(), "Null pointer passed to flash attention decode kernel.");
    // Query and output counts past the address space: refused before anything is read.
    EXPECT_EQ(VXGgml_FlashAttnDecodeF32(q.data(), kn.data(), kn.data(), kc.data(), vc.data(), out.data(), INT32_MAX,
                                        nkv, INT32_MAX, rows, 0, 1.0f, 0),
              0);
    EXPECT_EQ(last(), "Invalid dimensions passed to flash attention decode kernel.");
    EXPECT_EQ(kc, before);
}

// A cache 4 bytes past a 64-byte boundary cannot be wrapped by a CPU device and lives in
// call memory; the new row must still reach the host, like an aligned one's.
TEST_F(LayerAttention, FlashDecodeRowReachesTheHostAtAnyCacheAddress) {
    const int nh = 2, nkv = 2, hd = 16, rows = 6, pos = 4;
    const size_t n = size_t(nkv) * rows * hd;
    const auto q = seeded_values(nh * hd, 1), kn = seeded_values(nkv * hd, 2), vn = seeded_values(nkv * hd, 3);
    const auto k0 = seeded_values(n, 4), v0 = seeded_values(n, 5);
    for (size_t shift : {size_t(0), size_t(1)}) {
        std::vector<float> kmem(n + 32), vmem(n + 32), out(nh * hd);
        float* kc = align_floats(kmem.data(), 64) + shift;
        float* vc = align_floats(vmem.data(), 64) + shift;
        std::copy(k0.begin(), k0.end(), kc);
        std::copy(v0.begin(), v0.end(), vc);
        ASSERT_EQ(VXGgml_FlashAttnDecodeF32(q.data(), kn.data(), vn.data(), kc, vc, out.data(), nh, nkv, hd, rows,
                                            pos, 0.25f, 0),
                  1)
            << last();
        vxg::sync_cached_buffer_to_host(kc, n * 4);
        vxg::sync_cached_buffer_to_host(vc, n * 4);
        for (int g = 0; g < nkv; ++g)
            for (int j = 0; j < rows; ++j)
                for (int d = 0; d < hd; ++d) {
                    const size_t at = (size_t(g) * rows + j) * hd + d;
                    ASSERT_EQ(kc[at], j == pos ? kn[size_t(g) * hd + d] : k0[at]) << shift << ":" << g << "," << j;
                    ASSERT_EQ(vc[at], j == pos ? vn[size_t(g) * hd + d] : v0[at]) << shift << ":" << g << "," << j;
                }
        VXGgml_InvalidateHostBuffer(kc);
        VXGgml_InvalidateHostBuffer(vc);
    }
}

// A small Qwen 3.5 layer with F32 weights and caches.
struct Qwen35Layer {
    int H = 32, nh = 4, nkv = 2, hd = 16, rows = 12, rope_dims = 8;
    float base = 10000.0f, eps = 1e-6f;
    std::vector<float> norm = seeded_values(size_t(H), 11, 0.5f, 1.5f);
    std::vector<float> qn = seeded_values(size_t(hd), 12, 0.5f, 1.5f), kn = seeded_values(size_t(hd), 13, 0.5f, 1.5f);
    int64_t out_cols() const { return int64_t(2 * nh + 2 * nkv) * hd; }
    std::vector<float> wqkv = seeded_values(size_t(H) * size_t(out_cols()), 14, -0.3f, 0.3f);
    std::vector<float> wo = seeded_values(size_t(nh) * hd * H, 15, -0.3f, 0.3f);
    std::vector<float> kc = std::vector<float>(size_t(nkv) * rows * hd), vc = kc;
    // The device-copy cache is keyed by address: a later vector may reuse these.
    ~Qwen35Layer() { forget({&norm, &qn, &kn, &wqkv, &wo, &kc, &vc}); }

    int run(std::vector<float>& hidden, int n_tokens, int start) {
        return VXGgml_Qwen35AttentionLayerPrefill(
            hidden.data(), H, n_tokens, norm.data(), wqkv.data(), 0, H, out_cols(), base, 1.0f, eps,
            int64_t(wqkv.size() * 4), qn.data(), kn.data(), wo.data(), 0, int64_t(nh) * hd, H, int64_t(wo.size() * 4),
            kc.data(), vc.data(), nh, nkv, hd, rows, start, rope_dims, 2, 0, 1, nullptr);
    }
};

TEST_F(LayerAttention, Qwen35SpanMatchesReferenceOverPastRows) {
    Qwen35Layer L;
    const int start = 3, nt = 4;
    L.kc = seeded_values(L.kc.size(), 21);
    L.vc = seeded_values(L.vc.size(), 22);
    const auto k0 = L.kc, v0 = L.vc;
    std::vector<float> hidden = seeded_values(size_t(L.H) * nt, 23);
    const auto x = hidden;
    ASSERT_EQ(L.run(hidden, nt, start), 1) << last();

    const int hd = L.hd, nh = L.nh, nkv = L.nkv;
    std::vector<std::vector<Vec>> keys(nkv), values(nkv);
    for (int g = 0; g < nkv; ++g)
        for (int j = 0; j < start; ++j) {
            const size_t at = (size_t(g) * L.rows + j) * hd;
            keys[g].emplace_back(&k0[at], &k0[at + hd]);
            values[g].emplace_back(&v0[at], &v0[at + hd]);
        }
    std::vector<std::vector<Vec>> qs(nt), gates(nt);
    for (int t = 0; t < nt; ++t) {
        Vec xt(&x[size_t(t) * L.H], &x[size_t(t + 1) * L.H]);
        const Vec p = mat_vec(L.wqkv, L.H, L.out_cols(), rms_norm(xt.data(), L.H, L.eps, L.norm.data()));
        for (int h = 0; h < nh; ++h) {
            Vec q = rms_norm(&p[size_t(h) * 2 * hd], hd, L.eps, L.qn.data());
            rope_neox(q.data(), L.rope_dims, start + t, L.base, 1.0);
            qs[t].push_back(q);
            gates[t].emplace_back(&p[size_t(h) * 2 * hd + hd], &p[size_t(h) * 2 * hd + 2 * hd]);
        }
        for (int g = 0; g < nkv; ++g) {
            Vec k = rms_norm(&p[size_t(2 * nh + g) * hd], hd, L.eps, L.kn.data());
            rope_neox(k.data(), L.rope_dims, start + t, L.base, 1.0);
            keys[g].push_back(k);
            values[g].emplace_back(&p[size_t(2 * nh + nkv + g) * hd], &p[size_t(2 * nh + nkv + g + 1) * hd]);
        }
    }
    for (int t = 0; t < nt; ++t) {
        Vec o;
        for (int h = 0; h < nh; ++h) {
            const int g = h / (nh / nkv);
            const std::vector<Vec> kv(keys[g].begin(), keys[g].begin() + start + t + 1);
            const std::vector<Vec> vv(values[g].begin(), values[g].begin() + start + t + 1);
            const Vec a = attend(qs[t][h], kv, vv, 1.0 / std::sqrt(double(hd)));
            for (int d = 0; d < hd; ++d) o.push_back(a[d] / (1.0 + std::exp(-gates[t][h][d])));
        }
        const Vec y = mat_vec(L.wo, int64_t(nh) * hd, L.H, o);
        // F32 over two projections (K = 32, 64), two norms, rope and a gate; the rope's
        // float angles (~1e-5 on keys) reach the scores, hence 2e-4 on values of a few units.
        for (int i = 0; i < L.H; ++i)
            EXPECT_NEAR(hidden[size_t(t) * L.H + i], x[size_t(t) * L.H + i] + y[i], 2e-4) << t << "," << i;
    }
    expect_cache_rows(L.kc, L.vc, k0, v0, keys, values, L.rows, hd, start, nt);
}

TEST_F(LayerAttention, Qwen35SpanEqualsTokenByTokenCalls) {
    Qwen35Layer whole, steps;
    expect_span_equals_steps(whole, steps, 5, 31);
}

TEST_F(LayerAttention, Qwen35RefusesASpanPastTheCache) {
    Qwen35Layer L;
    std::vector<float> hidden = seeded_values(size_t(L.H) * 3, 41);
    const auto before = hidden;
    EXPECT_EQ(L.run(hidden, 3, L.rows - 2), 0);
    EXPECT_EQ(last(), "Qwen3.5 attention layer prefill: the span does not fit the KV cache.");
    EXPECT_EQ(hidden, before);
}

// A small GPT-OSS attention layer with F32 weights, biases and sinks.
struct GptOssLayer {
    int H = 32, nh = 4, nkv = 2, hd = 16, rows = 12, rope_dims = 16, sliding = 0, window = 0, fused = 1;
    float base = 10000.0f, eps = 1e-5f;
    int64_t qd() const { return int64_t(nh) * hd; }
    int64_t kvd() const { return int64_t(nkv) * hd; }
    std::vector<float> norm = seeded_values(size_t(H), 101, 0.5f, 1.5f);
    std::vector<float> wqkv = seeded_values(size_t(H) * size_t(qd() + 2 * kvd()), 102, -0.3f, 0.3f);
    std::vector<float> bqkv = seeded_values(size_t(qd() + 2 * kvd()), 103, -0.2f, 0.2f);
    std::vector<float> wo = seeded_values(size_t(qd()) * H, 104, -0.3f, 0.3f);
    std::vector<float> bo = seeded_values(size_t(H), 105, -0.2f, 0.2f);
    std::vector<float> sinks = seeded_values(size_t(nh), 106, -1.0f, 1.0f);
    // The separate form: the fused weight's row blocks, with their biases.
    std::vector<float> wq{wqkv.begin(), wqkv.begin() + H * qd()};
    std::vector<float> wk{wqkv.begin() + H * qd(), wqkv.begin() + H * (qd() + kvd())};
    std::vector<float> wv{wqkv.begin() + H * (qd() + kvd()), wqkv.end()};
    std::vector<float> bq{bqkv.begin(), bqkv.begin() + qd()};
    std::vector<float> bk{bqkv.begin() + qd(), bqkv.begin() + qd() + kvd()};
    std::vector<float> bv{bqkv.begin() + qd() + kvd(), bqkv.end()};
    std::vector<float> kc = std::vector<float>(size_t(nkv) * rows * hd), vc = kc;
    // Windows and device copies are keyed by address: a later vector may reuse these.
    ~GptOssLayer() {
        VXGgml_GptOssInvalidateKvCache(kc.data(), vc.data());
        forget({&norm, &wqkv, &bqkv, &wo, &bo, &sinks, &wq, &wk, &wv, &bq, &bk, &bv, &kc, &vc});
    }

    int run(std::vector<float>& hidden, int nt, int start) {
        const std::vector<float>& w = fused ? wqkv : wq;
        const int64_t cols = fused ? qd() + 2 * kvd() : qd();
        const int64_t kb = H * kvd() * 4;
        return VXGgml_GptOssAttentionLayerPrefill(
            hidden.data(), H, nt, norm.data(), w.data(), 0, H, cols, base, 1.0f, eps, cols * H * 4,
            fused ? bqkv.data() : bq.data(), fused, wk.data(), 0, H, kvd(), kb, bk.data(), wv.data(), 0, H, kvd(),
            kb, bv.data(), wo.data(), 0, qd(), H, int64_t(wo.size() * 4), bo.data(), kc.data(), vc.data(), nh, nkv,
            hd, rows, start, sliding, window, sinks.data(), rope_dims, 4096, 0);
    }
};

// Sliding window of 3 over rows before the span, fused projection with biases and sinks.
TEST_F(LayerAttention, GptOssSpanMatchesReferenceOverPastRows) {
    GptOssLayer L;
    L.sliding = 1;
    L.window = 3;
    const int start = 3, nt = 4, hd = L.hd, nh = L.nh, nkv = L.nkv;
    L.kc = seeded_values(L.kc.size(), 111);
    L.vc = seeded_values(L.vc.size(), 112);
    const auto k0 = L.kc, v0 = L.vc;
    std::vector<float> hidden = seeded_values(size_t(L.H) * nt, 113);
    const auto x = hidden;
    ASSERT_EQ(L.run(hidden, nt, start), 1) << last();

    std::vector<std::vector<Vec>> keys(nkv), values(nkv);
    for (int g = 0; g < nkv; ++g)
        for (int j = 0; j < start; ++j) {
            const size_t at = (size_t(g) * L.rows + j) * hd;
            keys[g].emplace_back(&k0[at], &k0[at + hd]);
            values[g].emplace_back(&v0[at], &v0[at + hd]);
        }
    std::vector<std::vector<Vec>> qs(nt);
    for (int t = 0; t < nt; ++t) {
        const Vec xt(&x[size_t(t) * L.H], &x[size_t(t + 1) * L.H]);
        Vec p = mat_vec(L.wqkv, L.H, L.qd() + 2 * L.kvd(), rms_norm(xt.data(), L.H, L.eps, L.norm.data()));
        for (size_t i = 0; i < p.size(); ++i) p[i] += L.bqkv[i];
        for (int h = 0; h < nh; ++h) {
            Vec q(&p[size_t(h) * hd], &p[size_t(h + 1) * hd]);
            rope_neox(q.data(), L.rope_dims, start + t, L.base, 1.0);
            qs[t].push_back(q);
        }
        for (int g = 0; g < nkv; ++g) {
            Vec k(&p[size_t(L.qd() + g * hd)], &p[size_t(L.qd() + (g + 1) * hd)]);
            rope_neox(k.data(), L.rope_dims, start + t, L.base, 1.0);
            keys[g].push_back(k);
            const size_t v = size_t(L.qd() + L.kvd() + g * hd);
            values[g].emplace_back(&p[v], &p[v + hd]);
        }
    }
    for (int t = 0; t < nt; ++t) {
        const int pos = start + t, first = std::max(0, pos - L.window + 1);
        Vec o;
        for (int h = 0; h < nh; ++h) {
            const int g = h / (nh / nkv);
            const std::vector<Vec> kv(keys[g].begin() + first, keys[g].begin() + pos + 1);
            const std::vector<Vec> vv(values[g].begin() + first, values[g].begin() + pos + 1);
            const Vec a = attend(qs[t][h], kv, vv, 1.0 / std::sqrt(double(hd)), L.sinks[size_t(h)]);
            o.insert(o.end(), a.begin(), a.end());
        }
        const Vec y = mat_vec(L.wo, L.qd(), L.H, o);
        // As the Qwen 3.5 layer: F32 projections (K = 32, 64), a norm and float rope angles.
        for (int i = 0; i < L.H; ++i)
            EXPECT_NEAR(hidden[size_t(t) * L.H + i], x[size_t(t) * L.H + i] + y[i] + L.bo[i], 2e-4) << t << "," << i;
    }
    expect_cache_rows(L.kc, L.vc, k0, v0, keys, values, L.rows, hd, start, nt);
}

TEST_F(LayerAttention, GptOssSpanEqualsTokenByTokenCalls) {
    GptOssLayer whole, steps;
    whole.fused = steps.fused = 0;
    expect_span_equals_steps(whole, steps, 5, 121);
}

// The window's rows are read while it is kept; host rows rewritten after a call are read
// once the caller forgets the window.
TEST_F(LayerAttention, GptOssReadsHostRowsAfterTheWindowIsInvalidated) {
    GptOssLayer a, b;
    std::vector<float> h = seeded_values(size_t(a.H) * 2, 131);
    ASSERT_EQ(a.run(h, 2, 0), 1) << last();
    b.kc = seeded_values(b.kc.size(), 132);
    b.vc = seeded_values(b.vc.size(), 133);
    a.kc = b.kc;
    a.vc = b.vc;
    const std::vector<float> x = seeded_values(size_t(a.H), 134);
    std::vector<float> kept = x, fresh = x, want = x;
    ASSERT_EQ(a.run(kept, 1, 2), 1) << last();
    VXGgml_GptOssInvalidateKvCache(a.kc.data(), a.vc.data());
    ASSERT_EQ(a.run(fresh, 1, 2), 1) << last();
    ASSERT_EQ(b.run(want, 1, 2), 1) << last();
    EXPECT_GT(max_diff(kept, want), 1e-3);
    // The same graph over the same rows in two layers: equal up to a stray ulp.
    EXPECT_LT(max_diff(fresh, want), 1e-6);
}

TEST_F(LayerAttention, GptOssRefusesASpanPastTheCache) {
    GptOssLayer L;
    std::vector<float> hidden = seeded_values(size_t(L.H) * 3, 141);
    const auto before = hidden, k0 = L.kc;
    EXPECT_EQ(L.run(hidden, 3, L.rows - 2), 0);
    EXPECT_EQ(last(), "GPT-OSS attention layer prefill: the span does not fit the KV cache.");
    EXPECT_EQ(L.run(hidden, 1, -1), 0);
    EXPECT_EQ(last(), "GPT-OSS attention layer prefill: the span does not fit the KV cache.");
    EXPECT_EQ(hidden, before);
    EXPECT_EQ(L.kc, k0);
}

// Optional rows of a Gemma 4 call.
struct Gemma4Extra {
    float* k_out = nullptr;
    float* v_out = nullptr;
    const float* donor_k = nullptr;
    const float* donor_v = nullptr;
    int n_donor = 0;
    const float* prior_k = nullptr;
    const float* prior_v = nullptr;
    int n_prior = 0;
    const float* factors = nullptr;
    int n_factors = 0;
};

// A small Gemma 4 layer with F32 weights.
struct Gemma4Layer {
    int H = 32, nh = 2, nkv = 1, hd = 16, rows = 8, inter = 24, rope_dims = 16, sliding = 0, window = 0;
    int kv_type = 0;
    std::vector<float> n1 = seeded_values(size_t(H), 51, 0.5f, 1.5f), n2 = seeded_values(size_t(H), 52, 0.5f, 1.5f);
    std::vector<float> n3 = seeded_values(size_t(H), 53, 0.5f, 1.5f), n4 = seeded_values(size_t(H), 54, 0.5f, 1.5f);
    std::vector<float> qn = seeded_values(size_t(hd), 55, 0.5f, 1.5f), kn = seeded_values(size_t(hd), 56, 0.5f, 1.5f);
    int64_t qkv_cols() const { return int64_t(nh + 2 * nkv) * hd; }
    std::vector<float> wqkv = seeded_values(size_t(H) * size_t(qkv_cols()), 57, -0.3f, 0.3f);
    std::vector<float> wo = seeded_values(size_t(nh) * hd * H, 58, -0.3f, 0.3f);
    std::vector<float> gu = seeded_values(size_t(H) * 2 * inter, 59, -0.3f, 0.3f);
    std::vector<float> down = seeded_values(size_t(inter) * H, 60, -0.3f, 0.3f);
    std::vector<float> kc = std::vector<float>(size_t(nkv) * rows * hd), vc = kc;
    ~Gemma4Layer() { forget({&n1, &n2, &n3, &n4, &qn, &kn, &wqkv, &wo, &gu, &down, &kc, &vc}); }

    int run(std::vector<float>& hidden, int nt, int start, const Gemma4Extra& e = Gemma4Extra()) {
        const bool donor = e.donor_k != nullptr;
        // In donor mode the projection holds the query heads only: its first rows.
        const int64_t cols = donor ? int64_t(nh) * hd : qkv_cols();
        return VXGgml_Gemma4LayerPrefill(
            hidden.data(), H, nt, n1.data(), wqkv.data(), 0, H, cols, 10000.0f, 1.0f, 1e-6f, cols * H * 4, qn.data(),
            kn.data(), wo.data(), 0, int64_t(nh) * hd, H, int64_t(wo.size() * 4), n2.data(), n3.data(), gu.data(), 0,
            H, 2 * inter, int64_t(gu.size() * 4), down.data(), 0, inter, H, int64_t(down.size() * 4), n4.data(),
            kc.data(), vc.data(), nh, nkv, hd, rows, start, sliding, window, rope_dims, e.factors, e.n_factors,
            e.prior_k, e.prior_v, e.n_prior, nullptr, 0, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, e.k_out,
            e.v_out, donor ? 1 : 0, e.donor_k, e.donor_v, e.n_donor, kv_type);
    }
    void sync() {
        vxg::sync_cached_buffer_to_host(kc.data(), kc.size() * 4);
        vxg::sync_cached_buffer_to_host(vc.data(), vc.size() * 4);
    }
};

TEST_F(LayerAttention, Gemma4GlobalSpanEqualsTokenByTokenCalls) {
    Gemma4Layer whole, steps;
    expect_span_equals_steps(whole, steps, 4, 61);
}

TEST_F(LayerAttention, Gemma4DonorFedWithExportedRowsEqualsTheNormalPath) {
    Gemma4Layer L;
    const int nt = 3;
    std::vector<float> h1 = seeded_values(size_t(L.H) * nt, 71), h2 = h1;
    std::vector<float> ko(size_t(L.hd) * nt * L.nkv), vo = ko;
    Gemma4Extra ex;
    ex.k_out = ko.data();
    ex.v_out = vo.data();
    ASSERT_EQ(L.run(h1, nt, 0, ex), 1) << last();
    L.sync();
    const auto k_after = L.kc;
    Gemma4Extra donor;
    donor.donor_k = ko.data();
    donor.donor_v = vo.data();
    donor.n_donor = nt;
    ASSERT_EQ(L.run(h2, nt, 0, donor), 1) << last();
    // The donor rows are the exported F32 rows and the query rows are the same dots, so
    // the two graphs compute the same values: a few ulps of a few units at most.
    EXPECT_LT(max_diff(h1, h2), 1e-5);
    L.sync();
    EXPECT_EQ(L.kc, k_after);  // donor mode writes no cache rows
}

// Rope reads the first rope_dims/2 factors (here ending at an unreadable page): a count far
// past them is a valid call that reads no more, and the same graph over the same shapes
// as the exact count, bit for bit.
TEST_F(LayerAttention, Gemma4FactorCountPastTheRotaryPairsEqualsTheExactCount) {
    const vxg_test::GuardedFloats factors(seeded_values(8, 91, 1.0f, 2.0f));
    std::vector<float> out[3];
    for (int run = 0; run < 3; ++run) {
        Gemma4Layer L;
        out[run] = seeded_values(size_t(L.H) * 3, 92);
        Gemma4Extra ex;
        ex.factors = run ? factors.data() : nullptr;
        ex.n_factors = run == 1 ? 8 : run == 2 ? 1 << 30 : 0;
        ASSERT_EQ(L.run(out[run], 3, 2, ex), 1) << last();
    }
    EXPECT_NE(out[1], out[0]);  // the factors turn the angles
    EXPECT_EQ(out[2], out[1]);
}

TEST_F(LayerAttention, Gemma4RefusesShortDonorsAndPriorKeysWithoutValues) {
    Gemma4Layer L;
    std::vector<float> h = seeded_values(size_t(L.H) * 3, 81), rows(size_t(L.hd) * 3);
    Gemma4Extra donor;
    donor.donor_k = rows.data();
    donor.donor_v = rows.data();
    donor.n_donor = 2;
    EXPECT_EQ(L.run(h, 3, 0, donor), 0);
    EXPECT_EQ(last(), "Gemma4 layer prefill: the donor holds fewer rows than the span.");
    L.sliding = 1;
    L.window = 4;
    Gemma4Extra prior;
    prior.prior_k = rows.data();
    prior.n_prior = 3;
    EXPECT_EQ(L.run(h, 3, 3, prior), 0);
    EXPECT_EQ(last(), "Gemma4 layer prefill: prior keys were given without prior values.");
    // A ring takes any start; positions past the int32 top cannot be rotated or masked.
    EXPECT_EQ(L.run(h, 3, INT32_MAX - 1), 0);
    EXPECT_EQ(last(), "Gemma4 layer prefill: the span ends past the largest position.");
    prior.prior_v = rows.data();
    prior.n_prior = INT32_MAX - 1;
    EXPECT_EQ(L.run(h, 3, 3, prior), 0);
    EXPECT_EQ(last(), "Gemma4 layer prefill: the prior rows and the span are more keys than a mask holds.");
    L.sliding = 0;
    EXPECT_EQ(L.run(h, 3, L.rows - 2), 0);
    EXPECT_EQ(last(), "Gemma4 layer prefill: the span does not fit the KV cache.");
}

// Every surviving row of the span lands at its position modulo the ring, once.
TEST(Gemma4Ring, KeptRowsLandAtTheirPositionModuloTheRing) {
    const vxg::RingWrite ex = vxg::gemma4_ring_write(3000, 1500, 1024);
    EXPECT_EQ(ex.skip, 476);
    EXPECT_EQ(ex.r0, 404);
    EXPECT_EQ(ex.first, 620);
    EXPECT_EQ(ex.wrapped, 404);
    for (int64_t rows : {1, 3, 8, 17})
        for (int64_t start : {0, 1, 5, 16, 33})
            for (int64_t nt : {1, 2, 7, 8, 9, 40}) {
                const vxg::RingWrite r = vxg::gemma4_ring_write(start, nt, rows);
                ASSERT_EQ(r.skip + r.first + r.wrapped, nt - r.skip + r.skip);
                ASSERT_EQ(r.first + r.wrapped, std::min(nt, rows));
                ASSERT_LE(r.r0 + r.first, rows);
                std::vector<int> hits(size_t(rows), 0);
                for (int64_t i = 0; i < r.first + r.wrapped; ++i) {
                    const int64_t ring = i < r.first ? r.r0 + i : i - r.first;
                    ASSERT_EQ(ring, (start + r.skip + i) % rows) << rows << " " << start << " " << nt;
                    ++hits[size_t(ring)];
                }
                for (int h : hits) ASSERT_LE(h, 1);
            }
}

// Head size 512 where the backend refuses flash attention: padded keys give the same rows.
TEST_F(LayerAttention, Gemma4WideHeadsPaddedWhereFlashAttentionIsRefused) {
    if (backend_type() != 1) GTEST_SKIP() << "the refusal table belongs to the Metal stand-in";
    Gemma4Layer plain, padded;
    for (Gemma4Layer* L : {&plain, &padded}) {
        L->hd = 512;
        L->rope_dims = 64;
        L->nh = 1;
        L->qn = seeded_values(512, 55, 0.5f, 1.5f);
        L->kn = seeded_values(512, 56, 0.5f, 1.5f);
        L->wqkv = seeded_values(size_t(L->H) * size_t(L->qkv_cols()), 57, -0.1f, 0.1f);
        L->wo = seeded_values(size_t(512) * L->H, 58, -0.1f, 0.1f);
        L->kc.assign(size_t(L->rows) * 512, 0.0f);
        L->vc = L->kc;
    }
    std::vector<float> h1 = seeded_values(size_t(plain.H) * 3, 91), h2 = h1;
    ASSERT_EQ(plain.run(h1, 3, 0), 1) << last();
    vxg::platform::metal_standin_set_op_refused(GGML_OP_FLASH_ATTN_EXT, true);
    const int ok = padded.run(h2, 3, 0);
    vxg::platform::metal_standin_reset_refusals();
    ASSERT_EQ(ok, 1) << last();
    // Flash against the explicit F32 graph over padded keys: dots of 512 summed in another
    // order, ~512 * 6e-8 of the scores, weights of 0.1 keep the rows near 1.
    EXPECT_LT(max_diff(h1, h2), 1e-4);
}

}  // namespace
