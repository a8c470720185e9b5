// Quantized-weight entry points against products with the weight expanded by ggml's own
// to-float, in double. Bonsai weights go through transcoding and a registered rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "runtime/memory/host_buffer_cache.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

// Result buffers start out full of this value, so a float that still equals it after a call was
// not written. The refusal tests rely on the same property when they compare a whole buffer with
// an earlier copy.
constexpr float kGuard = -777.0f;
std::string last_error() { return VXGgml_GetLastError(); }

// The library keys device copies by host pointer, so a weight that goes away drops them.
struct QuantWeight {
    ggml_type type;
    int64_t k, n;
    std::vector<uint8_t> bytes;
    std::vector<float> values;  // as ggml expands them
    // The destructor body runs before the members go away, so bytes.data() is still the address
    // that was passed to the entry points. Declaring it also suppresses the implicit move
    // constructor: moving a QuantWeight copies the bytes to a new address, and the old address is
    // invalidated when its owner dies.
    ~QuantWeight() { vxg::invalidate_cached_buffer(bytes.data()); }
};

// Quantizes n rows of k seeded floats and expands them again. The expected values therefore
// already contain the loss from quantizing the weight, and comparisons need not allow for it. k
// has to be a multiple of the type's block size; with Q8_0, 32 values take 34 bytes, so a row of
// 64 takes 68.
QuantWeight make_weight(ggml_type type, int64_t k, int64_t n, uint32_t seed) {
    QuantWeight w{type, k, n, {}, {}};
    const std::vector<float> x = vxg_test::seeded_values(size_t(k * n), seed);
    w.bytes.resize(ggml_row_size(type, k) * size_t(n));
    ggml_quantize_chunk(type, x.data(), w.bytes.data(), 0, n, k, nullptr);
    w.values.resize(size_t(k * n));
    EXPECT_EQ(VXGgml_DequantizeToF32(type, w.bytes.data(), k * n, w.values.data()), 0);
    return w;
}

// m rows of k activations with `pad` guard floats after every result row.
struct Product {
    int m;
    std::vector<float> x, result;
    int64_t n, pad;
    VXGgmlTensorView2DDesc rd, xd;

    // rd and xd keep raw pointers into result and x, so a copied Product would still describe the
    // buffers of the one it came from, and replacing either vector's storage means resetting the
    // matching data pointer. Row strides count floats: 5 columns with a pad of 1 give a stride of
    // 6.
    Product(int rows, int64_t k, int64_t cols, int64_t row_pad, uint32_t seed)
        : m(rows), x(vxg_test::seeded_values(size_t(rows * k), seed)), result(size_t(rows * (cols + row_pad)), kGuard),
          n(cols), pad(row_pad) {
        rd = {result.data(), rows, int32_t(cols), int32_t(cols + row_pad), 1, int64_t(result.size() * 4)};
        xd = {x.data(), rows, int32_t(k), int32_t(k), 1, int64_t(x.size() * 4)};
    }
    // j may run past n into the padding. With n = 256 and pad = 3, out(1, 0) reads element 259 and
    // out(0, 256) reads the first guard of row 0.
    float out(int i, int64_t j) const { return result[size_t(i * (n + pad) + j)]; }
};

