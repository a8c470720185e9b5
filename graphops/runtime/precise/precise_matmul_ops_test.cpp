// The precise CPU products: bit-identical to a scalar loop in their fixed summation
// order, and identical on 1 and 8 threads. These operators run on the CPU backend on
// either backend type, so the graphs here always use one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graphops/fused_desc.h"
#include "graphops/matmul.h"
#include "runtime/graph/compute.h"
#include "runtime/core/ggml_log.h"
#include "testing/graph_test_util.h"

namespace {

// The fast form: 4 groups x 4 lanes of pair sums in float, then a double tail.
double ref_fast_dot(const float* x, const float* y, int64_t k) {
    // volatile forces each intermediate through a stored float, so the compiler cannot fuse a
    // multiply with an add, keep extra precision or reorder the sums.
    volatile float acc[4][4] = {};
    int64_t blocks = k / 32;
    for (int64_t b = 0; b < blocks; ++b)
        for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 4; ++l) {
                // First element of the pair: block 1, group 2, lane 3 gives 32 + 16 + 6 = 54, so
                // the pair is 54 and 55.
                const int64_t i = b * 32 + g * 8 + 2 * l;
                volatile float p0 = x[i] * y[i];
                volatile float p1 = x[i + 1] * y[i + 1];
                volatile float s = p0 + p1;
                acc[g][l] = acc[g][l] + s;
            }
    volatile float lane[4];
    for (int l = 0; l < 4; ++l) {
        volatile float lo = acc[0][l] + acc[1][l];
        volatile float hi = acc[2][l] + acc[3][l];
        lane[l] = lo + hi;
    }
    volatile float lo = lane[0] + lane[1];
    volatile float hi = lane[2] + lane[3];
    double sum = double(float(lo + hi));
    // For k = 33 this adds only element 32; for k = 31 it adds everything.
    for (int64_t i = blocks * 32; i < k; ++i) sum += double(x[i]) * double(y[i]);
    return sum;
}

// Reference for 16-bit weights and for a strided b. The caller gathers both rows into contiguous
// vectors first, so strides play no part here.
double ref_general_dot(const std::vector<float>& x, const std::vector<float>& y) {
    double acc = 0;
    for (size_t i = 0; i < x.size(); ++i) acc = std::fma(double(x[i]), double(y[i]), acc);
    return acc;
}

// Expected order of use: create the tensors in ctx, call alloc once, upload the data, then call
// run as often as the context has room for graphs.
struct CpuGraph {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_context* ctx;
    ggml_backend_buffer_t buffer = nullptr;

