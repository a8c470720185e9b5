// The multi-rank matrix product over loopback ranks against a product computed in double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "graphops.h"
#include "testing/test_backend.h"

namespace {

// Returned as a std::string, so == in the checks below compares text.
std::string last() { return VXGgml_GetLastError(); }

// One rank's weight in two forms: bytes goes to the product, dequant feeds the reference. Because
// the reference starts from the decoded values, the error of quantizing the weights is not counted
// against the product.
struct Shard {
    std::vector<uint8_t> bytes;
    std::vector<float> dequant;  // N x K as ggml expands it
};

// Builds n rows of k weights between -0.5 and 0.5. The seed shifts the phase, so each rank gets
// different weights and a mix-up of ranks changes the result.
Shard make_shard(ggml_type type, int64_t k, int64_t n, int seed) {
    std::vector<float> w(static_cast<size_t>(k * n));
    for (size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * float(i) + float(seed)) * 0.5f;
    Shard s;
    // k has to be a whole number of quantization blocks. With k = 64 a Q8_0 row is two blocks of
    // 34 bytes, so five rows take 340 bytes; as F32 they take 1280.
    s.bytes.resize(ggml_row_size(type, k) * n);
    if (type == GGML_TYPE_F32) {
        std::memcpy(s.bytes.data(), w.data(), s.bytes.size());
        s.dequant = w;
    } else {
        ggml_quantize_chunk(type, w.data(), s.bytes.data(), 0, n, k, nullptr);
        s.dequant.resize(w.size());
        // Rows are packed without padding, so all n * k values can be decoded as one run.
        ggml_get_type_traits(type)->to_float(s.bytes.data(), s.dequant.data(), int64_t(w.size()));
    }
    return s;
}

// A rows x cols view with row_stride >= cols, backed by a buffer filled with guard values.
struct View {
    std::vector<float> storage;
    VXGgmlTensorView2DDesc desc{};
    View(int rows, int cols, int row_stride, float fill) : storage(size_t(rows) * row_stride, fill) {
        // desc points into storage. Moving a View keeps the vector's heap block, so the pointer
        // survives growth of a std::vector<View>; a copied View would still point at the source's
        // storage. The byte count includes the padding after the last row.
        desc = {storage.data(), rows, cols, row_stride, 1, int64_t(storage.size() * sizeof(float))};
    }
    // Leaves out the column stride, which the constructor fixes at 1.
    float at(int r, int c) const { return storage[size_t(r) * desc.row_stride + c]; }
};

// Leaves the enclosing function with n at the first failed condition, so n must be nonzero: 0 is
// the result for success.
#define CHILD_CHECK(n, cond) \
    do {                     \
        if (!(cond)) return n; \
    } while (0)

// Runs the product over `ranks` loopback ranks and compares with a double reference.
// all_ones: each shard's byte count is 2^64 - 1 (memory of unknown length behind it).
int check_product(ggml_type type, int ranks, int reduce, int result_stride, bool all_ones = false) {
    // 64 is a multiple of the 32-value blocks of Q8_0 and Q4_0, which make_shard needs.
    constexpr int rows = 3, k = 64, n_out = 5;
    std::vector<Shard> shards;
    std::vector<View> inputs, results;
    std::vector<VXGgmlTensorView2DDesc> in_d, out_d;
    std::vector<void*> w;
    std::vector<int> types;
    std::vector<int64_t> ne0, ne1;
    std::vector<uint64_t> bytes;
    for (int r = 0; r < ranks; ++r) {
        shards.push_back(make_shard(type, k, n_out, r));
        inputs.emplace_back(rows, k, k, 0.0f);
        // Shifted by 7 per rank, so the ranks' inputs differ as well as their weights.
        for (int i = 0; i < rows * k; ++i) inputs.back().storage[i] = std::cos(0.11f * float(i + 7 * r));
        results.emplace_back(rows, n_out, result_stride, -777.0f);
    }
    // Entry r of each array describes rank r. The pointers refer to heap blocks owned by shards,
    // inputs and results, which must outlive the call.
    for (int r = 0; r < ranks; ++r) {
        in_d.push_back(inputs[r].desc);
        out_d.push_back(results[r].desc);
        w.push_back(shards[r].bytes.data());
        types.push_back(type);
        ne0.push_back(k);
        ne1.push_back(n_out);
        bytes.push_back(all_ones ? UINT64_MAX : shards[r].bytes.size());
    }
    // Return codes tell the failures apart: 1 is a refused call, 2 a wrong value, 3 a write
    // outside the result columns.
    if (VXGgml_TensorParallelMatmul(out_d.data(), in_d.data(), w.data(), types.data(), ne0.data(), ne1.data(),
                                    bytes.data(), ranks, reduce) != 1)
        return 1;
    // The bound is tol * (1 + |want|), absolute near zero and relative for large values. For want
    // = 3 it allows 4e-4 with F32 and 0.2 with quantized weights.
    const double tol = type == GGML_TYPE_F32 ? 1e-4 : 5e-2;
    for (int r = 0; r < ranks; ++r) {
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < n_out; ++j) {
                double want = 0;
                for (int src = 0; src < ranks; ++src) {
                    // Without reduction a rank keeps its own product; with it, every rank is held
                    // to the same sum over all ranks.
                    if (reduce == 0 && src != r) continue;
                    for (int c = 0; c < k; ++c)
                        want += double(inputs[src].storage[size_t(i) * k + c]) * shards[src].dequant[size_t(j) * k + c];
                }
                if (std::fabs(results[r].at(i, j) - want) > tol * (1 + std::fabs(want))) return 2;
            }
            // Empty for a stride of 5. For a stride of 8 it checks columns 5, 6 and 7 of each row,
            // the last row included.
            for (int j = n_out; j < result_stride; ++j)
                if (results[r].at(i, j) != -777.0f) return 3;  // guard bytes between rows
        }
    }
    return 0;
}

