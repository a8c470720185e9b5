// The Gemma 4 draft step against the draft model in double over synthetic target caches:
// ring windows past a wrap, a global cache read whole, two layers on one cache, chained
// steps, and the silent zeros and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/gemma4_reference_parts.h"
#include "testing/guarded_floats.h"
#include "testing/layer_reference.h"
#include "testing/model_weights.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::Vec;

const bool kFewThreads = setenv("VX_GGML_CPU_THREADS", "4", 0) == 0;

std::string last() { return VXGgml_GetLastError(); }

double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

struct Mat {
    std::vector<float> w;  // [out][in]
    int64_t in, out;
    Vec apply(const Vec& x) const { return vxg_test::mat_vec(w, in, out, x); }
};

struct DraftLayerSpec {
    int cache;  // which target cache it reads
    float scale;
};

struct TargetCache {
    bool ring;
    int rows;
    std::vector<float> k, v;  // [kv_head][row][d]
};

// A draft model of two widths whose layers read head-major F32 target caches.
struct Draft {
    static constexpr int et = 32, e = 24, heads = 4, nkv = 2, hd = 8, ffn = 40, vocab = 30, n_rot = 8;
    static constexpr float eps = 1e-6f, base = 10000.0f;
    std::vector<TargetCache> caches;
    std::vector<DraftLayerSpec> layers;
    std::mt19937 rng{5};
    std::vector<float> tok_embd, output_norm;
    Mat pre, post, out;
    struct Layer {
        std::vector<float> attn_norm, q_norm, post_attn, ffn_norm, post_ffn;
        Mat wq, wo, gate, up, down;
    };
    std::vector<Layer> w;
    std::vector<float> factors;  // rotary factors of the layers on global caches; empty: none
    int factors_named = 0;       // the count the call names; 0: the array's length

    std::vector<float> rnd(size_t n, float s, float off = 0.0f) { return vxg_test::random_values(rng, n, s, off); }
    Mat mat(int64_t in, int64_t out_) { return {rnd(size_t(in * out_), 1.0f / std::sqrt(float(in))), in, out_}; }

    Draft(std::vector<TargetCache> c, std::vector<DraftLayerSpec> l) : caches(std::move(c)), layers(std::move(l)) {
        for (TargetCache& t : caches) {
            t.k = rnd(size_t(nkv) * t.rows * hd, 1.0f);
            t.v = rnd(size_t(nkv) * t.rows * hd, 1.0f);
        }
        tok_embd = rnd(size_t(vocab) * et, 1.0f);
        output_norm = rnd(e, 0.2f, 1.0f);
        pre = mat(2 * et, e);
        post = mat(e, et);
        out = mat(e, vocab);
        for (size_t i = 0; i < layers.size(); ++i)
            w.push_back({rnd(e, 0.2f, 1.0f), rnd(hd, 0.2f, 1.0f), rnd(e, 0.2f, 1.0f), rnd(e, 0.2f, 1.0f),
                         rnd(e, 0.2f, 1.0f), mat(e, heads * hd), mat(heads * hd, e), mat(e, ffn), mat(e, ffn),
                         mat(ffn, e)});
    }

    struct Out {
        Vec logits, hidden;
    };

