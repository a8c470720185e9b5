// The lightning indexer and the hyper-connection operators against loops in double, on
// the test's backend where it runs them and on the CPU where it does not.
#include "deepseek/ops/dsv4_graph_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/core/backend.h"
#include "runtime/core/handles.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/compute.h"
#include "testing/child_abort.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::seeded_values;

// F32 sums of up to a few hundred products, or twenty normalisations of four terms: ~100 *
// 6e-8 of the terms' magnitude; inputs of narrower types are rounded in the loops too.
constexpr double kRel = 1e-5;
constexpr float kInf = std::numeric_limits<float>::infinity();

// One operator node over inputs of any type, computed on the active backend when it
// supports the node, else on a CPU backend (as a scheduler would place it).
class OpGraph {
public:
    // Nodes and inputs are built in this one context, so run() can give all of them storage in a
    // single allocation.
    ggml_context* ctx() const { return ctx_.get(); }

    // An input holding values converted to type; values is replaced by what the tensor holds.
    ggml_tensor* input(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, std::vector<float>& values) {
        // The four sizes are in ggml order: ne0 varies fastest in values.
        ggml_tensor* t = ggml_new_tensor_4d(ctx(), type, ne0, ne1, ne2, ne3);
        // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions
        // returning void.
        EXPECT_EQ(size_t(ggml_nelements(t)), values.size());
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        // F32 values are copied as they are. Other types are encoded row by row and decoded back
        // into values, so the reference loops compute with the rounded numbers the operator sees
        // and the tolerance need not cover the input type's precision. Empty inputs skip both
        // branches.
        if (!values.empty() && type == GGML_TYPE_F32) {
            std::memcpy(bytes.data(), values.data(), bytes.size());
        } else if (!values.empty()) {
            ggml_quantize_chunk(type, values.data(), bytes.data(), 0, ggml_nrows(t), ne0, nullptr);
            ggml_get_type_traits(type)->to_float(bytes.data(), values.data(), int64_t(values.size()));
        }
        // The bytes wait here because the tensor gets its storage only in run().
        inputs_.push_back({t, std::move(bytes)});
        return t;
    }

    // Call it once per object, after the inputs and the node exist: the allocation covers the
    // tensors the context holds at that moment. The result is read back as F32, whatever the input
    // types were.
    std::vector<float> run(ggml_tensor* out) {
        ggml_backend_t active = vxg::active_backend();
        // The question is put for the finished node, since the answer can depend on its source
        // types and shapes; the tests for Metal check it through ran_on_device().
        on_device_ = ggml_backend_supports_op(active, out);
        ggml_backend_t backend = active;
        if (!on_device_) {
            cpu_ = ggml_backend_cpu_init();
            backend = cpu_;
        }
        ggml_cgraph* g = ggml_new_graph(ctx());
        ggml_build_forward_expand(g, out);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx(), backend));
        EXPECT_TRUE(buffer_);
        // Inputs can be written only now that the buffer exists. A tensor without elements has no
        // bytes to send.
        for (const auto& in : inputs_)
            if (!in.bytes.empty()) ggml_backend_tensor_set(in.t, in.bytes.data(), 0, in.bytes.size());
        EXPECT_EQ(vxg::graph_compute_checked(backend, g), GGML_STATUS_SUCCESS);
        std::vector<float> got(size_t(ggml_nelements(out)));
        if (!got.empty()) ggml_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));
        return got;
    }

    // Meaningful only after run(); until then it is false.
    bool ran_on_device() const { return on_device_; }

    // The buffer goes before the backend it was allocated from. Left to the member destructors, it
    // would be released after this body had already freed cpu_.
    ~OpGraph() {
        buffer_.reset();
        if (cpu_) ggml_backend_free(cpu_);
    }

private:
    struct Input {
        ggml_tensor* t;
        std::vector<uint8_t> bytes;
    };
    vxg::ContextHandle ctx_ = vxg_test::make_graph_context();
    std::vector<Input> inputs_;
    vxg::BufferHandle buffer_;
    // Owned here, and null unless run() fell back to the CPU; the active backend is borrowed and
    // not freed.
    ggml_backend_t cpu_ = nullptr;
    bool on_device_ = false;
};

