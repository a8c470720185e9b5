#pragma once
// What the MiniMax H3 record targets share: the bending of the weight records, each with
// memory as large as its (bent) shape and type say, and of host arrays sized by counts.
#include <algorithm>
#include <cstdint>

#include "fuzz/record_bending.h"
#include "graphops/minimax_h3.h"

namespace vxg_fuzz::h3 {

inline void lin(Bender& b, VXGH3Lin& l) {
    auto bytes = [](const VXGH3Lin& x) { return weight_bytes(x.type, x.in, x.out); };
    const int64_t had = bytes(l), had_out = l.out;
    b.fields(l, &VXGH3Lin::in, &VXGH3Lin::out, &VXGH3Lin::type, &VXGH3Lin::reserved);
    if (l.weight) l.weight = b.pointer(b.memory().copy(l.weight, had, bytes(l)));
    if (l.bias) l.bias = b.resized(l.bias, had_out, count(l.out));
}

template <class T>
T* host(Bender& b, T* src, int64_t had_width, int64_t had_rows, int64_t width, int64_t rows) {
    return src ? b.resized(src, had_width * had_rows, product(width, rows)) : nullptr;
}

// Bytes of one kernel [kw, kh, in, out] of type.
inline int64_t kernel_bytes(int32_t type, int64_t kw, int64_t kh, int64_t in, int64_t out) {
    return weight_bytes(type, kw, product(kh, in, out));
}

inline void conv(Bender& b, VXGH3Conv& c) {
    using C = VXGH3Conv;
    auto bytes = [](const C& x) { return kernel_bytes(x.type, x.kw, x.kh, x.in_channels, x.out_channels); };
    const int64_t had = bytes(c), had_out = c.out_channels;
    b.fields(c, &C::kw, &C::kh, &C::in_channels, &C::out_channels, &C::type);
    if (c.weight) c.weight = b.pointer(b.memory().copy(c.weight, had, bytes(c)));
    if (c.bias) c.bias = b.resized(c.bias, had_out, count(c.out_channels));
}

// Taps past what 4 MiB of kernels hold are held there, so that the memory stays as large
// as the record says.
inline void conv(Bender& b, VXGH3Conv3d& c) {
    using C = VXGH3Conv3d;
    auto per = [](const C& x) { return kernel_bytes(x.type, x.kw, x.kh, x.in_channels, x.out_channels); };
    const int64_t had = per(c) * std::max<int64_t>(c.kt, 0), had_out = c.out_channels;
    b.fields(c, &C::kw, &C::kh, &C::kt, &C::in_channels, &C::out_channels, &C::type);
    const int64_t one = per(c), most = int64_t(1) << 22;
    if (one > 0 && c.kt > most / one) c.kt = most / one;
    if (c.weight) c.weight = b.pointer(b.memory().copy(c.weight, had, one * std::max<int64_t>(c.kt, 0)));
    if (c.bias) c.bias = b.resized(c.bias, had_out, count(c.out_channels));
}

inline void conv1d(Bender& b, VXGH3Conv1d& c) {
    using C = VXGH3Conv1d;
    auto bytes = [](const C& x) { return weight_bytes(x.type, x.k, product(x.dim1, x.dim2)); };
    const int64_t had = bytes(c), had_bias = c.bias_len;
    b.fields(c, &C::k, &C::dim1, &C::dim2, &C::bias_len, &C::type, &C::stride, &C::padding, &C::dilation);
    if (c.weight) c.weight = b.pointer(b.memory().copy(c.weight, had, bytes(c)));
    if (c.bias) c.bias = b.resized(c.bias, had_bias, count(c.bias_len));
}

inline void snake(Bender& b, VXGH3Snake1d& s) {
    const int64_t had = s.channels;
    s.channels = b.value(s.channels);
    s.alpha = b.resized(s.alpha, had, count(s.channels));
    s.beta = b.resized(s.beta, had, count(s.channels));
}

inline void act(Bender& b, VXGH3Act1d& a) {
    const int64_t had = a.channels, had_taps = a.taps;
    b.fields(a, &VXGH3Act1d::channels, &VXGH3Act1d::taps);
    a.alpha = b.resized(a.alpha, had, count(a.channels));
    a.beta = b.resized(a.beta, had, count(a.channels));
    a.up_filter = b.resized(a.up_filter, had_taps, count(a.taps));
    a.down_filter = b.resized(a.down_filter, had_taps, count(a.taps));
}

// A copy of n records of src, each bent by f (null for none).
template <class R, class F>
const R* table(Bender& b, const R* src, size_t n, F f) {
    R* r = b.memory().items(src, n);
    for (size_t i = 0; r && i < n; ++i) f(r[i]);
    return b.pointer(r);
}

}  // namespace vxg_fuzz::h3
