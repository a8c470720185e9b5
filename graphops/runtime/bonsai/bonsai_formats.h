#pragma once
// Block codecs of the two Bonsai low-bit formats. Neither is a ggml type: weights in
// these formats are expanded to floats or transcoded to ggml's Q2_0 before a graph sees them.

#include <cstdint>

namespace vxg {

constexpr int kBonsaiTypeQ2 = 142;       // 2-bit codes, 128 values in 34 bytes
constexpr int kBonsaiTypeTernary = 143;  // five trits a byte, 128 values in 28 bytes
constexpr int64_t kBonsaiBlockValues = 128;
constexpr int64_t kBonsaiQ2BlockBytes = 34;
constexpr int64_t kBonsaiTernaryBlockBytes = 28;

}  // namespace vxg

// True for 142 and 143.
bool vxg_bonsai_quant_type(int type);
// Bytes of count values; 0 for a count that is not a positive multiple of 128 or another type.
int64_t vxg_bonsai_row_size(int type, int64_t count);
// 0 on success, -1 for a bad count, type or pointer.
int vxg_bonsai_dequantize(int type, const void* src, int64_t count, float* dst);
// Each Bonsai block becomes two Q2_0 blocks with the same scale. 0 on success, -1 for
// bad arguments or overlapping ranges, -2 when ggml's Q2_0 is not the expected layout.
int vxg_bonsai_transcode_q2_0(int type, const void* src, int64_t count, void* dst);