    CpuGraph() {
        // The last argument keeps tensor data out of the context, so this size covers only
        // metadata: 256 tensors and 4 graphs. Each run takes one more graph from it.
        ggml_init_params p{256 * ggml_tensor_overhead() + 4 * ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
    }
    ~CpuGraph() {
        // buffer is still null if a test ends before alloc. The buffer goes before the backend it
        // was allocated from.
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
    // Gives memory to the tensors that exist at this moment; one created later in ctx has none.
    void alloc() { buffer = ggml_backend_alloc_ctx_tensors(ctx, backend); }
    std::vector<float> run(ggml_tensor* out, int threads) {
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ggml_backend_cpu_set_n_threads(backend, threads);
        // An expert id out of range still yields success here, because the callback reports it
        // only through the log and NaN values.
        EXPECT_EQ(ggml_backend_graph_compute(backend, g), GGML_STATUS_SUCCESS);
        std::vector<float> r(size_t(ggml_nelements(out)));
        ggml_backend_tensor_get(out, r.data(), 0, r.size() * sizeof(float));
        return r;
    }
};

// Weights as stored (F32, F16 or BF16) and as the operator reads them back.
struct Weights {
    std::vector<uint8_t> bytes;
    std::vector<float> values;
};

Weights make_weights(ggml_type type, size_t n, unsigned seed) {
    Weights w;
    // For the 16-bit types these values are replaced below by their round trip through storage, so
    // the reference multiplies the same rounded weights as the operator.
    w.values = vxg_test::seeded_values(n, seed);
    w.bytes.resize(n * ggml_type_size(type));
    for (size_t i = 0; i < n; ++i) {
        if (type == GGML_TYPE_F32) {
            std::memcpy(&w.bytes[i * 4], &w.values[i], 4);
        } else if (type == GGML_TYPE_F16) {
            ggml_fp16_t h = ggml_fp32_to_fp16(w.values[i]);
            std::memcpy(&w.bytes[i * 2], &h, 2);
            w.values[i] = ggml_fp16_to_fp32(h);
        } else {
            // Any type other than F32 and F16 is stored as BF16.
            ggml_bf16_t h = ggml_fp32_to_bf16(w.values[i]);
            std::memcpy(&w.bytes[i * 2], &h, 2);
            w.values[i] = ggml_bf16_to_fp32(h);
        }
    }
    return w;
}

// The precise kernels fix their order of operations (no fused multiply-add the code does not
// write, one thread per value), so their bits are the reference's at any thread count.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next statement.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        uint32_t a, b;
        // Bits are compared because == would accept 0 against -0 and would reject two identical
        // NaNs.
        std::memcpy(&a, &got[i], 4);
        std::memcpy(&b, &want[i], 4);
        ASSERT_EQ(a, b) << what << " element " << i << ": " << got[i] << " vs " << want[i];
    }
}

// k is the shared row length, n the rows of a and m the rows of b; the rest are the outer
// dimensions. b2 must be a multiple of a2 and b3 of a3, or the builder asserts.
struct DenseCase {
    ggml_type type;
    int64_t k, n, m, a2, b2, a3, b3;
    bool transposed_b;  // b read through a non-unit element stride: the general form
};

class PreciseMatmul : public ::testing::TestWithParam<DenseCase> {};

TEST_P(PreciseMatmul, MatchesScalarOrderOnOneAndEightThreads) {
    const DenseCase c = GetParam();
    CpuGraph g;
    ggml_tensor* a = ggml_new_tensor_4d(g.ctx, c.type, c.k, c.n, c.a2, c.a3);
    // The transposed case stores b with m as its fastest dimension. ggml_transpose then swaps the
    // strides without moving data, so b gets the right shape but an element stride of m * 4 bytes.
    ggml_tensor* bstore = c.transposed_b ? ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, c.m, c.k, c.b2, c.b3)
                                         : ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, c.k, c.m, c.b2, c.b3);
    ggml_tensor* b = c.transposed_b ? ggml_transpose(g.ctx, bstore) : bstore;
    ggml_tensor* out = vxg_matmul_f32(g.ctx, a, b);
    g.alloc();
    const Weights w = make_weights(c.type, size_t(ggml_nelements(a)), 1);
    const std::vector<float> bv = vxg_test::seeded_values(size_t(ggml_nelements(bstore)), 2);
    ggml_backend_tensor_set(a, w.bytes.data(), 0, w.bytes.size());
    ggml_backend_tensor_set(bstore, bv.data(), 0, bv.size() * 4);

    std::vector<float> want;
    // The loops nest with i0 innermost, the order in which the output lies in memory, so want can
    // be compared element by element.
    for (int64_t i3 = 0; i3 < c.b3; ++i3)
        for (int64_t i2 = 0; i2 < c.b2; ++i2)
            for (int64_t i1 = 0; i1 < c.m; ++i1)
                for (int64_t i0 = 0; i0 < c.n; ++i0) {
                    // With a2 = 2 and b2 = 4, i2 = 3 reads a's plane 3 / 2 = 1.
                    const int64_t p2 = i2 / (c.b2 / c.a2), p3 = i3 / (c.b3 / c.a3);
                    std::vector<float> x(size_t(c.k)), y(size_t(c.k));
                    for (int64_t k = 0; k < c.k; ++k) {
                        x[size_t(k)] = w.values[size_t(((p3 * c.a2 + p2) * c.n + i0) * c.k + k)];
                        const int64_t plane = (i3 * c.b2 + i2) * c.k * c.m;
                        // In transposed storage consecutive k are m floats apart: with m = 4, row
                        // i1 = 1 reads offsets 1, 5, 9 and so on within its plane.
                        y[size_t(k)] = bv[size_t(plane + (c.transposed_b ? k * c.m + i1 : i1 * c.k + k))];
                    }
                    // Must mirror the choice precise_dot makes from the type and the strides.
                    const bool fast = c.type == GGML_TYPE_F32 && !c.transposed_b;
                    want.push_back(float(fast ? ref_fast_dot(x.data(), y.data(), c.k) : ref_general_dot(x, y)));
                }
    expect_bits(g.run(out, 1), want, "1 thread");
    // Split eight ways, the 15 outputs of the smallest cases give ranges 0-1, 1-3, 3-5 and onward,
    // so thread boundaries fall inside rows of five.
    expect_bits(g.run(out, 8), want, "8 threads");
}

