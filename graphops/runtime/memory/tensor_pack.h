#pragma once
// Dense copies of caller layouts that ggml cannot view directly.

#include <vector>

#include "runtime/memory/tensor_desc.h"

namespace vxg {

// Row-major copy: element (r, c) at r x cols + c.
std::vector<float> pack_standard(const TensorView2DDesc& d);
// (i, j, k) at (i x dim1 + j) x dim2 + k.
std::vector<float> pack_standard(const TensorView3DDesc& d);
// Transposed copy: element (r, c) at c x rows + r.
std::vector<float> pack_m2(const TensorView2DDesc& d);
// Per outer index i, (i, j, k) at i x dim1 x dim2 + k x dim1 + j.
std::vector<float> pack_m2(const TensorView3DDesc& d);

}  // namespace vxg