    Out reference(int token, const std::vector<float>& th, int position) const {
        Vec in(size_t(2 * et));
        for (int i = 0; i < et; ++i) {
            in[size_t(i)] = tok_embd[size_t(token * et + i)] * std::sqrt(double(et));
            in[size_t(et + i)] = th[size_t(i)];
        }
        Vec x = pre.apply(in);
        for (size_t l = 0; l < layers.size(); ++l) {
            const Layer& L = w[l];
            const TargetCache& c = caches[size_t(layers[l].cache)];
            Vec q = L.wq.apply(vxg_test::rms_norm(x.data(), e, eps, L.attn_norm.data()));
            const int n = c.ring ? std::min(c.rows, position) : position;
            Vec o;
            for (int h = 0; h < heads; ++h) {
                Vec qh = vxg_test::rms_norm(q.data() + h * hd, hd, eps, L.q_norm.data());
                if (!c.ring && !factors.empty())
                    vxg_test::g4_rope(qh.data(), n_rot, position, base, factors.data());
                else
                    vxg_test::rope_neox(qh.data(), n_rot, position, base, 1.0);
                const int kvh = h / (heads / nkv);
                std::vector<Vec> ks, vs;
                for (int p = position - n; p < position; ++p) {
                    const int r = c.ring ? p % c.rows : p;
                    const size_t at = (size_t(kvh) * c.rows + r) * hd;
                    ks.emplace_back(c.k.begin() + at, c.k.begin() + at + hd);
                    vs.emplace_back(c.v.begin() + at, c.v.begin() + at + hd);
                }
                const Vec a = vxg_test::attend(qh, ks, vs, 1.0);
                o.insert(o.end(), a.begin(), a.end());
            }
            Vec p = L.wo.apply(o);
            Vec pn = vxg_test::rms_norm(p.data(), e, eps, L.post_attn.data());
            for (int i = 0; i < e; ++i) x[size_t(i)] += pn[size_t(i)];
            Vec y = vxg_test::rms_norm(x.data(), e, eps, L.ffn_norm.data());
            Vec g = L.gate.apply(y), u = L.up.apply(y);
            for (size_t i = 0; i < g.size(); ++i) g[i] = gelu(g[i]) * u[i];
            Vec d = L.down.apply(g);
            Vec dn = vxg_test::rms_norm(d.data(), e, eps, L.post_ffn.data());
            for (int i = 0; i < e; ++i) x[size_t(i)] += dn[size_t(i)];
            if (std::fabs(layers[l].scale - 1.0f) > 1e-6f)
                for (double& v : x) v *= layers[l].scale;
        }
        Vec h = vxg_test::rms_norm(x.data(), e, eps, output_norm.data());
        return {out.apply(h), post.apply(h)};
    }