// Lengths 31, 32 and 33 cover a tail alone, one full block, and a block with one tail element.
// Length 200 is 6 blocks and 8 tail elements, and also broadcasts a over both outer dimensions.
// The last three cases take the general form: a strided b, F16 and BF16.
INSTANTIATE_TEST_SUITE_P(Forms, PreciseMatmul,
                         ::testing::Values(DenseCase{GGML_TYPE_F32, 31, 5, 3, 1, 1, 1, 1, false},
                                           DenseCase{GGML_TYPE_F32, 32, 5, 3, 1, 1, 1, 1, false},
                                           DenseCase{GGML_TYPE_F32, 33, 5, 3, 1, 1, 1, 1, false},
                                           DenseCase{GGML_TYPE_F32, 200, 7, 9, 2, 4, 1, 3, false},
                                           DenseCase{GGML_TYPE_F32, 70, 6, 4, 1, 1, 1, 1, true},
                                           DenseCase{GGML_TYPE_F16, 96, 9, 5, 1, 2, 1, 1, false},
                                           DenseCase{GGML_TYPE_BF16, 40, 4, 6, 1, 1, 1, 1, false}));

// The fast form's float blocks are not the double sum: the reference would catch an
// implementation that accumulated everything in double.
TEST(PreciseMatmulOrder, FastFormRoundsBlocksInSinglePrecision) {
    std::vector<float> x(64, 1.0f), y(64, 1.0f);
    // Elements 0 and 8 land in lane 0 of groups 0 and 1, so the two large values cancel only when
    // the groups are folded.
    x[0] = 1e8f;
    x[8] = -1e8f;
    // Floats near 1e8 are 8 apart, so each of those two lanes loses the 1 of its own pair and the
    // 2 from the second block. The blocked sum is 56, while the double sum keeps all 62 ones.
    EXPECT_NE(ref_fast_dot(x.data(), y.data(), 64), ref_general_dot(x, y));
}

// a has one plane of n rows per expert, b has slots rows per token, and ids names used experts per
// token. used must be a multiple of slots, as the builder asserts.
struct IdCase {
    int64_t k, n, experts, slots, used, tokens;
};

class PreciseMatmulId : public ::testing::TestWithParam<IdCase> {};

