#pragma once
// Test support: caller records described as up to four (extent, element stride) pairs
// in ggml order, with the plain loops that read and write them element by element.

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/memory/tensor_desc.h"

namespace vxg_test {

struct StridedLayout {
    int64_t ne[4] = {1, 1, 1, 1};
    int64_t st[4] = {0, 0, 0, 0};  // in floats

    int64_t count() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
    // Element offset of the n-th element in ggml order (ne0 fastest).
    int64_t offset(int64_t n) const {
        int64_t off = 0;
        for (int d = 0; d < 4; ++d) {
            off += (n % ne[d]) * st[d];
            n /= ne[d];
        }
        return off;
    }
    // The elements in ggml order, read one by one.
    std::vector<float> gather(const float* data) const {
        std::vector<float> out(static_cast<size_t>(count()));
        for (int64_t n = 0; n < count(); ++n) out[n] = data[offset(n)];
        return out;
    }
};

// A 2-D record [rows, cols] seen as ggml's operand (ne0 = cols) or transposed (ne0 = rows).
inline StridedLayout layout_of(const vxg::TensorView2DDesc& d, bool transposed) {
    StridedLayout l;
    if (transposed) {
        l.ne[0] = d.rows, l.ne[1] = d.cols, l.st[0] = d.row_stride, l.st[1] = d.col_stride;
    } else {
        l.ne[0] = d.cols, l.ne[1] = d.rows, l.st[0] = d.col_stride, l.st[1] = d.row_stride;
    }
    return l;
}

inline StridedLayout layout_of(const vxg::TensorView3DDesc& d, bool transposed) {
    StridedLayout l;
    l.ne[0] = transposed ? d.dim1 : d.dim2, l.st[0] = transposed ? d.stride1 : d.stride2;
    l.ne[1] = transposed ? d.dim2 : d.dim1, l.st[1] = transposed ? d.stride2 : d.stride1;
    l.ne[2] = d.dim0, l.st[2] = d.stride0;
    return l;
}

inline StridedLayout layout_of(const vxg::TensorView4DDesc& d, bool) {
    StridedLayout l;
    const int64_t ne[4] = {d.ne0, d.ne1, d.ne2, d.ne3}, st[4] = {1, d.nb1 / 4, d.nb2 / 4, d.nb3 / 4};
    for (int i = 0; i < 4; ++i) l.ne[i] = ne[i], l.st[i] = st[i];
    return l;
}

// Random extents 1..max_extent and strides that are dense, padded, transposed or arbitrary.
class RecordMaker {
public:
    explicit RecordMaker(uint32_t seed) : rng_(seed) {}

    int extent(int max_extent) { return std::uniform_int_distribution<int>(1, max_extent)(rng_); }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    float value() { return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng_); }

    // Strides for dimensions given innermost first: the innermost stride is 1 (or, for
    // an arbitrary layout, anything), each outer one at least the span so far plus padding.
    std::vector<int> strides(const std::vector<int>& extents, bool arbitrary) {
        std::vector<int> s(extents.size());
        int64_t span = 1;
        for (size_t i = 0; i < extents.size(); ++i) {
            if (arbitrary) {
                s[i] = pick(0, 9);
            } else {
                s[i] = i == 0 ? 1 : static_cast<int>(span) + pick(0, 3);
                span = int64_t{s[i]} * extents[i];
            }
        }
        return s;
    }

    std::mt19937& rng() { return rng_; }

private:
    std::mt19937 rng_;
};

}  // namespace vxg_test
