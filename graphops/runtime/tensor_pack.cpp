#include "runtime/tensor_pack.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vxg {

// Offsets are 64-bit: a validated record keeps every element inside raw_bytes. The
// element count comes from the saturating byte size, so a shape whose product overflows
// is refused instead of wrapping to a short buffer.
template <class D>
std::vector<float> dense_storage(const D& d) {
    const int64_t bytes = logical_bytes(d);
    if (bytes == std::numeric_limits<int64_t>::max()) throw std::length_error("Packed tensor copy is too large.");
    return std::vector<float>(static_cast<size_t>(bytes / 4));
}

std::vector<float> pack_standard(const TensorView2DDesc& d) {
    const int64_t rows = d.rows, cols = d.cols;
    auto out = dense_storage(d);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) out[r * cols + c] = d.data[r * d.row_stride + c * d.col_stride];
    return out;
}

std::vector<float> pack_standard(const TensorView3DDesc& d) {
    const int64_t n0 = d.dim0, n1 = d.dim1, n2 = d.dim2;
    auto out = dense_storage(d);
    for (int64_t i = 0; i < n0; ++i)
        for (int64_t j = 0; j < n1; ++j)
            for (int64_t k = 0; k < n2; ++k)
                out[(i * n1 + j) * n2 + k] = d.data[i * d.stride0 + j * d.stride1 + k * d.stride2];
    return out;
}

std::vector<float> pack_m2(const TensorView2DDesc& d) {
    const int64_t rows = d.rows, cols = d.cols;
    auto out = dense_storage(d);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) out[c * rows + r] = d.data[r * d.row_stride + c * d.col_stride];
    return out;
}

std::vector<float> pack_m2(const TensorView3DDesc& d) {
    const int64_t n0 = d.dim0, n1 = d.dim1, n2 = d.dim2;
    auto out = dense_storage(d);
    for (int64_t i = 0; i < n0; ++i)
        for (int64_t j = 0; j < n1; ++j)
            for (int64_t k = 0; k < n2; ++k)
                out[i * n1 * n2 + k * n1 + j] = d.data[i * d.stride0 + j * d.stride1 + k * d.stride2];
    return out;
}

}  // namespace vxg
