// The chunked delta rule against the token-by-token recurrence in double, on strided
// caller views, for several chunk lengths, both gates and padded last chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "graphops.h"
#include "graphops/qwen35_gdn.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using namespace vxg_test;

constexpr float kGap = 7.25f;  // caller bytes between rows that no call may touch
constexpr float kEps = 1e-6f;

// The dimensions of a record from outermost to innermost in memory.
using Order = std::array<int, 3>;
constexpr Order kInOrder = {0, 1, 2};

// [d0, d1, d2] laid out in memory in the order given, step floats apart on the innermost
// dimension, with padded strides and the gaps filled with kGap.
struct View3 {
    std::vector<float> mem;
    VXGgmlTensorView3DDesc d{};
    // extra_bytes: raw_bytes past the padded span (memory behind them, never read).
    View3(int d0, int d1, int d2, int pad, const std::vector<float>& vals, Order order = kInOrder, int step = 1,
          int extra_bytes = 0) {
        const int ne[3] = {d0, d1, d2};
        int st[3];
        int64_t span = 1;
        for (int j = 2; j >= 0; --j) {
            st[order[size_t(j)]] = j == 2 ? step : int(span) + pad;
            span = int64_t(st[order[size_t(j)]]) * ne[order[size_t(j)]];
        }
        d = {nullptr, d0, d1, d2, st[0], st[1], st[2], 0};
        mem.assign(std::max<size_t>(1, size_t(span)), kGap);
        d.raw_bytes = int64_t(mem.size() * 4) + extra_bytes;
        mem.resize(mem.size() + size_t(extra_bytes + 3) / 4, kGap);
        d.data = mem.data();
        for (int a = 0; a < d0; ++a)
            for (int b = 0; b < d1; ++b)
                for (int c = 0; c < d2; ++c) mem[offset(a, b, c)] = vals[size_t((a * d1 + b) * d2 + c)];
    }
    size_t offset(int a, int b, int c) const { return size_t(a * d.stride0 + b * d.stride1 + c * d.stride2); }
    float at(int a, int b, int c) const { return mem[offset(a, b, c)]; }
    // The elements in the record's order.
    std::vector<double> values() const {
        std::vector<double> r;
        for (int a = 0; a < d.dim0; ++a)
            for (int b = 0; b < d.dim1; ++b)
                for (int c = 0; c < d.dim2; ++c) r.push_back(at(a, b, c));
        return r;
    }
};

// [rows, cols], row-major or (transposed) column-major.
struct View2 {
    std::vector<float> mem;
    VXGgmlTensorView2DDesc d{};
    View2(int rows, int cols, int pad, const std::vector<float>& vals, bool transposed = false, int extra_bytes = 0) {
        const int rs = transposed ? 1 : cols + pad, cs = transposed ? rows + pad : 1;
        mem.assign(std::max<size_t>(1, size_t(transposed ? cols * cs : rows * rs)), kGap);
        const int64_t raw = int64_t(mem.size() * 4) + extra_bytes;
        mem.resize(mem.size() + size_t(extra_bytes + 3) / 4, kGap);
        d = {mem.data(), rows, cols, rs, cs, raw};
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) mem[size_t(r * rs + c * cs)] = vals[size_t(r * cols + c)];
    }
    float at(int r, int c) const { return mem[size_t(r * d.row_stride + c * d.col_stride)]; }
};

// How a call lays out its views: padding, and the memory order of the token-major views
// ([T, H, D], their innermost elements step floats apart), of the state ([H, D, D]) and of
// alpha and beta ([T, H]).
struct Layout {
    int pad = 3;
    Order tokens = kInOrder, state = kInOrder;
    bool scalars_transposed = false;
    int step = 1;
    int extra_bytes = 0;      // every view's raw_bytes past its span, memory behind them
    int64_t claimed_raw = 0;  // non-zero: every view's raw_bytes, far past its memory
};