TEST_P(PreciseMatmulId, MatchesPerExpertReference) {
    const IdCase c = GetParam();
    CpuGraph g;
    ggml_tensor* a = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, c.k, c.n, c.experts);
    ggml_tensor* b = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, c.k, c.slots, c.tokens);
    ggml_tensor* ids = ggml_new_tensor_2d(g.ctx, GGML_TYPE_I32, c.used, c.tokens);
    ggml_tensor* out = vxg_matmul_id_f32(g.ctx, a, b, ids);
    g.alloc();
    const std::vector<float> av = vxg_test::seeded_values(size_t(ggml_nelements(a)), 3);
    const std::vector<float> bv = vxg_test::seeded_values(size_t(ggml_nelements(b)), 4);
    std::vector<int32_t> iv(size_t(c.used * c.tokens));
    // Spreads the ids over the experts and keeps them in range: with 5 experts they run 3, 0, 2,
    // 4, 1 and repeat.
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = int32_t((i * 7 + 3) % size_t(c.experts));
    ggml_backend_tensor_set(a, av.data(), 0, av.size() * 4);
    ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * 4);
    ggml_backend_tensor_set(ids, iv.data(), 0, iv.size() * 4);

    std::vector<float> want;
    // Token, slot, row of a, from slowest to fastest, matches the output's memory order.
    for (int64_t t = 0; t < c.tokens; ++t)
        for (int64_t j = 0; j < c.used; ++j)
            for (int64_t n = 0; n < c.n; ++n) {
                const int64_t e = iv[size_t(t * c.used + j)];
                // Expert e starts e * n rows into a. Slot j wraps over the rows b has for the
                // token, so with 2 rows slot 3 reads row 1.
                want.push_back(float(ref_fast_dot(&av[size_t((e * c.n + n) * c.k)],
                                                  &bv[size_t((t * c.slots + j % c.slots) * c.k)], c.k)));
            }
    expect_bits(g.run(out, 1), want, "1 thread");
    expect_bits(g.run(out, 8), want, "8 threads");
}

INSTANTIATE_TEST_SUITE_P(Slots, PreciseMatmulId,
                         ::testing::Values(IdCase{40, 6, 5, 1, 3, 4},    // one input row for all experts
                                           IdCase{64, 3, 4, 2, 2, 3},    // slot j reads row j
                                           IdCase{33, 5, 8, 2, 4, 2}));  // rows j mod 2

// An id outside the experts does not abort or read out of bounds: its elements are NaN and
// ggml's error log records the compute as failed.
TEST(PreciseMatmulId, OutOfRangeIdIsLoggedNotFatal) {
    vxg::install_ggml_log_filter();
    CpuGraph g;
    ggml_tensor* a = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 8, 2, 3);
    ggml_tensor* b = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 8, 1, 2);
    ggml_tensor* ids = ggml_new_tensor_2d(g.ctx, GGML_TYPE_I32, 1, 2);
    ggml_tensor* out = vxg_matmul_id_f32(g.ctx, a, b, ids);
    g.alloc();
    // 48 floats fill a exactly (8 * 2 * 3), and the first 16 of them fill b.
    const std::vector<float> ones(48, 1.0f);
    ggml_backend_tensor_set(a, ones.data(), 0, 48 * 4);
    ggml_backend_tensor_set(b, ones.data(), 0, 16 * 4);
    // Token 0 picks a valid expert; token 1 picks 3, the first id past the experts 0 to 2.
    const int32_t iv[2] = {1, 3};
    ggml_backend_tensor_set(ids, iv, 0, sizeof iv);
    vxg::ErrorCountCheck check;
    const std::vector<float> r = g.run(out, 4);
    EXPECT_TRUE(check.errors_logged());
    // Eight products of 1 give 8 for both rows of token 0, so the bad id of token 1 spoils only
    // its own two elements.
    EXPECT_EQ(r[0], 8.0f);
    EXPECT_EQ(r[1], 8.0f);
    EXPECT_TRUE(std::isnan(r[2]) && std::isnan(r[3]));
}

