#pragma once
// Caller-memory records: byte arithmetic, validation and the layout predicates that
// decide whether a record can be a ggml view, a transposed view, or needs packing.
//
// All span arithmetic is 64-bit and saturates at INT64_MAX, so a record whose span
// overflows can never satisfy the raw_bytes check and never passes validation.

#include <cstdint>
#include <vector>

#include "graphops/descriptors.h"

namespace vxg {

using TensorView2DDesc = ::VXGgmlTensorView2DDesc;
using TensorView3DDesc = ::VXGgmlTensorView3DDesc;
using TensorView4DDesc = ::VXGgmlTensorView4DDesc;
using ContiguousTensorDesc = ::VXGgmlContiguousTensorDesc;

static_assert(sizeof(TensorView2DDesc) == 32, "2-D record layout");
static_assert(sizeof(TensorView3DDesc) == 40, "3-D record layout");
static_assert(sizeof(TensorView4DDesc) == 56, "4-D record layout");
static_assert(sizeof(ContiguousTensorDesc) == 24, "contiguous record layout");

constexpr int32_t kElementF32 = 0;
constexpr int32_t kElementI32 = 3;

// Built by the quantized entry points from their scalar arguments.
struct QuantizedWeightDesc {
    const void* data = nullptr;
    int32_t type = 0;
    int64_t ne0 = 0;  // elements per row
    int64_t ne1 = 0;  // rows
    int64_t bytes = 0;
};

// A caller's unsigned byte count in the checks' signed range. The count says how much
// memory lies behind data, which may be longer than the tensor: one beyond INT64_MAX says
// no more than INT64_MAX does (no tensor needs that many), so it saturates instead of
// turning negative.
inline int64_t caller_bytes(uint64_t bytes) {
    constexpr uint64_t kMax = uint64_t(INT64_MAX);
    return static_cast<int64_t>(bytes > kMax ? kMax : bytes);
}

// The record of a weight passed as five arguments.
inline QuantizedWeightDesc caller_weight(const void* data, int type, int64_t ne0, int64_t ne1, uint64_t bytes) {
    return {data, type, ne0, ne1, caller_bytes(bytes)};
}

// The 2-D record as a 3-D one with a single outer slice.
TensorView3DDesc as_3d(const TensorView2DDesc& d);

// Bytes from data to the end of the last element.
int64_t required_raw_bytes(const TensorView2DDesc& d);
int64_t required_raw_bytes(const TensorView3DDesc& d);
int64_t required_raw_bytes(const TensorView4DDesc& d);

int64_t logical_bytes(const TensorView2DDesc& d);
int64_t logical_bytes(const TensorView3DDesc& d);
int64_t logical_bytes(const TensorView4DDesc& d);
// count x 4.
int64_t logical_bytes(const ContiguousTensorDesc& d);

int64_t logical_row_bytes(const TensorView2DDesc& d);
int64_t raw_row_bytes(const TensorView2DDesc& d);

// Rows [first_row, first_row + n_rows) of d, raw_bytes recomputed for the new shape.
// A range outside d's rows gives a record with rows = 0, which fails validation.
TensorView2DDesc slice_rows_2d(const TensorView2DDesc& d, int first_row, int n_rows);

// How many rows of d one CUDA backend copy may move; 0 when a single row is too large.
int limit_rows_for_cuda_copy(int rows, const TensorView2DDesc& d);

// The first failing check's sentence (to be followed by the role name and "."), or
// null when the record is valid.
const char* desc_problem(const TensorView2DDesc& d);
const char* desc_problem(const TensorView3DDesc& d);
const char* desc_problem(const TensorView4DDesc& d);
const char* desc_problem(const ContiguousTensorDesc& d);

// desc_problem that stores "<sentence><name>." as the last error on failure.
bool validate_desc(const TensorView2DDesc& d, const char* name);
bool validate_desc(const TensorView3DDesc& d, const char* name);
bool validate_desc(const TensorView4DDesc& d, const char* name);
bool validate_desc(const ContiguousTensorDesc& d, const char* name);

// Reads a validated contiguous record as int32 (floats truncate toward zero and
// saturate at the int32 range; NaN reads as 0).
bool read_i32_values(std::vector<int32_t>& out, const ContiguousTensorDesc& d, const char* name);

// The record can be a ggml view with its innermost dimension contiguous.
bool can_map_standard_view(const TensorView2DDesc& d);
bool can_map_standard_view(const TensorView3DDesc& d);
bool can_map_standard_view(const TensorView4DDesc& d);
// A record's dimensions in ggml order (innermost first, padded to four with single ones)
// and the order its strides lay them out in memory: by rising stride, single ones last,
// except that a single one leads when no dimension has stride 1 (a view's first stride is
// always one element). Standard views keep ggml order.
struct StrideOrder {
    int64_t ne[4] = {1, 1, 1, 1};
    int64_t st[4] = {0, 0, 0, 0};
    int mem[4] = {0, 1, 2, 3};  // the ggml dimension at each memory position
    // Taken in memory order, each dimension starts past the span of those before it: no
    // two elements meet, whatever the order of the caller's strides.
    bool apart = false;
    bool in_ggml_order() const { return mem[0] == 0 && mem[1] == 1 && mem[2] == 2 && mem[3] == 3; }
};
StrideOrder stride_order(const TensorView2DDesc& d);
StrideOrder stride_order(const TensorView3DDesc& d);

// The record can be viewed transposed (columns contiguous), as a product's second operand.
bool can_map_m2_direct(const TensorView2DDesc& d);
bool can_map_m2_direct(const TensorView3DDesc& d);

}  // namespace vxg