struct Problem {
    int T, H, D;
    std::vector<float> q, k, v, z, g, beta, state, norm;
    Problem(int t, int h, int dim, uint32_t seed)
        : T(t), H(h), D(dim), q(seeded_values(size_t(t * h * dim), seed)), k(seeded_values(q.size(), seed + 1)),
          v(seeded_values(q.size(), seed + 2)), z(seeded_values(q.size(), seed + 3, -2.0f, 2.0f)),
          g(seeded_values(size_t(t * h), seed + 4, -0.6f, -0.02f)), beta(seeded_values(g.size(), seed + 5, 0.1f, 0.9f)),
          state(seeded_values(size_t(h * dim * dim), seed + 6, -0.3f, 0.3f)),
          norm(seeded_values(size_t(dim), seed + 7, 0.5f, 1.5f)) {}

    // out [T, H, D] and the final state [H, D, D] in double.
    void reference(bool sigmoid_gate, std::vector<double>& out, std::vector<double>& s_out) const {
        out.assign(size_t(T * H * D), 0.0);
        s_out.assign(state.begin(), state.end());
        for (int h = 0; h < H; ++h) {
            double* S = &s_out[size_t(h * D * D)];
            for (int t = 0; t < T; ++t) {
                const size_t row = size_t((t * H + h) * D);
                auto l2 = [&](const std::vector<float>& x, double scale) {
                    double ss = 0;
                    for (int i = 0; i < D; ++i) ss += double(x[row + i]) * x[row + i];
                    std::vector<double> r(static_cast<size_t>(D));
                    for (int i = 0; i < D; ++i) r[size_t(i)] = x[row + i] / std::sqrt(ss + kEps) * scale;
                    return r;
                };
                const std::vector<double> qn = l2(q, 1.0 / std::sqrt(double(D))), kn = l2(k, 1.0);
                const double decay = std::exp(double(g[size_t(t * H + h)])), b = beta[size_t(t * H + h)];
                for (int i = 0; i < D * D; ++i) S[i] *= decay;
                for (int j = 0; j < D; ++j) {
                    double sk = 0;
                    for (int i = 0; i < D; ++i) sk += S[j * D + i] * kn[size_t(i)];
                    const double delta = b * (v[row + size_t(j)] - sk);
                    for (int i = 0; i < D; ++i) S[j * D + i] += delta * kn[size_t(i)];
                }
                std::vector<double> o(static_cast<size_t>(D));
                double ss = 0;
                for (int j = 0; j < D; ++j) {
                    for (int i = 0; i < D; ++i) o[size_t(j)] += S[j * D + i] * qn[size_t(i)];
                    ss += o[size_t(j)] * o[size_t(j)];
                }
                const double r = 1.0 / std::sqrt(ss / D + kEps);
                for (int j = 0; j < D; ++j) {
                    const double zz = z[row + size_t(j)], sg = 1.0 / (1.0 + std::exp(-zz));
                    out[row + size_t(j)] = o[size_t(j)] * r * norm[size_t(j)] * (sigmoid_gate ? sg : zz * sg);
                }
            }
        }
    }
};

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (!(d <= m)) m = d;  // NaN stays: an output never written
    }
    return a.size() == b.size() ? m : INFINITY;
}

struct Call {
    View3 q, k, v, z, state, out;
    View2 g, beta;
    explicit Call(const Problem& p, const Layout& l = {})
        : q(p.T, p.H, p.D, l.pad, p.q, l.tokens, l.step, l.extra_bytes),
          k(p.T, p.H, p.D, l.pad + 1, p.k, l.tokens, l.step, l.extra_bytes),
          v(p.T, p.H, p.D, l.pad, p.v, l.tokens, l.step, l.extra_bytes),
          z(p.T, p.H, p.D, 0, p.z, l.tokens, l.step, l.extra_bytes),
          state(p.H, p.D, p.D, l.pad, p.state, l.state, 1, l.extra_bytes),
          // NaN until the call writes it.
          out(p.T, p.H, p.D, l.pad + 2, std::vector<float>(size_t(p.T * p.H * p.D), std::nanf("")), l.tokens, l.step,
              l.extra_bytes),
          g(p.T, p.H, l.pad, p.g, l.scalars_transposed, l.extra_bytes),
          beta(p.T, p.H, 1, p.beta, l.scalars_transposed, l.extra_bytes) {
        if (!l.claimed_raw) return;
        for (View3* w : {&q, &k, &v, &z, &state, &out}) w->d.raw_bytes = l.claimed_raw;
        for (View2* w : {&g, &beta}) w->d.raw_bytes = l.claimed_raw;
    }
    int run(const Problem& p, int chunk, int gate) {
        return VXGgml_GatedDeltaNetChunkedF32(&q.d, &k.d, &v.d, &z.d, &g.d, &beta.d, &state.d, &out.d, kEps, nullptr,
                                              nullptr, p.norm.data(), chunk, gate);
    }
    // Every byte outside the elements still holds the caller's value.
    bool gaps_kept() const {
        for (const View3* w : {&out, &state}) {
            std::vector<bool> used(w->mem.size(), false);
            for (int a = 0; a < w->d.dim0; ++a)
                for (int b = 0; b < w->d.dim1; ++b)
                    for (int c = 0; c < w->d.dim2; ++c) used[w->offset(a, b, c)] = true;
            for (size_t i = 0; i < used.size(); ++i)
                if (!used[i] && w->mem[i] != kGap) return false;
        }
        return true;
    }
};