// The node keeps its name, sources and consumers; only how it is computed changes.
TEST(PreciseMatmulRequire, ConvertsProductNodesInPlace) {
    for (bool id_form : {false, true}) {
        CpuGraph g;
        ggml_tensor* a = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 48, 4, id_form ? 3 : 1);
        // The dense pass has 5 rows of b. The id pass has one row for each of two tokens, shared
        // by the token's two slots.
        ggml_tensor* b = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, 48, id_form ? 1 : 5, id_form ? 2 : 1);
        ggml_tensor* ids = ggml_new_tensor_2d(g.ctx, GGML_TYPE_I32, 2, 2);
        ggml_tensor* mm = id_form ? ggml_mul_mat_id(g.ctx, a, b, ids) : ggml_mul_mat(g.ctx, a, b);
        ggml_set_name(mm, "product");
        ggml_tensor* consumer = ggml_scale(g.ctx, mm, 2.0f);
        // The product gets its memory here, before the conversion. The custom node built later has
        // none, so the converted result can only come from mm itself.
        g.alloc();
        const std::vector<float> av = vxg_test::seeded_values(size_t(ggml_nelements(a)), 5);
        const std::vector<float> bv = vxg_test::seeded_values(size_t(ggml_nelements(b)), 6);
        // Token 0 uses experts 2 and 0, token 1 uses experts 1 and 2. The dense pass uploads the
        // ids too but never reads them.
        const int32_t iv[4] = {2, 0, 1, 2};
        ggml_backend_tensor_set(a, av.data(), 0, av.size() * 4);
        ggml_backend_tensor_set(b, bv.data(), 0, bv.size() * 4);
        ggml_backend_tensor_set(ids, iv, 0, sizeof iv);
        // Has to run before the conversion, which replaces the op this baseline depends on.
        const std::vector<float> plain = g.run(consumer, 2);

        ASSERT_TRUE(vxg_matmul_require_f32(g.ctx, mm));
        EXPECT_EQ(mm->op, GGML_OP_CUSTOM);
        EXPECT_STREQ(ggml_get_name(mm), "product");
        EXPECT_EQ(consumer->src[0], mm);
        EXPECT_EQ(mm->src[0], a);
        const std::vector<float> precise = g.run(consumer, 2);
        ASSERT_EQ(plain.size(), precise.size());
        for (size_t i = 0; i < plain.size(); ++i) {
            // Each output row holds 4 values, so i = 9 is n = 1, rest = 2. In the id form that is
            // token 1, slot 0: expert iv[2] = 1 and row 1 of b.
            const int64_t n = int64_t(i) % 4, rest = int64_t(i) / 4;
            const int64_t e = id_form ? iv[rest] : 0;
            const int64_t row = id_form ? (rest / 2) : rest;
            const float dot = float(ref_fast_dot(&av[size_t((e * 4 + n) * 48)], &bv[size_t(row * 48)], 48));
            // Doubling a float is exact here, so the scale adds no rounding and strict equality
            // holds.
            EXPECT_EQ(precise[i], dot * 2.0f) << i;  // the fixed order, as expect_bits
            // ggml's own F32 product sums 48 terms in another order: ~48 * 6e-8 of sums of
            // |products| near 12, doubled by the scale.
            EXPECT_NEAR(precise[i], plain[i], 1e-4) << i;
        }
    }
}

TEST(FusedDesc, RecordLayoutAndMagic) {
    EXPECT_EQ(sizeof(vxg_dsv4_fused_desc), 40u);
    const uint64_t magic = VXG_DSV4_FUSED_MAGIC;
    char text[9] = {};
    // Takes the bytes from the top down, so the text does not depend on the machine's byte order;
    // text[8] stays zero and ends the string.
    for (int i = 0; i < 8; ++i) text[i] = char(magic >> (56 - 8 * i));
    EXPECT_STREQ(text, "VXDSV4FU");
    // Pins the numeric operator codes, so renumbering them fails here.
    EXPECT_EQ(VXG_MATMUL_F32, 15);
    EXPECT_EQ(VXG_MATMUL_ID_QUANT_PAIR, 23);
}

}  // namespace
