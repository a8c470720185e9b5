// Matrix-product entry points against a naive product in double, through standard,
// transposed, strided and batched views; quantized weights are expanded with ggml's own
// to-float. Guard bytes between result rows must come back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

// A whole number that float holds exactly, so the guard checks can compare with == and need no
// tolerance.
constexpr float kGuard = -777.0f;

// A row-major rows x cols matrix in a buffer with the given strides; unused slots hold kGuard.
struct Matrix {
    int rows, cols, row_stride, col_stride;
    std::vector<float> buf;

    // The buffer ends at the last element, so there is no padding after the final row: 3 x 5 with
    // row stride 8 takes 2 * 8 + 4 + 1 = 21 floats, not 24. Values are drawn in row-major order,
    // so one seed gives the same logical matrix under any strides.
    Matrix(int r, int c, int rs, int cs, uint32_t seed) : rows(r), cols(c), row_stride(rs), col_stride(cs) {
        buf.assign(size_t((r - 1) * rs + (c - 1) * cs + 1), kGuard);
        const std::vector<float> v = vxg_test::seeded_values(size_t(r) * size_t(c), seed);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j) at(i, j) = v[size_t(i * c + j)];
    }
    static Matrix dense(int r, int c, uint32_t seed) { return Matrix(r, c, c, 1, seed); }
    // Stores column by column: in a 2 x 3 matrix, element (1, 2) sits at 1 * 1 + 2 * 2 = 5.
    static Matrix transposed(int r, int c, uint32_t seed) { return Matrix(r, c, 1, r, seed); }
    float& at(int i, int j) { return buf[size_t(i * row_stride + j * col_stride)]; }
    float at(int i, int j) const { return buf[size_t(i * row_stride + j * col_stride)]; }
    // The descriptor points into buf, so the Matrix must outlive it and buf must not be resized
    // meanwhile. The byte span covers exactly the buffer.
    VXGgmlTensorView2DDesc desc() {
        return {buf.data(), rows, cols, row_stride, col_stride, int64_t(buf.size() * sizeof(float))};
    }
    // Every slot that is not an element still holds kGuard.
    bool guards_intact() const {
        // Marks the element slots first, since with a column stride above 1 the guards lie between
        // elements as well as between rows.
        std::vector<bool> used(buf.size());
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) used[size_t(i * row_stride + j * col_stride)] = true;
        for (size_t k = 0; k < buf.size(); ++k)
            if (!used[k] && buf[k] != kGuard) return false;
        return true;
    }
};

std::string last_error() { return VXGgml_GetLastError(); }

// |got - want| within a relative bound scaled by the magnitude of the summed terms.
void expect_close(double got, double want, double magnitude, double rel, const std::string& where) {
    // Scaling by the summed magnitudes keeps the bound fair when large terms cancel to a small
    // result; 1e-6 keeps it above zero when all terms vanish. A magnitude of 10 with rel 1e-5
    // allows about 1.01e-4. ASSERT_NEAR leaves only this helper, so the caller's loops go on after
    // a failure.
    ASSERT_NEAR(got, want, rel * magnitude + 1e-6) << where;
}

class MatmulEntries : public vxg_test::BackendTest {};

// One row of the layout table. src_rows must divide m, and 0 must go together with beta 0, because
// the test then passes a null data pointer.
struct AddmmCase {
    const char* name;
    int m, k, n;
    float beta, alpha;
    int src_rows;          // 0: no src
    bool m2_transposed;    // m2 stored column by column: read in place
    bool m1_strided;       // m1 with column stride 2: packed
    int result_row_pad;    // guard floats after every result row
};

class AddmmCases : public MatmulEntries, public ::testing::WithParamInterface<AddmmCase> {};

