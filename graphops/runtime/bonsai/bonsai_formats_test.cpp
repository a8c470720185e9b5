// Bonsai codecs and the exported row-size, to-float and transcoding functions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ggml.h"
#include "graphops/bonsai.h"
#include "runtime/bonsai/bonsai_formats.h"

namespace {

uint16_t half_bits(float f) { return ggml_fp32_to_fp16(f); }

// n random blocks of the type with random scales.
std::vector<uint8_t> random_blocks(int type, int n, unsigned seed) {
    // The fixed seed makes a failing case repeatable.
    std::mt19937 rng(seed);
    const int bytes = type == 142 ? 34 : 28;
    std::vector<uint8_t> v(size_t(n) * bytes);
    for (auto& b : v) b = uint8_t(rng());
    for (int i = 0; i < n; ++i) {
        // The scale is drawn as a number and written over the random bytes, since random bits
        // could form an infinity or a NaN. It sits at the start of a 2-bit block and after the 26
        // code bytes of a ternary one.
        const uint16_t d = half_bits(std::uniform_real_distribution<float>(-2.f, 2.f)(rng));
        std::memcpy(&v[size_t(i) * bytes + (type == 142 ? 0 : 26)], &d, 2);
        if (type == 143)  // a byte is a base-3 fraction of at most 243 values
            for (int j = 0; j < 26; ++j) v[size_t(i) * bytes + j] = uint8_t(rng() % 243);
    }
    return v;
}

// Packs trits (value order) into one ternary block, the inverse of the format's layout.
std::vector<uint8_t> pack_ternary(const std::vector<int>& trits, float d) {
    std::vector<uint8_t> block(28, 0);
    // Builds a base-3 number with the first trit most significant; a byte with four trits gets a
    // trailing zero, so its trits keep the leading places. Rounding up matters: for v = 1 it gives
    // 2, whose fifth trit decodes to 1, while rounding down would give 1 and decode to 0. The
    // largest v, 242, gives 255 and still fits.
    auto pack = [&](int byte, std::initializer_list<int> values, int n_trits) {
        int v = 0;
        for (int idx : values) v = v * 3 + trits[size_t(idx)];
        for (int k = int(values.size()); k < n_trits; ++k) v *= 3;
        // byte = ceil(v * 256 / 3^5): the fraction form TQ1_0 uses.
        block[size_t(byte)] = uint8_t((v * 256 + 242) / 243);
    };
    // The index lists repeat the strides of ternary_codes: 16 apart, then 8, then 2. Both must
    // change together.
    for (int m = 0; m < 16; ++m) pack(m, {m, 16 + m, 32 + m, 48 + m, 64 + m}, 5);
    for (int m = 0; m < 8; ++m) pack(16 + m, {80 + m, 88 + m, 96 + m, 104 + m, 112 + m}, 5);
    for (int m = 0; m < 2; ++m) pack(24 + m, {120 + m, 122 + m, 124 + m, 126 + m}, 5);
    const uint16_t h = half_bits(d);
    std::memcpy(&block[26], &h, 2);
    return block;
}

TEST(BonsaiFormats, RowSizes) {
    struct Case { int type; int64_t count; int64_t bytes; };
    // A result of 0 stands for an empty row as well as a refused one. Q8_0 takes 34 bytes per 32
    // values, so 64 values need 68 and 33 are refused.
    const Case cases[] = {
        {142, 256, 68}, {143, 256, 56}, {143, 100, 0}, {142, 0, 0}, {142, -128, 0},
        {GGML_TYPE_F32, 0, 0}, {GGML_TYPE_F32, -1, 0}, {GGML_TYPE_F32, 3, 12},
        {GGML_TYPE_Q8_0, 64, 68}, {GGML_TYPE_Q8_0, 33, 0}, {GGML_TYPE_Q2_0, 128, 36},
        {4, 32, 0} /* removed type, block size 0 */, {43, 64, 0}, {-1, 64, 0}, {200, 128, 0},
        {GGML_TYPE_F32, int64_t(1) << 62, 0} /* bytes do not fit */,
    };
    for (const Case& c : cases) EXPECT_EQ(VXGgml_RowSize(c.type, c.count), c.bytes) << c.type << " " << c.count;
}

TEST(BonsaiFormats, DequantizeResults) {
    std::vector<uint8_t> src(64, 0);
    std::vector<float> dst(256);
    struct Case { int type; const void* src; int64_t count; float* dst; int rc; };
    // No case gets as far as reading the source, so 64 bytes are enough. Type 200 succeeds with
    // count 0 because the count is looked at before the type, and gives -2 with 128. Type 4 gives
    // -1 through its zero block size, and I32 gives -2 because it has no float conversion.
    const Case cases[] = {
        {200, src.data(), 0, dst.data(), 0},  {143, src.data(), 64, dst.data(), -1},
        {200, src.data(), 128, dst.data(), -2}, {-1, src.data(), 128, dst.data(), -2},
        {142, nullptr, 128, dst.data(), -1},  {142, src.data(), 128, nullptr, -1},
        {142, src.data(), -128, dst.data(), -1}, {4, src.data(), 32, dst.data(), -1},
        {GGML_TYPE_Q8_0, src.data(), 33, dst.data(), -1}, {GGML_TYPE_I32, src.data(), 4, dst.data(), -2},
    };
    for (const Case& c : cases) EXPECT_EQ(VXGgml_DequantizeToF32(c.type, c.src, c.count, c.dst), c.rc) << c.type;
    EXPECT_EQ(vxg_bonsai_dequantize(142, src.data(), 0, dst.data()), 0);
    // 2^62 is a multiple of 128, so only the upper bound on the count refuses it.
    EXPECT_EQ(vxg_bonsai_dequantize(142, src.data(), int64_t(1) << 62, dst.data()), -1);
}

TEST(BonsaiFormats, DequantizeKnownBlocks) {
    // All bits set makes each code 3, and (3 - 1) * 0.5 = 1.0.
    std::vector<uint8_t> q2(34, 0xFF);
    const uint16_t d = half_bits(0.5f);
    std::memcpy(q2.data(), &d, 2);
    std::vector<float> out(128);
    ASSERT_EQ(VXGgml_DequantizeToF32(142, q2.data(), 128, out.data()), 0);
    for (float v : out) EXPECT_EQ(v, 1.0f);

    // Byte 0 decodes to five zero trits: values 0, 16, 32, 48 and 64 are -d.
    std::vector<uint8_t> t(28, 0x7A);
    // Replaces the filler in the last two bytes, which hold the scale.
    std::memcpy(&t[26], &d, 2);
    t[0] = 0;
    ASSERT_EQ(VXGgml_DequantizeToF32(143, t.data(), 128, out.data()), 0);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out[size_t(16 * k)], -0.5f);

