/*
 * Decodes 128-value blocks of the two Bonsai formats, either to floats or into ggml Q2_0 blocks.
 * Both formats come down to small codes and one half-precision scale per block, a value being
 * (code - 1) * scale. The two conversions check their arguments before writing, then step through
 * source and destination block by block. Ternary blocks are unpacked into a code array first,
 * while 2-bit blocks can be transcoded by copying bytes.
 */
#include "runtime/bonsai/bonsai_formats.h"

#include <cstring>

#include "ggml.h"

namespace {

using vxg::kBonsaiBlockValues;

constexpr int64_t kMaxCount = int64_t(1) << 62;
constexpr int64_t kQ2_0BlockValues = 64;
constexpr int64_t kQ2_0BlockBytes = 18;

// Any type other than Q2 gets the ternary size, so callers check the type first.
int64_t block_bytes(int type) {
    return type == vxg::kBonsaiTypeQ2 ? vxg::kBonsaiQ2BlockBytes : vxg::kBonsaiTernaryBlockBytes;
}

// Zero passes here, although vxg_bonsai_row_size gives 0 bytes for it.
bool count_ok(int64_t count) { return count >= 0 && count % kBonsaiBlockValues == 0 && count < kMaxCount; }

float half_at(const uint8_t* p) {
    ggml_fp16_t h;
    std::memcpy(&h, p, sizeof h);
    return ggml_fp16_to_fp32(h);
}

// Trit k of a TQ1_0-style byte: the byte is a base-3 fraction, first trit most significant.
uint8_t trit(uint8_t byte, int k) {
    static const uint8_t pow3[5] = {1, 3, 9, 27, 81};
    // The product wraps at 256, which drops the first k trits; times 3, the next one lands above
    // bit 8. Byte 128 gives 384 >> 8 = 1 and wraps back to 128, so all its trits are 1.
    const uint8_t q = static_cast<uint8_t>(byte * pow3[k]);
    return static_cast<uint8_t>((static_cast<uint16_t>(q) * 3) >> 8);
}

// The 128 codes (0..2) of one ternary block, in value order.
void ternary_codes(const uint8_t* block, uint8_t codes[128]) {
    // Trits of one byte lie 16 values apart: byte 0 holds values 0, 16, 32, 48 and 64. The three
    // groups cover 80 + 40 + 8 = 128 values.
    for (int m = 0; m < 16; ++m)
        for (int k = 0; k < 5; ++k) codes[16 * k + m] = trit(block[m], k);
    for (int m = 0; m < 8; ++m)
        for (int k = 0; k < 5; ++k) codes[80 + 8 * k + m] = trit(block[16 + m], k);
    for (int m = 0; m < 2; ++m)
        for (int k = 0; k < 4; ++k) codes[120 + 2 * k + m] = trit(block[24 + m], k);
}

}  // namespace

bool vxg_bonsai_quant_type(int type) { return type == vxg::kBonsaiTypeQ2 || type == vxg::kBonsaiTypeTernary; }

int64_t vxg_bonsai_row_size(int type, int64_t count) {
    if (!vxg_bonsai_quant_type(type) || count <= 0 || count % kBonsaiBlockValues != 0) return 0;
    return count / kBonsaiBlockValues * block_bytes(type);
}

int vxg_bonsai_dequantize(int type, const void* src, int64_t count, float* dst) {
    if (!count_ok(count) || !vxg_bonsai_quant_type(type) || !src || !dst) return -1;
    const auto* in = static_cast<const uint8_t*>(src);
    uint8_t codes[128];
    for (int64_t b = 0; b < count / kBonsaiBlockValues; ++b) {
        float d;
        if (type == vxg::kBonsaiTypeQ2) {
            d = half_at(in);
            for (int i = 0; i < 128; ++i) codes[i] = (in[2 + i / 4] >> (2 * (i % 4))) & 3;
        } else {
            d = half_at(in + 26);
            ternary_codes(in, codes);
        }
        // Codes 0, 1, 2 and 3 become -d, 0, d and 2d; ternary blocks never yield 3.
        for (int i = 0; i < 128; ++i) dst[i] = static_cast<float>(int(codes[i]) - 1) * d;
        in += block_bytes(type);
        dst += kBonsaiBlockValues;
    }
    return 0;
}

int vxg_bonsai_transcode_q2_0(int type, const void* src, int64_t count, void* dst) {
    if (!count_ok(count) || !vxg_bonsai_quant_type(type) || !src || !dst) return -1;
    if (ggml_blck_size(GGML_TYPE_Q2_0) != kQ2_0BlockValues || ggml_type_size(GGML_TYPE_Q2_0) != size_t(kQ2_0BlockBytes))
        return -2;
    const int64_t blocks = count / kBonsaiBlockValues;
    if (count > 0) {
        const auto s = reinterpret_cast<uintptr_t>(src);
        const auto d = reinterpret_cast<uintptr_t>(dst);
        const auto s_end = s + uintptr_t(blocks * block_bytes(type));
        const auto d_end = d + uintptr_t(count / kQ2_0BlockValues * kQ2_0BlockBytes);
        // The ranges are half-open, so adjacent buffers pass. Output takes 36 bytes per block
        // against 34 or 28 read, so writing in place would overwrite source not yet read.
        if (s < d_end && d < s_end) return -1;
    }
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    uint8_t codes[128];
    for (int64_t b = 0; b < blocks; ++b) {
        if (type == vxg::kBonsaiTypeQ2) {
            std::memcpy(out, in, 2);
            std::memcpy(out + 2, in + 2, 16);
            std::memcpy(out + 18, in, 2);
            std::memcpy(out + 20, in + 18, 16);
        } else {
            ternary_codes(in, codes);
            for (int half = 0; half < 2; ++half) {
                uint8_t* q = out + half * kQ2_0BlockBytes;
                std::memcpy(q, in + 26, 2);
                const uint8_t* c = codes + 64 * half;
                // Four codes go into a byte, lowest bits first: 2, 0, 1, 2 gives 2 + 0 + 16 + 128
                // = 146.
                for (int j = 0; j < 16; ++j)
                    q[2 + j] = uint8_t(c[4 * j] | c[4 * j + 1] << 2 | c[4 * j + 2] << 4 | c[4 * j + 3] << 6);
            }
        }
        in += block_bytes(type);
        out += 2 * kQ2_0BlockBytes;
    }
    return 0;
}