// |got - ref| within kRel of the magnitude of the terms that made ref.
void expect_close(const std::vector<float>& got, const std::vector<double>& ref, const std::vector<double>& mag) {
    // A size mismatch has to end the comparison, as the loop indexes got by the length of ref.
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        // The difference of two equal infinities is NaN, so a masked entry is tested for equality
        // instead of distance.
        if (std::isinf(ref[i])) {
            EXPECT_EQ(double(got[i]), ref[i]) << i;
        } else {
            // The tolerance follows the terms, not the result, because cancellation leaves the
            // rounding error of the large terms in a small sum: 3 and -2.999 give 0.001 but allow
            // about 6e-5. The floor keeps the tolerance above zero when all terms are zero.
            EXPECT_NEAR(got[i], ref[i], kRel * std::max(mag[i], 1e-30)) << i;
        }
    }
}

// --- shapes that end the process: first, before this process has a backend ---

struct AbortCase {
    const char* name;
    // Text the abort is expected to carry; it spells the violated condition, so an abort for
    // another reason does not pass for this one.
    const char* text;
    // A plain function pointer, so the lambdas in the table cannot capture and must create their
    // tensors in the context they receive.
    void (*build)(ggml_context*);
};

ggml_tensor* f32_tensor(ggml_context* c, int64_t a, int64_t b = 1, int64_t d = 1) {
    return ggml_new_tensor_3d(c, GGML_TYPE_F32, a, b, d);
}

const AbortCase kAbortCases[] = {
    {"comb over three streams", "hc == 4",
     [](ggml_context* c) {
         // A token's mixes hold 2 * hc gate values and hc * hc combination values: 24 for four
         // streams, 6 + 9 = 15 for three. These shapes are consistent with each other, and only
         // the stream count is refused.
         vxg_dsv4::hc_comb(c, f32_tensor(c, 15, 2), f32_tensor(c, 3), f32_tensor(c, 15), 2, 1e-6f);
     }},
    {"comb over 20 mixes", "hc > 0",
     [](ggml_context* c) {
         // No whole hc gives hc * hc + 2 * hc = 20: three streams need 15 and four need 24, so no
         // stream count can be derived.
         vxg_dsv4::hc_comb(c, f32_tensor(c, 20, 2), f32_tensor(c, 3), f32_tensor(c, 20), 2, 1e-6f);
     }},
    {"mask narrower than the keys", "mask->ne[0] == k->ne[2]",
     [](ggml_context* c) {
         // Two heads, three tokens and eight keys agree across q, k and weights; the mask's 7
         // columns are the single mismatch.
         ggml_tensor* q = f32_tensor(c, 16, 2, 3);
         ggml_tensor* k = f32_tensor(c, 16, 1, 8);
         ggml_tensor* w = f32_tensor(c, 2, 3);
         ggml_tensor* m = ggml_new_tensor_2d(c, GGML_TYPE_F16, 7, 3);
         vxg_dsv4::lightning_indexer(c, q, k, w, m);
     }},
};

// The conditions fail while the node is being built, so no graph is computed. The context is
// created inside the callable, which keeps everything the aborting code touches within it.
TEST(Dsv4GraphOpsAbort, ImpossibleShapesEndTheProcess) {
    for (const AbortCase& a : kAbortCases) {
        SCOPED_TRACE(a.name);
        vxg_test::expect_abort_with(
            [&] {
                auto ctx = vxg_test::make_graph_context();
                a.build(ctx.get());
            },
            a.text);
    }
}

// --- lightning indexer ---

struct IndexerCase {
    const char* name;
    ggml_type k_type;
    // Feature width, heads, tokens, keys, streams and mask streams, in the notation of
    // lightning_indexer's shapes; S must be a multiple of M.
    int64_t d, H, T, N, S, M;
};

class LightningIndexerTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<IndexerCase> {};

