/*
 * Checks the record arithmetic, validation, layout predicates, row helpers and int32 reads
 * declared in tensor_desc.h. Small builders turn literal shapes and strides into records. The
 * table-driven tests evaluate their cases while the table is built and compare them in a loop
 * afterwards, so one mismatch does not hide the others. A failed validation leaves its sentence in
 * the global g_last_error, which the tests read back. Only the int32 test has elements read, from
 * arrays of its own.
 */
#include "runtime/memory/tensor_desc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "runtime/core/runtime_state.h"

namespace vxg {
namespace {

// Serves as a non-null address. Several records claim far more than its 256 bytes, which works
// because the tests using it do arithmetic on the record and read no elements through it.
float g_buf[64];

// Strides count floats while raw counts bytes: 3 rows of 4 with strides 4 and 1 end at element 2 x
// 4 + 3 = 11, so they need 12 x 4 = 48 bytes.
TensorView2DDesc d2(int rows, int cols, int rs, int cs, int64_t raw) { return {g_buf, rows, cols, rs, cs, raw}; }
TensorView3DDesc d3(int a, int b, int c, int s0, int s1, int s2, int64_t raw) {
    return {g_buf, a, b, c, s0, s1, s2, raw};
}
// Here n0 is the innermost extent and b1 to b3 are byte strides, the reverse order and another
// unit than in d3. Dimension 0 takes no stride because its elements are one float apart.
TensorView4DDesc d4(int n0, int n1, int n2, int n3, int64_t b1, int64_t b2, int64_t b3, int64_t raw) {
    return {g_buf, n0, n1, n2, n3, b1, b2, b3, raw};
}

// The message a validation stores, or "" when it passes.
template <class D>
std::string validation_message(const D& d) {
    // Cleared first so that a message left by an earlier case cannot be taken for this one's.
    g_last_error.clear();
    return validate_desc(d, "m1") ? "" : g_last_error;
}

// The offsets assume 8-byte pointers: in the 2-D record a pointer and four 4-byte ints put
// raw_bytes at 24. A size check alone would not notice two fields trading places.
TEST(TensorDescLayout, RecordsHaveTheFixedOffsets) {
    EXPECT_EQ(offsetof(TensorView2DDesc, raw_bytes), 24u);
    EXPECT_EQ(offsetof(TensorView3DDesc, stride2), 28u);
    EXPECT_EQ(offsetof(TensorView3DDesc, raw_bytes), 32u);
    EXPECT_EQ(offsetof(TensorView4DDesc, nb1), 24u);
    EXPECT_EQ(offsetof(TensorView4DDesc, raw_bytes), 48u);
    EXPECT_EQ(offsetof(ContiguousTensorDesc, element_type), 16u);
}

TEST(TensorDescValidation, FirstFailingCheckReports) {
    struct Case {
        const char* what;
        std::string message;
        std::string expected;
    };
    TensorView2DDesc null2 = d2(3, 4, 4, 1, 48);
    null2.data = nullptr;
    ContiguousTensorDesc c_ok{g_buf, 10, 0, 0}, c_type{g_buf, 10, 1, 0}, c_zero{g_buf, 0, 0, 0},
        c_huge{g_buf, INT64_MAX / 2, 0, 0};
    // Exact and short cases differ by a single float: the 4-D span is 1 x 4 + 2 x 8 + 1 x 24 + 4 =
    // 48 bytes, so 44 fails. A raw size of 50 would cover its 48-byte span, so it is refused for
    // not being a multiple of 4. Stride 0 is valid here: two broadcast rows share 16 bytes.
    const Case cases[] = {
        {"2-D exact span", validation_message(d2(3, 4, 4, 1, 48)), ""},
        {"2-D span short", validation_message(d2(3, 4, 4, 1, 44)), "Raw byte span is too small for m1."},
        {"2-D raw not multiple of 4", validation_message(d2(3, 4, 4, 1, 50)), "Invalid raw byte size passed for m1."},
        {"2-D null", validation_message(null2), "Null pointer passed for m1."},
        {"2-D zero rows", validation_message(d2(0, 4, 4, 1, 48)), "Invalid tensor shape passed for m1."},
        {"2-D negative stride", validation_message(d2(3, 4, -4, 1, 48)),
         "Negative tensor strides are not supported for m1."},
        {"2-D broadcast rows", validation_message(d2(2, 4, 0, 1, 16)), ""},
        {"3-D short", validation_message(d3(2, 3, 4, 12, 4, 1, 92)), "Raw byte span is too small for m1."},
        {"3-D exact", validation_message(d3(2, 3, 4, 12, 4, 1, 96)), ""},
        {"3-D zero extent", validation_message(d3(2, 0, 4, 12, 4, 1, 96)), "Invalid tensor shape passed for m1."},
        {"4-D nb1 6", validation_message(d4(2, 2, 1, 1, 6, 16, 16, 64)),
         "Tensor byte strides must be multiples of sizeof(float) for m1."},
        {"4-D nb1 0", validation_message(d4(2, 2, 1, 1, 0, 16, 16, 64)), "Invalid tensor strides passed for m1."},
        {"4-D exact", validation_message(d4(2, 3, 2, 1, 8, 24, 48, 48)), ""},
        {"4-D short", validation_message(d4(2, 3, 2, 1, 8, 24, 48, 44)), "Raw byte span is too small for m1."},
        {"contiguous ok", validation_message(c_ok), ""},
        {"contiguous type 1", validation_message(c_type),
         "Unsupported contiguous tensor element type passed for m1."},
        {"contiguous empty", validation_message(c_zero), "Invalid element count passed for m1."},
        {"contiguous byte size overflows", validation_message(c_huge), "Invalid element count passed for m1."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.message, c.expected) << c.what;
}

// Spans whose arithmetic overflows 64 bits must never pass, whatever raw_bytes claims.
TEST(TensorDescValidation, OverflowingSpansNeverPass) {
    // A multiple of 4 below INT64_MAX gets past the raw size rule, which leaves the saturated span
    // as the reason to refuse.
    const int64_t most = INT64_MAX - 3;  // largest multiple of 4
    EXPECT_EQ(required_raw_bytes(d2(INT_MAX, 2, INT_MAX, INT_MAX, most)), INT64_MAX);
    EXPECT_FALSE(validate_desc(d2(INT_MAX, INT_MAX, INT_MAX, INT_MAX, most), "m1"));
    EXPECT_FALSE(validate_desc(d3(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, most), "m1"));
    EXPECT_FALSE(validate_desc(d4(INT_MAX, INT_MAX, 2, 2, INT64_MAX / 4 * 4, 4, 4, most), "m1"));
    // The largest span that does not overflow passes when raw_bytes covers it.
    const TensorView2DDesc big = d2(INT_MAX, 1, 1 << 29, 0, 0);
    TensorView2DDesc fits = big;
    // The span is (2^31 - 2) x 2^29 + 1 floats, just under 2^62 bytes, so it is computed exactly.
    fits.raw_bytes = required_raw_bytes(big);
    EXPECT_LT(fits.raw_bytes, INT64_MAX);
    EXPECT_TRUE(validate_desc(fits, "m1"));
    // Zero strides keep the span at one float, yet the logical size counts about 2^93 elements and
    // saturates. A tiny span therefore says nothing about the size of a packed copy.
    EXPECT_EQ(logical_bytes(d3(INT_MAX, INT_MAX, INT_MAX, 0, 0, 0, 4)), INT64_MAX);
}

TEST(TensorDescPredicates, StandardAndTransposedViews) {
    struct Case {
        const char* what;
        bool got, expected;
    };
    // An outer stride must clear everything inside it: stride0 = 8 fails for 3 x 4 inner elements,
    // which need 12, and nb1 = 8 fails for rows of 16 bytes. The stride of a single-extent
    // dimension is never stepped, so 0 is accepted there, but a negative one is still refused.
    const Case cases[] = {
        {"2-D dense", can_map_standard_view(d2(3, 4, 4, 1, 48)), true},
        {"2-D one row, stride 0", can_map_standard_view(d2(1, 4, 0, 1, 16)), true},
        {"2-D two rows, stride 0", can_map_standard_view(d2(2, 4, 0, 1, 16)), false},
        {"2-D column stride 2", can_map_standard_view(d2(2, 4, 8, 2, 64)), false},
        {"3-D dim1 1 ignores stride1", can_map_standard_view(d3(2, 1, 4, 4, 0, 1, 32)), true},
        {"3-D dim1 1 negative stride1", can_map_standard_view(d3(2, 1, 4, 4, -1, 1, 32)), false},
        {"3-D overlapping outer", can_map_standard_view(d3(2, 3, 4, 8, 4, 1, 80)), false},
        {"4-D dense", can_map_standard_view(d4(2, 3, 2, 1, 8, 24, 48, 48)), true},
        {"4-D rows overlap", can_map_standard_view(d4(4, 3, 1, 1, 8, 48, 48, 48)), false},
        {"m2 2-D column major", can_map_m2_direct(d2(3, 4, 1, 3, 48)), true},
        {"m2 2-D row major", can_map_m2_direct(d2(3, 4, 4, 1, 48)), false},
        {"m2 2-D one column", can_map_m2_direct(d2(3, 1, 1, 3, 12)), true},
        {"m2 3-D", can_map_m2_direct(d3(2, 3, 4, 12, 1, 3, 96)), true},
        {"m2 3-D outer overlaps", can_map_m2_direct(d3(2, 3, 4, 6, 1, 3, 96)), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(TensorDescPredicates, StrideOrdersKeepElementsApartInAnyOrder) {
    struct Case {
        const char* what;
        StrideOrder got;
        bool apart;
        int mem[4];
    };
    // Expected orders use ggml numbering, where dim2 is 0 and dim0 is 2. Heads outermost has
    // strides {1, 12, 4} in that numbering, so rising stride gives {0, 2, 1, 3}. The interleaved
    // case has offsets 0, 2, 4 and 3, 5, 7, which never meet, yet it is refused because the second
    // run starts inside the span of the first.
    const Case cases[] = {
        {"3-D standard", stride_order(d3(2, 3, 4, 16, 5, 1, 128)), true, {0, 1, 2, 3}},
        {"3-D heads outermost", stride_order(d3(3, 2, 4, 4, 12, 1, 96)), true, {0, 2, 1, 3}},
        {"3-D tokens innermost", stride_order(d3(5, 2, 4, 1, 20, 5, 160)), true, {2, 0, 1, 3}},
        {"3-D no stride 1", stride_order(d3(2, 3, 4, 2, 8, 24, 384)), true, {3, 2, 1, 0}},
        {"3-D single innermost of another stride", stride_order(d3(2, 3, 1, 1, 2, 5, 24)), true, {2, 1, 0, 3}},
        {"3-D outer overlaps the inner", stride_order(d3(3, 2, 4, 4, 8, 1, 96)), false, {}},
        {"3-D stride 0", stride_order(d3(2, 3, 4, 0, 12, 1, 144)), false, {}},
        {"3-D interleaved", stride_order(d3(1, 2, 3, 0, 3, 2, 32)), false, {}},
        {"3-D negative stride", stride_order(d3(2, 3, 4, -1, 4, 1, 64)), false, {}},
        {"2-D column major", stride_order(d2(3, 4, 1, 3, 48)), true, {1, 0, 2, 3}},
        {"2-D rows overlap", stride_order(d2(3, 4, 2, 1, 48)), false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.apart, c.apart) << c.what;
        // The order is compared only for records whose elements are apart, so refused cases leave
        // it as {}.
        if (c.apart)
            for (int j = 0; j < 4; ++j) EXPECT_EQ(c.got.mem[j], c.mem[j]) << c.what << " position " << j;
    }
}

TEST(TensorDescRows, SlicesStayInsideTheRecord) {
    // Row stride 5 leaves two unused floats after each row of 3, and the last row needs none: (3 x
    // 5 + 2 + 1) x 4 = 72 bytes.
    const TensorView2DDesc d = d2(4, 3, 5, 1, 72);
    const TensorView2DDesc s = slice_rows_2d(d, 1, 2);
    EXPECT_EQ(s.data, g_buf + 5);
    EXPECT_EQ(s.rows, 2);
    EXPECT_EQ(s.raw_bytes, (5 + 2) * 4 + 4);
    EXPECT_TRUE(validate_desc(s, "m1"));
    // Past the last row: no readable record comes out.
    EXPECT_FALSE(validate_desc(slice_rows_2d(d, 3, 2), "m1"));
    // A negative first row would move data to before the record's start.
    EXPECT_FALSE(validate_desc(slice_rows_2d(d, -1, 1), "m1"));
}

TEST(TensorDescRows, CudaCopyLimit) {
    EXPECT_EQ(limit_rows_for_cuda_copy(0, d2(1, 4, 4, 1, 16)), 0);
    EXPECT_EQ(limit_rows_for_cuda_copy(100, d2(1, 4, 4, 1, 16)), 100);
    EXPECT_EQ(limit_rows_for_cuda_copy(100, d2(100, 1 << 28, 1 << 28, 1, 0)), 1);  // 2^30-byte rows
    EXPECT_EQ(limit_rows_for_cuda_copy(100, d2(100, 1 << 29, 1 << 29, 1, 0)), 0);  // 2^31 bytes
    // Rows are 2^22 bytes, so 512 of them would make exactly 2^31; 511 is the most that stays
    // below it.
    EXPECT_EQ(limit_rows_for_cuda_copy(1000, d2(1000, 1 << 20, 1 << 20, 1, 0)), 511);
}

TEST(TensorDescValues, ReadI32TruncatesAndSaturates) {
    // The last three inputs have no int32 value, and casting them directly is undefined in C++, so
    // the reader has to handle them before converting.
    float f[] = {2.9f, -2.9f, 3e9f, -3e9f, NAN};
    std::vector<int32_t> out;
    ASSERT_TRUE(read_i32_values(out, ContiguousTensorDesc{f, 5, kElementF32, 0}, "ids"));
    EXPECT_EQ(out, (std::vector<int32_t>{2, -2, INT32_MAX, INT32_MIN, 0}));
    int32_t i[] = {7, -8};
    // Reusing out shows that a read replaces the earlier contents instead of appending.
    ASSERT_TRUE(read_i32_values(out, ContiguousTensorDesc{i, 2, kElementI32, 0}, "ids"));
    EXPECT_EQ(out, (std::vector<int32_t>{7, -8}));
    // The expected sentence differs from the one validate_desc gives for the same element type, so
    // callers see the reader's own wording.
    EXPECT_FALSE(read_i32_values(out, ContiguousTensorDesc{i, 2, 1, 0}, "ids"));
    EXPECT_EQ(g_last_error, "Unsupported element type for ids.");
}

}  // namespace
}  // namespace vxg