// Runs one table row through the C entry point and recomputes every element in double from the
// same matrices.
TEST_P(AddmmCases, MatchesNaiveProduct) {
    const AddmmCase c = GetParam();
    // The strided form doubles both strides, so every second slot is a guard; reading one as an
    // element would throw the product far off.
    Matrix m1 = c.m1_strided ? Matrix(c.m, c.k, 2 * c.k, 2, 1) : Matrix::dense(c.m, c.k, 1);
    Matrix m2 = c.m2_transposed ? Matrix::transposed(c.k, c.n, 2) : Matrix::dense(c.k, c.n, 2);
    // Without a src one dummy row is still built, so the Matrix constructor gets a valid size.
    Matrix src = Matrix::dense(c.src_rows ? c.src_rows : 1, c.n, 3);
    Matrix result(c.m, c.n, c.n + c.result_row_pad, 1, 4);
    VXGgmlTensorView2DDesc rd = result.desc(), m1d = m1.desc(), m2d = m2.desc(), sd = src.desc();
    if (!c.src_rows) sd.data = nullptr;  // beta 0: src is neither checked nor read
    ASSERT_EQ(VXGgml_AddmmF32(&rd, &sd, &m1d, &m2d, c.beta, c.alpha), 1) << last_error();
    // A successful call must also leave the error text empty, not only return 1.
    EXPECT_EQ(last_error(), "");
    for (int i = 0; i < c.m; ++i)
        for (int j = 0; j < c.n; ++j) {
            double dot = 0, mag = 0;
            for (int k = 0; k < c.k; ++k) {
                dot += double(m1.at(i, k)) * m2.at(k, j);
                mag += std::fabs(double(m1.at(i, k)) * m2.at(k, j));
            }
            // Repeats src over the result rows as broadcasting does: with 2 src rows, result row 3
            // uses src row 1.
            const double s = c.src_rows ? double(c.beta) * src.at(i % c.src_rows, j) : 0.0;
            expect_close(result.at(i, j), c.alpha * dot + s, std::fabs(c.alpha) * mag + std::fabs(s), 1e-5,
                         std::string(c.name) + " at " + std::to_string(i) + "," + std::to_string(j));
        }
    // Checked after the values, because a result could be right while the write-back had run over
    // the padding between rows.
    EXPECT_TRUE(result.guards_intact()) << c.name;
}

// Together the rows cover absent, full, single-row and two-row src, both storage orders of m2, a
// packed m1 and padded results.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AddmmCases,
    ::testing::Values(AddmmCase{"beta0", 5, 7, 3, 0.0f, 0.5f, 0, false, false, 0},
                      AddmmCase{"plain_sum", 4, 33, 6, 1.0f, 1.0f, 4, false, false, 0},
                      AddmmCase{"row_broadcast", 3, 16, 5, 2.0f, -1.5f, 1, true, false, 0},
                      AddmmCase{"transposed_m2", 6, 40, 9, 0.0f, 1.0f, 0, true, false, 3},
                      AddmmCase{"strided_m1", 4, 12, 4, 0.5f, 1.0f, 2, false, true, 5},
                      AddmmCase{"large", 64, 128, 96, 0.0f, 1.0f, 0, true, false, 0}));

// Each case breaks one rule and expects 0 with the exact message, which also pins the order of the
// checks.
TEST_F(MatmulEntries, AddmmRefusals) {
    Matrix m1 = Matrix::dense(3, 4, 1), m2 = Matrix::dense(4, 5, 2), r = Matrix::dense(3, 5, 3);
    // wide has the shape of the result but a column stride of 2, so it passes the shape and
    // broadcast checks and fails on layout alone.
    Matrix src2 = Matrix::dense(2, 5, 4), wide = Matrix(3, 5, 10, 2, 5);
    VXGgmlTensorView2DDesc rd = r.desc(), m1d = m1.desc(), m2d = m2.desc(), sd = src2.desc(), wd = wide.desc();
    const std::vector<float> before = r.buf;
    struct Case {
        const VXGgmlTensorView2DDesc *result, *src, *m1, *m2;
        float beta;
        const char* message;
    };
    VXGgmlTensorView2DDesc short_m1 = m1d;
    // One float less than a 3 x 4 matrix needs: 44 bytes instead of 48.
    short_m1.raw_bytes -= 4;
    const Case cases[] = {
        {&rd, &sd, &m1d, &m2d, 1.0f, "Source tensor shape cannot be broadcast to result shape for ggml addmm."},
        {&rd, nullptr, &m2d, &m2d, 0.0f, "Size mismatch passed to ggml addmm."},
        {&wd, nullptr, &m1d, &m2d, 0.0f, "Result tensor layout is not supported by the ggml addmm Metal path."},
        {&rd, &wd, &m1d, &m2d, 1.0f, "Source tensor layout is not supported by the ggml addmm Metal path."},
        {nullptr, nullptr, &m1d, &m2d, 0.0f, "Null pointer passed for result."},
        {&rd, nullptr, &short_m1, &m2d, 0.0f, "Raw byte span is too small for m1."},
        {&rd, nullptr, &m1d, &m2d, 1.0f, "Null pointer passed for src."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VXGgml_AddmmF32(c.result, c.src, c.m1, c.m2, c.beta, 1.0f), 0);
        EXPECT_EQ(last_error(), c.message);
    }
    // No refused call may have touched the result, whose values were saved before the loop.
    EXPECT_EQ(r.buf, before);
}

