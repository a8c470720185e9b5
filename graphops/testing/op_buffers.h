/*
 * Holds test tensors in float vectors and describes them with the records the graph entry points
 * take. The constructors fill the whole storage with the sentinel, the setters write elements
 * only, and padding_intact later checks the gaps between rows. The records keep the address of the
 * vector's storage, so mem must not be resized after construction.
 */
#pragma once
// Test support: caller buffers behind 4-D and 2-D records, optionally with padding after
// every row that holds a sentinel, so tests can see that the bytes between rows survive.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "graphops/descriptors.h"

namespace vxg_test {

constexpr float kPadSentinel = 777.0f;

// A 4-D buffer padded after each innermost row. Outer dimensions follow without further gaps.
struct Buf4 {
    int64_t ne[4];
    int64_t pad;
    std::vector<float> mem;
    VXGgmlTensorView4DDesc d{};

    // The strides are in bytes: ne0 = 5 with 3 floats of padding gives rows of 8 floats, so nb1 =
    // 32. Elements start as the sentinel too, so an output that was not written reads as 777.
    Buf4(int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1, int64_t pad_floats = 0)
        : ne{ne0, ne1, ne2, ne3}, pad(pad_floats) {
        const int64_t row = ne0 + pad;
        mem.assign(size_t(row * ne1 * ne2 * ne3), kPadSentinel);
        d.data = mem.data();
        d.ne0 = int32_t(ne0), d.ne1 = int32_t(ne1), d.ne2 = int32_t(ne2), d.ne3 = int32_t(ne3);
        d.nb1 = row * 4, d.nb2 = d.nb1 * ne1, d.nb3 = d.nb2 * ne2;
        d.raw_bytes = int64_t(mem.size()) * 4;
    }
    int64_t count() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
    // Position in mem of the n-th element in ggml order.
    size_t pos(int64_t n) const { return size_t((n / ne[0]) * (ne[0] + pad) + n % ne[0]); }
    // Indexing skips the padding. With ne0 = 5 and pad = 3, element 7 is column 2 of row 1, at
    // position 1 * 8 + 2 = 10 in mem.
    float& operator[](int64_t n) { return mem[pos(n)]; }
    float operator[](int64_t n) const { return mem[pos(n)]; }
    std::vector<float> values() const {
        std::vector<float> v(static_cast<size_t>(count()));
        for (int64_t n = 0; n < count(); ++n) v[size_t(n)] = (*this)[n];
        return v;
    }
    // v is packed without padding and must hold at least count() values.
    void set(const std::vector<float>& v) {
        for (int64_t n = 0; n < count(); ++n) (*this)[n] = v[size_t(n)];
    }
    void fill_random(uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(lo, hi);
        for (int64_t n = 0; n < count(); ++n) (*this)[n] = u(rng);
    }
    // Without padding the remainder stays below ne[0], so the result is true whatever mem holds.
    bool padding_intact() const {
        for (size_t i = 0; i < mem.size(); ++i) {
            if (int64_t(i) % (ne[0] + pad) >= ne[0] && mem[i] != kPadSentinel) return false;
        }
        return true;
    }
    const VXGgmlTensorView4DDesc* p() const { return &d; }
};

struct Buf2 {
    int32_t rows, cols, pad;
    std::vector<float> mem;
    VXGgmlTensorView2DDesc d{};

    Buf2(int32_t r, int32_t c, int32_t pad_floats = 0) : rows(r), cols(c), pad(pad_floats) {
        mem.assign(size_t(r) * size_t(c + pad), kPadSentinel);
        // The row stride c + pad counts floats here, unlike the byte strides of Buf4; only the
        // last value is in bytes.
        d = {mem.data(), r, c, c + pad, 1, int64_t(mem.size()) * 4};
    }
    float& at(int r, int c) { return mem[size_t(r) * size_t(cols + pad) + size_t(c)]; }
    float at(int r, int c) const { return mem[size_t(r) * size_t(cols + pad) + size_t(c)]; }
    void fill_random(uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(lo, hi);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) at(r, c) = u(rng);
    }
    bool padding_intact() const {
        for (size_t i = 0; i < mem.size(); ++i) {
            if (int64_t(i) % (cols + pad) >= cols && mem[i] != kPadSentinel) return false;
        }
        return true;
    }
    const VXGgmlTensorView2DDesc* p() const { return &d; }
};

// The length is in elements, not bytes. The record borrows v's storage, so v must stay alive and
// must not grow while it is in use.
inline VXGgmlContiguousTensorDesc i32_desc(std::vector<int32_t>& v) {
    return VXGgmlContiguousTensorDesc{v.data(), int64_t(v.size()), 3, 0};
}
inline VXGgmlContiguousTensorDesc f32_desc(std::vector<float>& v) {
    return VXGgmlContiguousTensorDesc{v.data(), int64_t(v.size()), 0, 0};
}

}  // namespace vxg_test