    // One library call; edits may break the arguments.
    struct Edit {
        int n_heads = heads;
        std::vector<int> kv_rows, n_kv_heads;
        uint64_t wq_bytes = 0;  // 0: the true size
    };
    int step(int token, const std::vector<float>& th, int position, std::vector<float>& logits,
             std::vector<float>& hidden, const Edit* edit = nullptr) {
        const int L = int(layers.size());
        std::vector<const float*> an, qn, pa, fn, pf;
        std::vector<const void*> wq, wo, gate, up, down;
        std::vector<int> t32(size_t(L), GGML_TYPE_F32), hds(size_t(L), hd), kvh(size_t(L), nkv), swa, rots(size_t(L), n_rot);
        std::vector<int64_t> wq0, wq1, wo0, wo1, g0, g1, d0, d1;
        std::vector<uint64_t> wqb, wob, gb, db;
        std::vector<float> scales, bases(size_t(L), base);
        std::vector<void*> kc, vc;
        std::vector<int> rows;
        for (int l = 0; l < L; ++l) {
            Layer& W = w[size_t(l)];
            TargetCache& c = caches[size_t(layers[size_t(l)].cache)];
            an.push_back(W.attn_norm.data());
            qn.push_back(W.q_norm.data());
            pa.push_back(W.post_attn.data());
            fn.push_back(W.ffn_norm.data());
            pf.push_back(W.post_ffn.data());
            wq.push_back(W.wq.w.data());
            wo.push_back(W.wo.w.data());
            gate.push_back(W.gate.w.data());
            up.push_back(W.up.w.data());
            down.push_back(W.down.w.data());
            wq0.push_back(e), wq1.push_back(heads * hd), wqb.push_back(W.wq.w.size() * 4);
            wo0.push_back(heads * hd), wo1.push_back(e), wob.push_back(W.wo.w.size() * 4);
            g0.push_back(e), g1.push_back(ffn), gb.push_back(W.gate.w.size() * 4);
            d0.push_back(ffn), d1.push_back(e), db.push_back(W.down.w.size() * 4);
            scales.push_back(layers[size_t(l)].scale);
            swa.push_back(c.ring ? 1 : 0);
            kc.push_back(c.k.data());
            vc.push_back(c.v.data());
            rows.push_back(c.rows);
        }
        int n_heads = heads;
        if (edit) {
            n_heads = edit->n_heads;
            if (!edit->kv_rows.empty()) rows = edit->kv_rows;
            if (!edit->n_kv_heads.empty()) kvh = edit->n_kv_heads;
            if (edit->wq_bytes) wqb[0] = edit->wq_bytes;
        }
        logits.assign(vocab, 0.0f);
        hidden.assign(et, 0.0f);
        // The factors end at an unreadable page: a read past them faults.
        const vxg_test::GuardedFloats guarded(factors);
        const int named = factors_named ? factors_named : int(factors.size());
        return VXGgml_Gemma4DraftStep(
            token, th.data(), position, et, e, L, n_heads, vocab, GGML_TYPE_F32, guarded.data(), named,
            tok_embd.data(),
            GGML_TYPE_F32, et, vocab, tok_embd.size() * 4, pre.w.data(), GGML_TYPE_F32, 2 * et, e, pre.w.size() * 4,
            post.w.data(), GGML_TYPE_F32, e, et, post.w.size() * 4, out.w.data(), GGML_TYPE_F32, e, vocab,
            out.w.size() * 4, output_norm.data(), an.data(), wq.data(), t32.data(), wq0.data(), wq1.data(), wqb.data(),
            qn.data(), wo.data(), t32.data(), wo0.data(), wo1.data(), wob.data(), pa.data(), fn.data(), gate.data(),
            t32.data(), g0.data(), g1.data(), gb.data(), up.data(), t32.data(), g0.data(), g1.data(), gb.data(),
            down.data(), t32.data(), d0.data(), d1.data(), db.data(), pf.data(), scales.data(), hds.data(),
            kvh.data(), swa.data(), bases.data(), rots.data(), kc.data(), vc.data(), rows.data(), logits.data(),
            hidden.data(), eps);
    }
};

double max_scaled(const std::vector<float>& got, const Vec& want) {
    double m = 1, d = 0;
    for (double v : want) m = std::max(m, std::fabs(v));
    for (size_t i = 0; i < want.size(); ++i) d = std::max(d, std::fabs(got[i] - want[i]));
    return d / m;
}

// The CPU GELU goes through a half-precision table: a few 1e-3 against double.
constexpr double kTol = 1e-2;

class Gemma4DraftStep : public vxg_test::BackendTest {};

TEST_F(Gemma4DraftStep, ChainedStepsOverRingAndGlobalCachesMatchTheModel) {
    // A 512-row ring read at 1000 (positions 488..999, from ring row 488), a global cache
    // read whole at 1000, and the ring again in a third layer.
    Draft d({{true, 512, {}, {}}, {false, 1003, {}, {}}}, {{0, 1.0f}, {1, 0.75f}, {0, 1.0000005f}});
    std::vector<float> th = d.rnd(Draft::et, 1.0f);
    int token = 3;
    for (int position : {1000, 1001, 1002}) {
        const auto want = d.reference(token, th, position);
        std::vector<float> logits, hidden;
        ASSERT_EQ(d.step(token, th, position, logits, hidden), 1) << last();
        EXPECT_LT(max_scaled(logits, want.logits), kTol) << position;
        EXPECT_LT(max_scaled(hidden, want.hidden), kTol) << position;
        th = hidden;  // one step's hidden state feeds the next
        token = (token + 7) % Draft::vocab;
    }
}