// Activation quantization inside ggml's CPU dot products bounds the agreement.
void expect_product(const Product& p, const std::vector<float>& w, int64_t k, const std::vector<float>& x,
                    const char* what) {
    // Weight row j yields result column j, so element (i, j) is the dot product of activation row
    // i and weight row j, both k long.
    for (int i = 0; i < p.m; ++i) {
        for (int64_t j = 0; j < p.n; ++j) {
            double dot = 0, mag = 0;
            for (int64_t t = 0; t < k; ++t) {
                dot += double(x[size_t(i * k + t)]) * w[size_t(j * k + t)];
                // The tolerance follows the sum of magnitudes because dot itself can cancel. Terms
                // 0.5 and -0.5 give dot 0 and mag 1, which allows about 0.01; a bound relative to
                // dot would allow nothing but the constant.
                mag += std::fabs(double(x[size_t(i * k + t)]) * w[size_t(j * k + t)]);
            }
            // The reference takes the expanded weights; ggml converts each activation row to
            // the dot type (Q8_0 or Q8_K blocks: at most 1/254 of a block's largest value per
            // term, ~1/127 of the sum of |products| when every term errs one way; F16: 2^-11).
            ASSERT_NEAR(p.out(i, j), dot, 1e-2 * mag + 1e-5) << what << " " << i << "," << j;
        }
        for (int64_t j = p.n; j < p.n + p.pad; ++j) ASSERT_EQ(p.result[size_t(i * (p.n + p.pad) + j)], kGuard);
    }
}

// Returns 1 on success and 0 on refusal, whereas the dequantize and transcode calls in these tests
// report success as 0. w must stay alive and in place between calls that are meant to share a
// cached copy.
int addmm_quant(Product& p, const QuantWeight& w) {
    return VXGgml_AddmmQuantF32(&p.rd, &p.xd, w.bytes.data(), w.type, w.k, w.n, int64_t(w.bytes.size()));
}

class QuantEntries : public vxg_test::BackendTest {};

struct TypeCase {
    ggml_type type;
    int64_t n;  // rows: small weights are uploaded per call, from 4096 bytes they are cached
};

class AddmmQuantTypes : public QuantEntries, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(AddmmQuantTypes, MatchesExpandedWeight) {
    const TypeCase c = GetParam();
    const QuantWeight w = make_weight(c.type, 256, c.n, 5);
    for (int call = 0; call < 2; ++call) {  // the second call finds the cached copy
        // A fresh Product per call refills the guards, so the second call cannot pass on numbers
        // left behind by the first.
        Product p(3, 256, c.n, 2, 6);
        ASSERT_EQ(addmm_quant(p, w), 1) << last_error();
        expect_product(p, w.values, 256, p.x, ggml_type_name(c.type));
    }
}

// A row of 256 takes 272 bytes in Q8_0, so 3 rows make 816 bytes and 20 rows make 5440, one on
// each side of the 4096-byte limit. The 30 Q4_K rows (144 bytes each, 4320) and the 12 F16 rows
// (512 each, 6144) lie above it.
INSTANTIATE_TEST_SUITE_P(Types, AddmmQuantTypes,
                         ::testing::Values(TypeCase{GGML_TYPE_Q8_0, 3}, TypeCase{GGML_TYPE_Q8_0, 20},
                                           TypeCase{GGML_TYPE_Q4_K, 30}, TypeCase{GGML_TYPE_Q2_0, 5},
                                           TypeCase{GGML_TYPE_F16, 12}));