    // Every value position of the ternary layout round-trips through a packer.
    std::mt19937 rng(7);
    std::vector<int> trits(128);
    for (int& x : trits) x = int(rng() % 3);
    const std::vector<uint8_t> packed = pack_ternary(trits, 0.25f);
    ASSERT_EQ(VXGgml_DequantizeToF32(143, packed.data(), 128, out.data()), 0);
    // Exact comparison works because 0.25 has an exact half-precision form and is only multiplied
    // by -1, 0 or 1.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(out[size_t(i)], float(trits[size_t(i)] - 1) * 0.25f) << i;
}

TEST(BonsaiFormats, GgmlTypesUseGgmlToFloat) {
    // 256 values fill whole blocks for each type below, including the 256-value blocks of Q4_K.
    std::vector<float> x(256);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i)) * 3.f;
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q2_0}) {
        std::vector<uint8_t> q(ggml_row_size(t, 256));
        ggml_quantize_chunk(t, x.data(), q.data(), 0, 1, 256, nullptr);
        std::vector<float> want(256), got(256);
        // F32 has no to_float in ggml, so the expected values are the stored bytes.
        if (t == GGML_TYPE_F32)
            std::memcpy(want.data(), q.data(), q.size());
        else
            ggml_get_type_traits(t)->to_float(q.data(), want.data(), 256);
        ASSERT_EQ(VXGgml_DequantizeToF32(t, q.data(), 256, got.data()), 0) << ggml_type_name(t);
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), 256 * sizeof(float))) << ggml_type_name(t);
    }
}