std::string last() { return VXGgml_GetLastError(); }

class GatedDeltaNetChunked : public BackendTest {};

TEST_F(GatedDeltaNetChunked, EqualsTheRecurrenceForEveryChunkLengthAndGate) {
    for (int chunk : {1, 4, 64}) {
        for (int gate : {1, 0, 2}) {
            const Problem p(37, 2, 8, uint32_t(100 + chunk + gate));  // 37: never a whole number of chunks
            std::vector<double> want, want_state;
            p.reference(gate == 1, want, want_state);
            Call c(p);
            ASSERT_EQ(c.run(p, chunk, gate), 1) << last();
            // F32 over 37 steps of the recurrence (chunks of up to 64 rows solved at once):
            // the state's sums of 8 grow ~1e-6; the RMS norm of the outputs scales their
            // error up by 1 / |o|, and the outputs (norm weight up to 1.5 times the gate) ~1.
            EXPECT_LT(max_diff(c.out.values(), want), 2e-4) << "chunk " << chunk << " gate " << gate;
            EXPECT_LT(max_diff(c.state.values(), want_state), 2e-5) << "chunk " << chunk << " gate " << gate;
            EXPECT_TRUE(c.gaps_kept()) << "chunk " << chunk;
        }
    }
}

// One shape twice with other data: the kept graph serves the second call correctly.
TEST_F(GatedDeltaNetChunked, SecondCallOfAShapeUsesItsOwnData) {
    for (uint32_t seed : {200u, 300u}) {
        const Problem p(20, 2, 8, seed);
        std::vector<double> want, want_state;
        p.reference(false, want, want_state);
        Call c(p);
        ASSERT_EQ(c.run(p, 8, 0), 1) << last();
        EXPECT_LT(max_diff(c.out.values(), want), 2e-4) << seed;
        EXPECT_LT(max_diff(c.state.values(), want_state), 2e-5) << seed;
    }
}

// Same shape, other strides in any order: the call computes what the dense call does
// and reads and writes only its own spans.
TEST_F(GatedDeltaNetChunked, OtherStridesOfOneShapeStayInsideTheirSpans) {
    const Problem p(12, 2, 8, 400);
    std::vector<double> want, want_state;
    p.reference(true, want, want_state);
    Call dense(p, {.pad = 0});
    ASSERT_EQ(dense.run(p, 4, 1), 1) << last();
    const struct {
        const char* name;
        Layout layout;
    } rows[] = {
        {"padded", {}},
        {"wide pads", {.pad = 5}},
        // [H][T][D] and the state's value rows outermost: outer strides below inner ones.
        {"heads outermost", {.pad = 3, .tokens = {1, 0, 2}, .state = {1, 0, 2}, .scalars_transposed = true}},
        // Stride 1 on the tokens: no innermost dimension is contiguous.
        {"tokens innermost", {.pad = 0, .tokens = {1, 2, 0}, .state = {2, 1, 0}, .scalars_transposed = true}},
        // No dimension of stride 1 at all.
        {"every other float", {.pad = 0, .tokens = {1, 0, 2}, .step = 2}},
        // A caller's buffers longer than the views: only the spans are read and written
        // (a read past the memory behind the largest claim would crash).
        {"raw bytes past the spans", {.extra_bytes = 4100}},
        {"raw bytes of the largest buffer", {.claimed_raw = INT64_MAX / 4 * 4}},
    };
    for (const auto& r : rows) {
        Call c(p, r.layout);
        ASSERT_EQ(c.run(p, 4, 1), 1) << r.name << ": " << last();
        // The views are copied in before the first operator, so the dense call's operators
        // see the same values; only F32 rounding of values below 10 may differ.
        EXPECT_LT(max_diff(c.out.values(), dense.out.values()), 1e-5) << r.name;
        EXPECT_LT(max_diff(c.state.values(), dense.state.values()), 1e-5) << r.name;
        EXPECT_LT(max_diff(c.out.values(), want), 2e-4) << r.name;
        EXPECT_LT(max_diff(c.state.values(), want_state), 2e-5) << r.name;
        EXPECT_TRUE(c.gaps_kept()) << r.name;
    }
}