// The table entries start from a call that fits and change one argument, so the message tells
// which check refused it. The result must come out of all the refusals unchanged.
TEST_F(QuantEntries, AddmmQuantRefusals) {
    const QuantWeight w = make_weight(GGML_TYPE_Q8_0, 64, 4, 1);
    Product p(2, 64, 4, 0, 2);
    const std::vector<float> before = p.result;
    struct Case {
        int type;
        int64_t ne0, ne1, bytes;
        const void* data;
        const char* message;
    };
    // Four Q8_0 rows of 64 values take 4 * 68 = 272 bytes, so the last case, at 271, is one byte
    // short.
    const int64_t b = int64_t(w.bytes.size());
    const Case cases[] = {
        {GGML_TYPE_Q8_0, 32, 4, b, w.bytes.data(), "Size mismatch: quantized weight dims don't match in addmm_quant."},
        {GGML_TYPE_Q8_0, 64, 4, b, nullptr, "Invalid quantized weight descriptor."},
        {GGML_TYPE_Q8_0, 64, 4, 0, w.bytes.data(), "Invalid quantized weight descriptor."},
        {142, 64, 4, b, w.bytes.data(), "Unsupported quantized weight type for addmm_quant."},
        {4, 64, 4, b, w.bytes.data(), "Unsupported quantized weight type for addmm_quant."},
        {GGML_TYPE_I32, 64, 4, b, w.bytes.data(), "Unsupported quantized weight type for addmm_quant."},
        {900, 64, 4, b, w.bytes.data(), "Unsupported quantized weight type for addmm_quant."},
        {GGML_TYPE_Q8_0, 64, 4, b - 1, w.bytes.data(), "Quantized weight byte size is too small for addmm_quant."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VXGgml_AddmmQuantF32(&p.rd, &p.xd, c.data, c.type, c.ne0, c.ne1, c.bytes), 0);
        EXPECT_EQ(last_error(), c.message);
    }
    // Shares the activation memory of p and alters nothing but the row count, which makes 1
    // activation row face 2 result rows.
    VXGgmlTensorView2DDesc one_row = p.xd;
    one_row.rows = 1;
    EXPECT_EQ(VXGgml_AddmmQuantF32(&p.rd, &one_row, w.bytes.data(), w.type, 64, 4, b), 0);
    EXPECT_EQ(last_error(), "Size mismatch: m1.dim0 != result.dim0 in addmm_quant.");
    EXPECT_EQ(p.result, before);
}

// Entry (i, j) of the normalised n-point Hadamard matrix.
double hadamard(int n, int64_t i, int64_t j) {
    // The sign is the parity of the bits that i and j have in common: for i = 3, j = 1 one shared
    // bit gives minus, for i = 3, j = 3 two give plus. n must be a power of two with both indices
    // below it; dividing by sqrt(n) gives the rows unit length.
    return (__builtin_popcountll(uint64_t(i & j)) & 1 ? -1.0 : 1.0) / std::sqrt(double(n));
}

// A Bonsai 2-bit weight transcoded to Q2_0, multiplied with its registered rotation: the
// product sees H·S·x in place of x.
TEST_F(QuantEntries, BonsaiWeightWithRotation) {
    const int64_t k = 256, n = 40, block = 128;
    // Each block of 128 values takes 34 bytes, a 2-byte half-float scale and 32 bytes of 2-bit
    // codes. 40 rows of 256 make 80 blocks, or 2720 bytes.
    std::vector<uint8_t> bonsai(size_t(n * k / 128 * 34));
    const std::vector<float> seed = vxg_test::seeded_values(bonsai.size(), 3, 0.f, 255.f);
    for (size_t i = 0; i < bonsai.size(); ++i) bonsai[i] = uint8_t(seed[i]);
    // The random fill also covers the scale bytes, where it could form an infinity or a NaN, so
    // each block gets a finite scale of 0.05 instead.
    for (size_t b = 0; b < bonsai.size(); b += 34) {
        const ggml_fp16_t d = ggml_fp32_to_fp16(0.05f);
        std::memcpy(&bonsai[b], &d, 2);
    }
    QuantWeight w{GGML_TYPE_Q2_0, k, n, std::vector<uint8_t>(size_t(VXGgml_RowSize(GGML_TYPE_Q2_0, k) * n)), {}};
    ASSERT_EQ(VXGgml_TranscodeBonsaiToQ2_0(142, bonsai.data(), k * n, w.bytes.data()), 0);
    w.values.resize(size_t(k * n));
    // The expected values are expanded from the source bytes, not from the transcoded ones, so a
    // transcoding error shows up in the product as well.
    ASSERT_EQ(VXGgml_DequantizeToF32(142, bonsai.data(), k * n, w.values.data()), 0);

    std::vector<float> signs(static_cast<size_t>(k));
    // The period of 3 does not divide the block of 128, so the two blocks get different patterns:
    // index 0 is negative while index 128 (128 % 3 = 2) is positive. Using the signs of the wrong
    // block would change the result.
    for (int64_t i = 0; i < k; ++i) signs[size_t(i)] = (i % 3 == 0) ? -1.f : 1.f;
    ASSERT_EQ(VXGgml_BonsaiRegisterWeight(w.bytes.data(), int(k), signs.data(), int(block), 0, 0, 0, 1), 1);
    Product p(2, k, n, 0, 4);
    // The return code is kept until after the unregister call, because a failing ASSERT leaves the
    // test at once and the registration would outlive the bytes it is keyed on.
    const int rc = addmm_quant(p, w);
    VXGgml_BonsaiUnregisterWeight(w.bytes.data());
    ASSERT_EQ(rc, 1) << last_error();
    std::vector<float> rotated(p.x.size());
    for (int i = 0; i < p.m; ++i)
        for (int64_t c = 0; c < k; ++c) {
            // First column of the block that holds c: column 200 gives base 128 and Hadamard row
            // 72. Blocks are rotated independently of each other.
            const int64_t base = c / block * block;
            double v = 0;
            for (int64_t t = 0; t < block; ++t) v += hadamard(int(block), c - base, t) * signs[size_t(base + t)] * p.x[size_t(i * k + base + t)];
            rotated[size_t(i * k + c)] = float(v);
        }
    expect_product(p, w.values, k, rotated, "bonsai");
}