// The reference repeats the operator's definition with plain loops: per stream, token and key, a
// dot product for each head, clamped at zero, weighted, summed, and the mask added. It reads the
// vectors after input() has rounded them, so keys and mask match what the node was given.
TEST_P(LightningIndexerTest, MatchesTheLoopInDouble) {
    const IndexerCase c = GetParam();
    OpGraph g;
    std::vector<float> q = seeded_values(size_t(c.d * c.H * c.T * c.S), 1);
    std::vector<float> k = seeded_values(size_t(c.d * c.N * c.S), 2);
    std::vector<float> w = seeded_values(size_t(c.H * c.T * c.S), 3, -0.5f, 1.0f);
    std::vector<float> m = seeded_values(size_t(c.N * c.T * c.M), 4);
    // One masked key must come out as -inf. For f32_one_mask_stream the mask has 70 * 3 = 210
    // entries, so index 105 is token 1, key 35, in both streams. Without tokens the mask is empty
    // and has no middle entry.
    if (!m.empty()) m[m.size() / 2] = -kInf;
    ggml_tensor* tq = g.input(GGML_TYPE_F32, c.d, c.H, c.T, c.S, q);
    ggml_tensor* tk = g.input(c.k_type, c.d, 1, c.N, c.S, k);
    ggml_tensor* tw = g.input(GGML_TYPE_F32, c.H, c.T, 1, c.S, w);
    ggml_tensor* tm = g.input(GGML_TYPE_F16, c.N, c.T, 1, c.M, m);
    ggml_tensor* out = vxg_dsv4::lightning_indexer(g.ctx(), tq, tk, tw, tm);
    // The layout is settled before the run, since the loops below index got by these dimensions.
    ASSERT_EQ(out->ne[0], c.N);
    ASSERT_EQ(out->ne[1], c.T);
    ASSERT_EQ(out->ne[3], c.S);
    const std::vector<float> got = g.run(out);
    // On Metal the node is expected on the device exactly for 128 features; the 64-feature case
    // has to take the CPU path.
    if (vxg_test::backend_type() == vxg::kBackendMetal) EXPECT_EQ(g.ran_on_device(), c.d == 128);

    std::vector<double> ref(got.size()), mag(got.size());
    for (int64_t s = 0; s < c.S; ++s)
        for (int64_t t = 0; t < c.T; ++t)
            for (int64_t n = 0; n < c.N; ++n) {
                double score = 0.0, size = 0.0;
                for (int64_t h = 0; h < c.H; ++h) {
                    // dot_mag sums absolute products, because the float dot carries their rounding
                    // error even where the signed sum is near zero.
                    double dot = 0.0, dot_mag = 0.0;
                    for (int64_t i = 0; i < c.d; ++i) {
                        const double p =
                            double(q[size_t(((s * c.T + t) * c.H + h) * c.d + i)]) * k[size_t((s * c.N + n) * c.d + i)];
                        dot += p;
                        dot_mag += std::fabs(p);
                    }
                    const double wh = w[size_t((s * c.T + t) * c.H + h)];
                    // The clamp comes before the weight, so a head with a negative dot adds
                    // nothing, while a negative weight on a positive dot still lowers the score.
                    score += std::max(dot, 0.0) * wh;
                    size += dot_mag * std::fabs(wh);
                }
                // Mask streams repeat over the key streams: with S = 4 and M = 2, streams 0 and 2
                // read mask 0, and streams 1 and 3 read mask 1.
                const double mv = m[size_t(((s % c.M) * c.T + t) * c.N + n)];
                const size_t o = size_t((s * c.T + t) * c.N + n);
                ref[o] = score + mv;
                mag[o] = size + std::fabs(mv);
            }
    expect_close(got, ref, mag);
}