TEST_F(Gemma4DraftStep, EarlyPositionsReadOnlyTheRowsBeforeThem) {
    Draft d({{true, 16, {}, {}}, {false, 5, {}, {}}}, {{0, 1.0f}, {1, 1.0f}});
    const std::vector<float> th = d.rnd(Draft::et, 1.0f);
    for (int position : {1, 5}) {
        const auto want = d.reference(2, th, position);
        std::vector<float> logits, hidden;
        ASSERT_EQ(d.step(2, th, position, logits, hidden), 1) << last();
        EXPECT_LT(max_scaled(logits, want.logits), kTol) << position;
    }
}

// Rope reads the first n_rot/2 factors of a global layer (here also its head's pairs):
// fewer are refused, and every larger count computes and reads no more.
TEST_F(Gemma4DraftStep, FactorCountsFromTheRotaryPairsUpMatchTheModel) {
    const struct {
        const char* what;
        int factors, named;  // the array's length, the count named (0: its length)
        const char* error;
    } cases[] = {
        {"the rotary pairs", 4, 0, nullptr},
        {"far past the head's pairs", 100, 0, nullptr},
        {"2^30 over the 4 read", 4, 1 << 30, nullptr},
        {"one short of the rotary pairs", 3, 0,
         "Gemma4 draft step: layer 1 has fewer frequency factors than rotary pairs."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Draft d({{true, 16, {}, {}}, {false, 8, {}, {}}}, {{0, 1.0f}, {1, 1.0f}});
        const std::vector<float> th = d.rnd(Draft::et, 1.0f);
        d.factors = d.rnd(size_t(c.factors), 0.5f, 1.5f);
        d.factors_named = c.named;
        std::vector<float> logits, hidden;
        if (c.error) {
            EXPECT_EQ(d.step(2, th, 5, logits, hidden), 0);
            EXPECT_EQ(last(), c.error);
            continue;
        }
        ASSERT_EQ(d.step(2, th, 5, logits, hidden), 1) << last();
        EXPECT_LT(max_scaled(logits, d.reference(2, th, 5).logits), kTol);
        if (!c.named) continue;
        // The count read makes the same graph over the same shapes: bit for bit.
        std::vector<float> exact, exact_hidden;
        d.factors_named = 0;
        ASSERT_EQ(d.step(2, th, 5, exact, exact_hidden), 1) << last();
        EXPECT_EQ(logits, exact);
    }
}

TEST_F(Gemma4DraftStep, RefusalsAndSilentZerosWriteNoOutput) {
    Draft d({{true, 16, {}, {}}, {false, 8, {}, {}}}, {{0, 1.0f}, {1, 1.0f}});
    const std::vector<float> th = d.rnd(Draft::et, 1.0f);
    const struct {
        const char* what;
        int token, position;
        Draft::Edit edit;
        const char* error;  // null: 0 with the last error as it was
    } cases[] = {
        {"position 0", 1, 0, {}, nullptr},
        {"global cache one row short", 1, 9, {}, nullptr},
        {"ring of no rows", 1, 4, {Draft::heads, {0, 8}, {}, 0}, "capacity below 1"},
        {"query heads not a multiple", 1, 4, {3, {}, {}, 0}, "not a multiple"},
        {"token outside its table", 99, 4, {}, "outside its table"},
        {"short weight bytes", 1, 4, {Draft::heads, {}, {}, 16}, "is not a usable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> logits, hidden;
        Draft::Edit broken;
        broken.n_heads = 0;
        ASSERT_EQ(d.step(1, th, 4, logits, hidden, &broken), 0);
        const std::string before = last();
        EXPECT_EQ(d.step(c.token, th, c.position, logits, hidden, &c.edit), 0);
        if (c.error)
            EXPECT_NE(last().find(c.error), std::string::npos) << last();
        else
            EXPECT_EQ(last(), before);
        for (float v : logits) ASSERT_EQ(v, 0.0f);
        for (float v : hidden) ASSERT_EQ(v, 0.0f);
    }
}

}  // namespace
