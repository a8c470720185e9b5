#include "runtime/memory/tensor_pack.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vxg {

namespace {
// Reads every element (i, j, k) of a validated record (offsets are 64-bit and stay
// inside raw_bytes) and stores it at dest(i, j, k). The element count comes from the
// saturating byte size, so a shape whose product overflows is refused instead of
// wrapping to a short buffer.
template <class Dest>
std::vector<float> pack(const TensorView3DDesc& d, Dest dest) {
    const int64_t bytes = logical_bytes(d);
    if (bytes == std::numeric_limits<int64_t>::max()) throw std::length_error("Packed tensor copy is too large.");
    std::vector<float> out(static_cast<size_t>(bytes / 4));
    for (int64_t i = 0; i < d.dim0; ++i)
        for (int64_t j = 0; j < d.dim1; ++j)
            for (int64_t k = 0; k < d.dim2; ++k)
                out[dest(i, j, k)] = d.data[i * d.stride0 + j * d.stride1 + k * d.stride2];
    return out;
}
}  // namespace

std::vector<float> pack_standard(const TensorView3DDesc& d) {
    const int64_t n1 = d.dim1, n2 = d.dim2;
    return pack(d, [=](int64_t i, int64_t j, int64_t k) { return (i * n1 + j) * n2 + k; });
}

std::vector<float> pack_m2(const TensorView3DDesc& d) {
    const int64_t n1 = d.dim1, n2 = d.dim2;
    return pack(d, [=](int64_t i, int64_t j, int64_t k) { return i * n1 * n2 + k * n1 + j; });
}

std::vector<float> pack_standard(const TensorView2DDesc& d) { return pack_standard(as_3d(d)); }
std::vector<float> pack_m2(const TensorView2DDesc& d) { return pack_m2(as_3d(d)); }

}  // namespace vxg