TEST(TensorParallelMatmul, ProductsOverLoopbackRanks) {
    const int t = vxg_test::backend_type();
    struct Case {
        ggml_type type;
        int ranks;
        int reduce;
        int result_stride;
        bool all_ones_bytes = false;
    };
    // Covers one rank, summed and unsummed results, quantized weights, padded result rows and
    // unknown byte counts.
    const Case cases[] = {
        {GGML_TYPE_F32, 1, 1, 5},  {GGML_TYPE_F32, 2, 1, 5}, {GGML_TYPE_F32, 2, 0, 5},
        {GGML_TYPE_Q8_0, 3, 1, 5}, {GGML_TYPE_F32, 2, 1, 8}, {GGML_TYPE_Q4_0, 2, 1, 7},
        {GGML_TYPE_Q8_0, 2, 1, 5, true},
    };
    for (const Case& c : cases) {
        // Each case sets up its own rank count, which is process-wide state, hence a child process
        // per case.
        EXPECT_EQ(vxg_test::run_in_child([&] {
                      testing::internal::CaptureStderr();
                      // The loopback set-up refuses a count of 1, so the single-rank case runs
                      // without it.
                      const bool ok = c.ranks == 1 || VXGgml_TensorParallelInitLoopback(t, c.ranks) == 1;
                      testing::internal::GetCapturedStderr();
                      if (!ok || VXGgml_IsBackendAvailable(t) != 1) return 10;
                      return check_product(c.type, c.ranks, c.reduce, c.result_stride, c.all_ones_bytes);
                  }),
                  0)
            << ggml_type_name(c.type) << " over " << c.ranks << " ranks, reduce " << c.reduce << ", stride "
            << c.result_stride << (c.all_ones_bytes ? ", all-ones byte counts" : "");
    }
}

TEST(TensorParallelMatmul, Refusals) {
    const int t = vxg_test::backend_type();
    EXPECT_EQ(vxg_test::run_in_child([&] {
                  CHILD_CHECK(1, VXGgml_IsBackendAvailable(t) == 1);
                  View in(2, 4, 4, 1.0f), out(2, 3, 3, 0.0f);
                  // Three rows of four floats, which is the 48 bytes given below.
                  std::vector<float> weight(12, 1.0f);
                  void* w[] = {weight.data(), weight.data()};
                  int types[] = {GGML_TYPE_F32, GGML_TYPE_F32};
                  int64_t ne0[] = {4, 4}, ne1[] = {3, 3};
                  uint64_t bytes[] = {48, 48};
                  VXGgmlTensorView2DDesc ins[] = {in.desc, in.desc}, outs[] = {out.desc, out.desc};
                  // No ranks were set up in this child, so two are more than the device count.
                  CHILD_CHECK(2, VXGgml_TensorParallelMatmul(outs, ins, w, types, ne0, ne1, bytes, 2, 1) == 0);
                  CHILD_CHECK(3, last() == "Tensor-parallel matmul rank count exceeds the initialized device count.");
                  CHILD_CHECK(4, VXGgml_TensorParallelMatmul(nullptr, ins, w, types, ne0, ne1, bytes, 1, 1) == 0);
                  CHILD_CHECK(5, last() == "Invalid arguments to the tensor-parallel matmul.");
                  // Five columns disagree with the four input columns and also need 60 bytes where
                  // 48 are given, so either message is accepted.
                  int64_t wrong_k[] = {5};
                  CHILD_CHECK(6, VXGgml_TensorParallelMatmul(outs, ins, w, types, wrong_k, ne1, bytes, 1, 1) == 0);
                  CHILD_CHECK(7, last() == "Invalid quantized weight descriptor in the multi-rank matmul." ||
                                     last() == "Shape mismatch in the multi-rank matmul.");
                  uint64_t short_bytes[] = {40};
                  CHILD_CHECK(8, VXGgml_TensorParallelMatmul(outs, ins, w, types, ne0, ne1, short_bytes, 1, 1) == 0);
                  CHILD_CHECK(9, last() == "Invalid quantized weight descriptor in the multi-rank matmul.");
                  int bad_type[] = {99};
                  CHILD_CHECK(10, VXGgml_TensorParallelMatmul(outs, ins, w, bad_type, ne0, ne1, bytes, 1, 1) == 0);
                  CHILD_CHECK(11, last() == "Invalid quantized weight descriptor in the multi-rank matmul.");
                  // Four rows of four floats really are 64 bytes, so the weight descriptor is
                  // consistent and only the three result columns disagree with it.
                  int64_t wrong_n[] = {4};
                  uint64_t four_rows[] = {64};
                  std::vector<float> bigger(16, 1.0f);
                  void* w4[] = {bigger.data()};
                  CHILD_CHECK(12, VXGgml_TensorParallelMatmul(outs, ins, w4, types, ne0, wrong_n, four_rows, 1, 1) == 0);
                  CHILD_CHECK(13, last() == "Shape mismatch in the multi-rank matmul.");
                  // None of the refused calls wrote to the result.
                  CHILD_CHECK(14, out.storage[0] == 0.0f);
                  return 0;
              }),
              0);
}

}  // namespace