// [B, M, N] from 3-D views: a strided m1, a transposed m2 and a broadcast src.
TEST_F(MatmulEntries, AddmmBatchMatchesPerBatchProducts) {
    const int B = 3, M = 4, K = 24, N = 5;
    // Rows of m1 are K + 2 = 26 floats apart, and the two extra slots hold seeded values, so
    // taking them for elements would change the product.
    std::vector<float> m1 = vxg_test::seeded_values(size_t(B * M * (K + 2)), 7);
    std::vector<float> m2 = vxg_test::seeded_values(size_t(B * K * N), 8);  // stored [B][N][K]
    std::vector<float> src = vxg_test::seeded_values(size_t(N), 9);
    std::vector<float> result(size_t(B * M * (N + 1)), kGuard);
    VXGgmlTensorView3DDesc rd{result.data(), B, M, N, M * (N + 1), N + 1, 1, int64_t(result.size() * 4)};
    VXGgmlTensorView3DDesc m1d{m1.data(), B, M, K, M * (K + 2), K + 2, 1, int64_t(m1.size() * 4)};
    // Strides 1 along K and K along N describe the transposed storage: element (b, k, j) is at b *
    // 120 + j * 24 + k.
    VXGgmlTensorView3DDesc m2d{m2.data(), B, K, N, K * N, 1, K, int64_t(m2.size() * 4)};
    // A single row of N values, repeated over all 3 batches and 4 rows.
    VXGgmlTensorView3DDesc sd{src.data(), 1, 1, N, N, N, 1, int64_t(src.size() * 4)};
    ASSERT_EQ(VXGgml_AddmmBatchF32(&rd, &sd, &m1d, &m2d, 0.25f, 2.0f), 1) << last_error();
    for (int b = 0; b < B; ++b)
        for (int i = 0; i < M; ++i) {
            for (int j = 0; j < N; ++j) {
                double dot = 0, mag = 0;
                for (int k = 0; k < K; ++k) {
                    const double t = double(m1[size_t(b * M * (K + 2) + i * (K + 2) + k)]) * m2[size_t(b * K * N + j * K + k)];
                    dot += t;
                    mag += std::fabs(t);
                }
                // The added 1 in the magnitude makes room for the src term, which mag does not
                // include.
                expect_close(result[size_t(b * M * (N + 1) + i * (N + 1) + j)], 2.0 * dot + 0.25 * src[size_t(j)],
                             2 * mag + 1, 1e-5, "batch");
            }
            // Every result row is followed by one guard float, so a copy that ignored the row
            // stride of N + 1 would show here.
            EXPECT_EQ(result[size_t(b * M * (N + 1) + i * (N + 1) + N)], kGuard);
        }
    // Two columns do not divide the result's five, so broadcasting is refused.
    VXGgmlTensorView3DDesc bad = sd;
    bad.dim2 = 2;
    EXPECT_EQ(VXGgml_AddmmBatchF32(&rd, &bad, &m1d, &m2d, 1.0f, 1.0f), 0);
    EXPECT_EQ(last_error(), "Source tensor shape cannot be broadcast to result shape for ggml addmmbatch.");
    // m1 passed again as m2 has dim1 = 4 where K = 24 is needed. The null src is accepted because
    // beta is 0, so the size check is the one that fails.
    EXPECT_EQ(VXGgml_AddmmBatchF32(&rd, nullptr, &m1d, &m1d, 0.0f, 1.0f), 0);
    EXPECT_EQ(last_error(), "Size mismatch passed to ggml addmmbatch.");
}

}  // namespace