// The Q4_K tables take 6 * 144 = 864 and 40 * 144 = 5760 bytes. The indices cover the last row,
// the first row and a repeated one. The Product serves just for its result half, so its
// activations are one unused float per row.
TEST_F(QuantEntries, GetRowsQuantGivesExpandedRows) {
    for (int64_t n : {int64_t(6), int64_t(40)}) {
        const QuantWeight w = make_weight(GGML_TYPE_Q4_K, 256, n, 8);
        std::vector<int32_t> idx = {int32_t(n - 1), 0, 2, 2};
        VXGgmlContiguousTensorDesc id{idx.data(), int64_t(idx.size()), 3, 0};
        Product p(4, 1, 256, 3, 0);
        ASSERT_EQ(VXGgml_GetRowsQuantF32(&p.rd, w.bytes.data(), w.type, 256, n, int64_t(w.bytes.size()), &id), 1)
            << last_error();
        // Rows are looked up without arithmetic between them, so the values have to match exactly,
        // with no tolerance.
        for (int r = 0; r < 4; ++r)
            for (int64_t j = 0; j < 256; ++j) ASSERT_EQ(p.out(r, j), w.values[size_t(idx[size_t(r)] * 256 + j)]);
        for (int r = 0; r < 4; ++r) EXPECT_EQ(p.out(r, 256), kGuard);

        const std::vector<float> before = p.result;
        // id points at this vector's storage, so the edit reaches the next call without rebuilding
        // the descriptor.
        idx[1] = int32_t(n);
        EXPECT_EQ(VXGgml_GetRowsQuantF32(&p.rd, w.bytes.data(), w.type, 256, n, int64_t(w.bytes.size()), &id), 0);
        EXPECT_EQ(last_error(), "Index out of range in get_rows_quant: indices must lie in [0, ne1).");
        idx[1] = -1;
        EXPECT_EQ(VXGgml_GetRowsQuantF32(&p.rd, w.bytes.data(), w.type, 256, n, int64_t(w.bytes.size()), &id), 0);
        // idx[1] is still -1 here, so the call breaks two rules at once; the message expected
        // below requires the shape check to come before the range check.
        id.count = 3;
        EXPECT_EQ(VXGgml_GetRowsQuantF32(&p.rd, w.bytes.data(), w.type, 256, n, int64_t(w.bytes.size()), &id), 0);
        EXPECT_EQ(last_error(), "Shape mismatch in get_rows_quant: result must be [num_indices, ne0].");
        EXPECT_EQ(p.result, before);
    }
}