// Transcoding then ggml's own Q2_0 to-float gives the Bonsai values bit for bit.
TEST(BonsaiFormats, TranscodeMatchesDequantizeBitForBit) {
    for (int type : {142, 143}) {
        // More than one block, so that the source and destination steps are tested too. Each block
        // needs 36 output bytes, two Q2_0 blocks of 18.
        const int blocks = 9;
        const std::vector<uint8_t> src = random_blocks(type, blocks, 11u + unsigned(type));
        std::vector<uint8_t> q2(size_t(blocks) * 36);
        ASSERT_EQ(VXGgml_TranscodeBonsaiToQ2_0(type, src.data(), blocks * 128, q2.data()), 0);
        std::vector<float> want(size_t(blocks) * 128), got(want.size());
        ASSERT_EQ(VXGgml_DequantizeToF32(type, src.data(), blocks * 128, want.data()), 0);
        ggml_get_type_traits(GGML_TYPE_Q2_0)->to_float(q2.data(), got.data(), blocks * 128);
        // Comparing bytes also covers the sign of zero: code 1 with a negative scale gives -0.0,
        // which EXPECT_EQ on floats would treat as equal to 0.0.
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << type;
    }
}

TEST(BonsaiFormats, TranscodeQ2BlockLayout) {
    const std::vector<uint8_t> src = random_blocks(142, 1, 3);
    std::vector<uint8_t> q2(36);
    ASSERT_EQ(VXGgml_TranscodeBonsaiToQ2_0(142, src.data(), 128, q2.data()), 0);
    // The first Q2_0 block is the scale and first 64 codes unchanged; the second repeats the scale
    // and takes the remaining 16 code bytes.
    EXPECT_EQ(0, std::memcmp(q2.data(), src.data(), 18));
    EXPECT_EQ(0, std::memcmp(q2.data() + 18, src.data(), 2));
    EXPECT_EQ(0, std::memcmp(q2.data() + 20, src.data() + 18, 16));
}

TEST(BonsaiFormats, TranscodeRefusals) {
    std::vector<uint8_t> buf(200, 0);
    EXPECT_EQ(VXGgml_TranscodeBonsaiToQ2_0(142, buf.data(), 128, buf.data()), -1);        // in place
    EXPECT_EQ(VXGgml_TranscodeBonsaiToQ2_0(142, buf.data(), 128, buf.data() + 20), -1);   // overlap
    EXPECT_EQ(VXGgml_TranscodeBonsaiToQ2_0(142, buf.data(), 128, buf.data() + 34), 0);    // adjacent
    // 64 values would fill a Q2_0 block but only half a Bonsai block. The destination at 100 is
    // clear of the source, so the count causes the refusal, and in the next check the type does.
    EXPECT_EQ(VXGgml_TranscodeBonsaiToQ2_0(143, buf.data(), 64, buf.data() + 100), -1);
    EXPECT_EQ(VXGgml_TranscodeBonsaiToQ2_0(GGML_TYPE_Q2_0, buf.data(), 128, buf.data() + 100), -1);
    EXPECT_EQ(VXGgml_TranscodeBonsaiToQ2_0(142, nullptr, 128, buf.data()), -1);
    // With no values the overlap test is skipped, so equal pointers are accepted.
    EXPECT_EQ(VXGgml_TranscodeBonsaiToQ2_0(142, buf.data(), 0, buf.data()), 0);
}

}  // namespace