// Q8_0 packs 32 values per block, so its cases need d to be a multiple of 32. The no_tokens case
// has T = 0 and checks that empty inputs and an empty result pass through. Names become gtest test
// names and are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, LightningIndexerTest,
                         ::testing::Values(IndexerCase{"f32_one_mask_stream", GGML_TYPE_F32, 128, 5, 3, 70, 2, 1},
                                           IndexerCase{"f16_mask_per_stream", GGML_TYPE_F16, 128, 12, 2, 9, 2, 2},
                                           IndexerCase{"q8_0_narrow_heads", GGML_TYPE_Q8_0, 64, 3, 4, 33, 3, 3},
                                           IndexerCase{"q8_0_two_of_four", GGML_TYPE_Q8_0, 128, 7, 2, 11, 4, 2},
                                           IndexerCase{"bf16", GGML_TYPE_BF16, 128, 8, 1, 5, 1, 1},
                                           IndexerCase{"no_tokens", GGML_TYPE_F32, 128, 4, 0, 8, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

class LightningIndexerRowTest : public vxg_test::BackendTest {};

// Positive queries against a negative key: every head's dot is below zero.
TEST_F(LightningIndexerRowTest, AllNegativeDotsScoreTheMaskAlone) {
    const int64_t d = 128, H = 5, N = 4;
    OpGraph g;
    std::vector<float> q = seeded_values(size_t(d * H), 5, 0.1f, 1.0f);
    std::vector<float> k = seeded_values(size_t(d * N), 6);
    // Key 2 gets features of at most -0.01; with query values of at least 0.1 every head's dot is
    // at most about -128 * 0.1 * 0.01 = -0.128.
    for (int64_t i = 0; i < d; ++i) k[size_t(2 * d + i)] = -std::fabs(k[size_t(2 * d + i)]) - 0.01f;
    std::vector<float> w = seeded_values(size_t(H), 7, 0.5f, 1.0f);
    // These values are exact in F16, so the mask reaches the sum unrounded.
    std::vector<float> m = {0.25f, -0.5f, 0.75f, 1.5f};
    ggml_tensor* out = vxg_dsv4::lightning_indexer(
        g.ctx(), g.input(GGML_TYPE_F32, d, H, 1, 1, q), g.input(GGML_TYPE_F32, d, 1, N, 1, k),
        g.input(GGML_TYPE_F32, H, 1, 1, 1, w), g.input(GGML_TYPE_F16, N, 1, 1, 1, m));
    const std::vector<float> got = g.run(out);
    // Equality is right here: clamped heads contribute exactly zero, and zero plus 0.75 rounds
    // nothing. The other keys may score above their mask and are left unchecked.
    EXPECT_EQ(got[2], 0.75f);
}

// --- hyper-connection operators ---

class HyperConnectionTest : public vxg_test::BackendTest {};

// comb[d, s, t] in double from the 24 mixes of each token.
std::vector<double> comb_reference(const std::vector<float>& mixes, const std::vector<float>& scale,
                                   const std::vector<float>& base, int64_t T, int n_iter, double eps) {
    std::vector<double> out(size_t(16 * T));
    for (int64_t t = 0; t < T; ++t) {
        // Indexed v[source][destination].
        double v[4][4];
        for (int s = 0; s < 4; ++s) {
            double z[4], mx = -INFINITY, sum = 0.0;
            for (int d = 0; d < 4; ++d) {
                // The first 8 of a token's 24 mixes are skipped, as they play no part in the
                // combination. Source 1, destination 2 reads entry 8 + 4 + 2 = 14 of both mixes
                // and base. Only scale[2] applies.
                z[d] = double(mixes[size_t(t * 24 + 8 + 4 * s + d)]) * scale[2] + base[size_t(8 + 4 * s + d)];
                mx = std::max(mx, z[d]);
            }
            // Subtracting the maximum keeps each exponent at or below zero, so exp cannot
            // overflow, and it cancels in the quotient.
            for (int d = 0; d < 4; ++d) sum += std::exp(z[d] - mx);
            // The softmax runs over the destinations of one source; eps is added after it, so each
            // entry starts above zero.
            for (int d = 0; d < 4; ++d) v[s][d] = std::exp(z[d] - mx) / sum + eps;
        }
        // Divides each destination's column by its sum over the sources plus eps, which leaves the
        // column slightly below 1.
        auto cols = [&] {
            for (int d = 0; d < 4; ++d) {
                double sum = eps;
                for (int s = 0; s < 4; ++s) sum += v[s][d];
                for (int s = 0; s < 4; ++s) v[s][d] /= sum;
            }
        };
        // This pass counts as the first iteration. Each further one normalises rows and then
        // columns, so n_iter = 3 runs columns, rows, columns, rows, columns, and the columns are
        // always normalised last.
        cols();
        for (int i = 1; i < n_iter; ++i) {
            for (int s = 0; s < 4; ++s) {
                double sum = eps;
                for (int d = 0; d < 4; ++d) sum += v[s][d];
                for (int d = 0; d < 4; ++d) v[s][d] /= sum;
            }
            cols();
        }
        // Destination varies fastest, matching the operator's comb[dst, src, t].
        for (int s = 0; s < 4; ++s)
            for (int d = 0; d < 4; ++d) out[size_t(t * 16 + s * 4 + d)] = v[s][d];
    }
    return out;
}

// Takes copies because input() wants vectors it may rewrite; F32 values come back unchanged. The
// scale tensor is as long as the vector given, so callers can pass more than the three entries
// needed.
std::vector<float> run_comb(std::vector<float> mixes, std::vector<float> scale, std::vector<float> base, int64_t T,
                            int n_iter, float eps) {
    OpGraph g;
    ggml_tensor* out = vxg_dsv4::hc_comb(g.ctx(), g.input(GGML_TYPE_F32, 24, T, 1, 1, mixes),
                                         g.input(GGML_TYPE_F32, int64_t(scale.size()), 1, 1, 1, scale),
                                         g.input(GGML_TYPE_F32, 24, 1, 1, 1, base), n_iter, eps);
    std::vector<float> got = g.run(out);
    if (vxg_test::backend_type() == vxg::kBackendMetal) EXPECT_TRUE(g.ran_on_device());
    return got;
}

TEST_F(HyperConnectionTest, CombinationMatchesTheLoopInDouble) {
    const int64_t T = 5;
    const std::vector<float> mixes = seeded_values(24 * T, 11, -2.0f, 2.0f);
    const std::vector<float> scale = {0.7f, 1.3f, 0.9f, 4.0f};
    const std::vector<float> base = seeded_values(24, 12);
    for (const int n_iter : {1, 20}) {
        SCOPED_TRACE(n_iter);
        // A column that summed to 1 ends at 1 / 1.001, about 0.999, with the larger eps. That gap
        // is wide enough to check below 1 in float, which a gap of 1e-6 would make delicate.
        const float eps = n_iter == 1 ? 1e-3f : 1e-6f;
        const std::vector<float> got = run_comb(mixes, scale, base, T, n_iter, eps);
        const std::vector<double> ref = comb_reference(mixes, scale, base, T, n_iter, eps);
        // Normalised entries stay below 1, so a magnitude of 1 turns kRel into an absolute
        // tolerance.
        expect_close(got, ref, std::vector<double>(ref.size(), 1.0));
        if (n_iter != 1) continue;
        // One column normalisation: each destination's column sums to just under 1.
        for (int64_t t = 0; t < T; ++t)
            for (int d = 0; d < 4; ++d) {
                double sum = 0.0;
                for (int s = 0; s < 4; ++s) sum += got[size_t(t * 16 + s * 4 + d)];
                EXPECT_LT(sum, 1.0);
                EXPECT_GT(sum, 0.99);
            }
    }
}

TEST_F(HyperConnectionTest, CombinationIgnoresGateMixesAndOtherScales) {
    const int64_t T = 3;
    const std::vector<float> mixes = seeded_values(24 * T, 13, -2.0f, 2.0f);
    const std::vector<float> base = seeded_values(24, 14);
    const std::vector<float> plain = run_comb(mixes, {0.5f, 0.5f, 1.1f, 0.5f}, base, T, 3, 1e-6f);
    std::vector<float> changed = mixes;
    for (int64_t t = 0; t < T; ++t)
        for (int i = 0; i < 8; ++i) changed[size_t(t * 24 + i)] = 100.0f + float(i);
    // Only scale[2] = 1.1 is shared by the two calls. Exact equality is expected because the
    // values that count are identical and go through the same computation.
    EXPECT_EQ(run_comb(changed, {-3.0f, 9.0f, 1.1f, -7.0f}, base, T, 3, 1e-6f), plain);
}

struct PreCase {
    const char* name;
    bool gated;
    int64_t E, hc, T;
    // Read by the gated form alone; the plain rows carry 1 as a filler.
    float scale;
};

class HyperConnectionPreTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<PreCase> {};

TEST_P(HyperConnectionPreTest, MatchesTheLoopInDouble) {
    const PreCase c = GetParam();
    OpGraph g;
    std::vector<float> x = seeded_values(size_t(c.E * c.hc * c.T), 21);
    // The plain form has one weight per stream and token, the gated form one per feature as well:
    // 37 * 4 * 3 = 444 values against 4 * 3 = 12 for the same streams and tokens.
    std::vector<float> w = seeded_values(size_t((c.gated ? c.E : 1) * c.hc * c.T), 22, -3.0f, 3.0f);
    ggml_tensor* tx = g.input(GGML_TYPE_F32, c.E, c.hc, c.T, 1, x);
    ggml_tensor* out = c.gated
                           ? vxg_dsv4::hc_pre_gated(g.ctx(), tx, g.input(GGML_TYPE_F32, c.E, c.hc, c.T, 1, w), c.scale)
                           : vxg_dsv4::hc_pre(g.ctx(), tx, g.input(GGML_TYPE_F32, c.hc, c.T, 1, 1, w));
    const std::vector<float> got = g.run(out);
    if (vxg_test::backend_type() == vxg::kBackendMetal) EXPECT_TRUE(g.ran_on_device());
    std::vector<double> ref(got.size()), mag(got.size());
    for (int64_t t = 0; t < c.T; ++t)
        for (int64_t e = 0; e < c.E; ++e) {
            double sum = 0.0, size = 0.0;
            for (int64_t h = 0; h < c.hc; ++h) {
                const double xv = x[size_t((t * c.hc + h) * c.E + e)];
                // The gated operator applies the sigmoid itself, so the tensor holds raw gates and
                // the reference has to squash them; plain weights are used as they are.
                const double wv = c.gated ? 1.0 / (1.0 + std::exp(-double(w[size_t((t * c.hc + h) * c.E + e)])))
                                          : double(w[size_t(t * c.hc + h)]);
                sum += xv * wv;
                size += std::fabs(xv * wv);
            }
            const double scale = c.gated ? c.scale : 1.0;
            ref[size_t(t * c.E + e)] = scale * sum;
            // The magnitude takes the absolute scale, since a tolerance must not be negative.
            mag[size_t(t * c.E + e)] = std::fabs(scale) * size;
        }
    expect_close(got, ref, mag);
}

INSTANTIATE_TEST_SUITE_P(Forms, HyperConnectionPreTest,
                         ::testing::Values(PreCase{"plain", false, 40, 4, 3, 1.0f},
                                           PreCase{"plain_three_streams", false, 33, 3, 2, 1.0f},
                                           PreCase{"gated", true, 37, 4, 3, 1.75f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether hc_post gets a random combination, an explicit identity matrix, or a null tensor.
enum class CombForm { kGiven, kIdentity, kAbsent };

struct PostCase {
    const char* name;
    CombForm comb;
    int64_t E, hc, T;
};

class HyperConnectionPostTest : public vxg_test::BackendTest, public ::testing::WithParamInterface<PostCase> {};

TEST_P(HyperConnectionPostTest, MatchesTheLoopInDouble) {
    const PostCase c = GetParam();
    OpGraph g;
    std::vector<float> x = seeded_values(size_t(c.E * c.T), 31);
    std::vector<float> res = seeded_values(size_t(c.E * c.hc * c.T), 32);
    std::vector<float> post = seeded_values(size_t(c.hc * c.T), 33, 0.0f, 2.0f);
    std::vector<float> comb = seeded_values(size_t(c.hc * c.hc * c.T), 34, 0.0f, 1.0f);
    if (c.comb == CombForm::kIdentity) {
        std::fill(comb.begin(), comb.end(), 0.0f);
        // The drawn values are replaced by ones on each token's diagonal: with four streams, token
        // 1 and stream 2 land at (4 + 2) * 4 + 2 = 26.
        for (int64_t t = 0; t < c.T; ++t)
            for (int64_t h = 0; h < c.hc; ++h) comb[size_t((t * c.hc + h) * c.hc + h)] = 1.0f;
    }
    // For kAbsent no input is created and the comb vector goes unused; the null pointer itself is
    // under test.
    ggml_tensor* tcomb = c.comb == CombForm::kAbsent ? nullptr : g.input(GGML_TYPE_F32, c.hc, c.hc, c.T, 1, comb);
    ggml_tensor* out = vxg_dsv4::hc_post(g.ctx(), g.input(GGML_TYPE_F32, c.E, c.T, 1, 1, x),
                                         g.input(GGML_TYPE_F32, c.E, c.hc, c.T, 1, res),
                                         g.input(GGML_TYPE_F32, c.hc, c.T, 1, 1, post), tcomb);
    const std::vector<float> got = g.run(out);
    // On Metal only four streams are expected on the device; three_streams checks the CPU path
    // there.
    if (vxg_test::backend_type() == vxg::kBackendMetal) EXPECT_EQ(g.ran_on_device(), c.hc == 4);
    std::vector<double> ref(got.size()), mag(got.size());
    for (int64_t t = 0; t < c.T; ++t)
        for (int64_t h = 0; h < c.hc; ++h)
            for (int64_t e = 0; e < c.E; ++e) {
                const double head = double(x[size_t(t * c.E + e)]) * post[size_t(t * c.hc + h)];
                double sum = head, size = std::fabs(head);
                for (int64_t j = 0; j < c.hc; ++j) {
                    // Source stream j feeds destination h with the destination index fastest, the
                    // order hc_comb produces. Swapping j and h would go unnoticed with an identity
                    // matrix; the random matrices catch it.
                    const double cv = c.comb == CombForm::kAbsent ? (j == h ? 1.0 : 0.0)
                                                                  : double(comb[size_t((t * c.hc + j) * c.hc + h)]);
                    const double term = double(res[size_t((t * c.hc + j) * c.E + e)]) * cv;
                    sum += term;
                    size += std::fabs(term);
                }
                ref[size_t((t * c.hc + h) * c.E + e)] = sum;
                mag[size_t((t * c.hc + h) * c.E + e)] = size;
            }
    expect_close(got, ref, mag);
}

INSTANTIATE_TEST_SUITE_P(Forms, HyperConnectionPostTest,
                         ::testing::Values(PostCase{"with_comb", CombForm::kGiven, 45, 4, 3},
                                           PostCase{"identity_comb", CombForm::kIdentity, 45, 4, 2},
                                           PostCase{"without_comb", CombForm::kAbsent, 45, 4, 2},
                                           PostCase{"three_streams", CombForm::kGiven, 20, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The identity and an absent combination give the same streams, bit for bit: products by
// one and sums with zeros round nothing.
TEST_F(HyperConnectionTest, IdentityCombinationEqualsNone) {
    const int64_t E = 32, hc = 4, T = 2;
    std::vector<float> comb(size_t(hc * hc * T), 0.0f);
    for (int64_t t = 0; t < T; ++t)
        for (int64_t h = 0; h < hc; ++h) comb[size_t((t * hc + h) * hc + h)] = 1.0f;
    std::vector<float> results[2];
    for (int with = 0; with < 2; ++with) {
        OpGraph g;
        // Both passes use the same seeds, so the combination argument is the only difference
        // between the two graphs.
        std::vector<float> x = seeded_values(size_t(E * T), 41), res = seeded_values(size_t(E * hc * T), 42);
        std::vector<float> post = seeded_values(size_t(hc * T), 43), c = comb;
        ggml_tensor* out = vxg_dsv4::hc_post(
            g.ctx(), g.input(GGML_TYPE_F32, E, T, 1, 1, x), g.input(GGML_TYPE_F32, E, hc, T, 1, res),
            g.input(GGML_TYPE_F32, hc, T, 1, 1, post), with ? g.input(GGML_TYPE_F32, hc, hc, T, 1, c) : nullptr);
        results[with] = g.run(out);
    }
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