// A table whose row count times its row width reaches INT64_MAX by integer division only
// (ggml's tensor maker asserts on it), with memory counted to hold it, is refused.
TEST_F(QuantEntries, GetRowsQuantRefusesRowsAtTheInt64Edge) {
    const QuantWeight w = make_weight(GGML_TYPE_Q2_K, 256, 4, 8);
    std::vector<int32_t> idx = {0};
    VXGgmlContiguousTensorDesc id{idx.data(), 1, 3, 0};
    Product p(1, 1, 256, 3, 0);
    const std::vector<float> before = p.result;
    const int64_t rows = INT64_MAX / 256;  // INT64_MAX / rows is 256 again
    // The buffer really holds 4 rows and the one index is 0, so nothing but the claimed row count
    // is out of line. The refusal has to come before any work sized from that count.
    EXPECT_EQ(VXGgml_GetRowsQuantF32(&p.rd, w.bytes.data(), w.type, 256, rows, INT64_MAX, &id), 0);
    EXPECT_EQ(last_error(), "Quantized weight byte size is too small for get_rows_quant.");
    EXPECT_EQ(p.result, before);
}

// Row i of the activations is multiplied by weight i alone. The three weights lie end to end in
// one buffer, 5 * 68 = 340 bytes each, which gives byte offsets 0, 340 and 680.
TEST_F(QuantEntries, AddmmQuantBatchRunsOneProductPerRow) {
    const int64_t k = 64;
    const int64_t counts[3] = {5, 5, 5};
    std::vector<uint8_t> all;
    std::vector<QuantWeight> ws;
    int64_t offsets[3];
    for (int i = 0; i < 3; ++i) {
        ws.push_back(make_weight(GGML_TYPE_Q8_0, k, counts[i], uint32_t(20 + i)));
        offsets[i] = int64_t(all.size());
        all.insert(all.end(), ws.back().bytes.begin(), ws.back().bytes.end());
    }
    Product p(3, k, 5, 1, 9);
    ASSERT_EQ(VXGgml_AddmmQuantBatchF32(&p.rd, &p.xd, all.data(), GGML_TYPE_Q8_0, k, 0, 3, offsets, counts), 1)
        << last_error();
    for (int i = 0; i < 3; ++i) {
        Product row(1, k, 5, 1, 0);
        // assign may move the vector's storage, so the descriptor's pointer is set again right
        // after it.
        row.x.assign(p.x.begin() + i * k, p.x.begin() + (i + 1) * k);
        row.xd.data = row.x.data();
        ASSERT_EQ(addmm_quant(row, ws[size_t(i)]), 1);
        // Six columns are compared, the 5 results and the guard behind them, and exactly, since
        // both sides run the same product.
        for (int64_t j = 0; j < 6; ++j) EXPECT_EQ(p.out(i, j), row.out(0, j)) << i << "," << j;
    }
    // This buffer has no QuantWeight to clean up after it, so the copies keyed by each weight's
    // address are dropped by hand before it is freed.
    for (int i = 0; i < 3; ++i) vxg::invalidate_cached_buffer(all.data() + offsets[i]);
    struct Case {
        int32_t count;
        const int64_t* offsets;
        const int64_t* counts;
    };
    // An offset of -34 would begin one Q8_0 block before weight 0. In the list below, a count of 4
    // exceeds both the 3 result rows and the 3-element arrays, so it has to be refused before a
    // fourth entry is read.
    const int64_t negative[3] = {0, -34, 0};
    for (const Case& c : {Case{0, offsets, counts}, Case{4, offsets, counts}, Case{2, nullptr, counts},
                          Case{2, offsets, nullptr}, Case{3, negative, counts}}) {
        EXPECT_EQ(VXGgml_AddmmQuantBatchF32(&p.rd, &p.xd, all.data(), GGML_TYPE_Q8_0, k, 0, c.count, c.offsets, c.counts), 0);
        EXPECT_EQ(last_error(), "Invalid arguments for addmm_quant_batch.");
    }
}

}  // namespace