TEST_F(GatedDeltaNetChunked, NoTokensChangesNothing) {
    const Problem p(0, 2, 8, 500);
    Call c(p);
    const std::vector<float> before = c.state.mem;
    ASSERT_EQ(c.run(p, 4, 1), 1) << last();
    EXPECT_EQ(c.state.mem, before);
    EXPECT_EQ(last(), "");
}

TEST_F(GatedDeltaNetChunked, RefusesBadArguments) {
    const Problem p(6, 2, 8, 600), wide(6, 2, 4, 601), few(5, 2, 8, 602), heads(6, 3, 8, 603);
    struct Case {
        const char* what;
        int chunk;
        std::string message;
    };
    Call c(p);
    View3 narrow(6, 2, 4, 0, wide.q), short_z(5, 2, 8, 0, few.z), state_h(3, 8, 8, 0, heads.state);
    View2 g_short(5, 2, 0, few.g);
    View3 overlap = c.q;  // every token on the first token's rows
    overlap.d.data = overlap.mem.data();
    overlap.d.stride0 = 0;
    for (const Case& k : std::vector<Case>{
             {"chunk 48", 48, "GatedDeltaNetChunked: chunk_size must be a positive power of two."},
             {"chunk 0", 0, "GatedDeltaNetChunked: chunk_size must be a positive power of two."},
             {"v width", 4, "GatedDeltaNetChunked: Q/K/V/Z/output shape mismatch."},
             {"z tokens", 4, "GatedDeltaNetChunked: Q/K/V/Z/output shape mismatch."},
             {"alpha tokens", 4, "GatedDeltaNetChunked: alpha/beta shape mismatch."},
             {"state heads", 4,
              "GatedDeltaNetChunked: state must be [H, D, D] (chunked path requires headKDim == headVDim)."},
             {"norm", 4, "GatedDeltaNetChunked: ssm_norm_w must be non-null."},
             {"q overlap", 4, "GatedDeltaNetChunked: the q view's strides overlap or interleave its elements."}}) {
        const std::string w = k.what;
        const VXGgmlTensorView3DDesc* q = w == "q overlap" ? &overlap.d : &c.q.d;
        const VXGgmlTensorView3DDesc* v = w == "v width" ? &narrow.d : &c.v.d;
        const VXGgmlTensorView3DDesc* z = w == "z tokens" ? &short_z.d : &c.z.d;
        const VXGgmlTensorView2DDesc* g = w == "alpha tokens" ? &g_short.d : &c.g.d;
        const VXGgmlTensorView3DDesc* s = w == "state heads" ? &state_h.d : &c.state.d;
        const float* norm = w == "norm" ? nullptr : p.norm.data();
        EXPECT_EQ(VXGgml_GatedDeltaNetChunkedF32(q, &c.k.d, v, z, g, &c.beta.d, s, &c.out.d, kEps, nullptr,
                                                 nullptr, norm, k.chunk, 1),
                  0)
            << w;
        EXPECT_EQ(last(), k.message) << w;
    }
    EXPECT_EQ(VXGgml_GatedDeltaNetChunkedF32(nullptr, &c.k.d, &c.v.d, &c.z.d, &c.g.d, &c.beta.d, &c.state.d,
                                             &c.out.d, kEps, nullptr, nullptr, p.norm.data(), 4, 1),
              0);
    EXPECT_EQ(last(), "GatedDeltaNetChunked: null q view.");
}

}  // namespace
