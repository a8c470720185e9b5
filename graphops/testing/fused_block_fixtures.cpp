/*
 * Builds weights and strided float views for tests, and holds the double-precision maths their
 * results are measured against. A CallerWeight keeps both the encoded bytes and the floats they
 * decode to; product reads the decoded floats, so quantization loss does not count as error. A
 * PaddedView offers a descriptor over rows separated by guard values, which guards_intact checks
 * after a call.
 */
#include "testing/fused_block_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphops/bonsai.h"
#include "runtime/memory/host_buffer_cache.h"
#include "runtime/core/runtime_state.h"
#include "testing/graph_test_util.h"

namespace vxg_test {

CallerWeight::~CallerWeight() {
    // A moved-from weight arrives here with empty bytes. Its buffer now belongs to the new owner,
    // whose cached copies must stay.
    if (bytes.empty()) return;
    vxg::for_each_rank([&](int32_t) { vxg::invalidate_cached_buffer(bytes.data()); });
}

CallerWeight quantized_weight(ggml_type type, const std::vector<float>& values, int64_t k, int64_t n) {
    CallerWeight w;
    w.type = type;
    w.k = k;
    w.n = n;
    // k must be a multiple of the type's block size. For Q8_0, which packs 32 values into 34
    // bytes, k = 64 gives 68 bytes a row.
    w.bytes.resize(ggml_row_size(type, k) * size_t(n));
    if (type == GGML_TYPE_F32)
        std::memcpy(w.bytes.data(), values.data(), w.bytes.size());
    else
        ggml_quantize_chunk(type, values.data(), w.bytes.data(), 0, n, k, nullptr);
    w.values.resize(size_t(k * n));
    VXGgml_DequantizeToF32(type, w.bytes.data(), k * n, w.values.data());
    return w;
}

CallerWeight seeded_weight(ggml_type type, int64_t k, int64_t n, uint32_t seed, float scale) {
    return quantized_weight(type, seeded_values(size_t(k * n), seed, -scale, scale), k, n);
}

// The slice is taken from decoded values and encoded again, so a quantized result can differ
// slightly from the source; compare against the values of the returned weight. width must fit the
// type's block size.
CallerWeight CallerWeight::columns(int64_t k0, int64_t width) const {
    std::vector<float> v;
    for (int64_t j = 0; j < n; ++j)
        v.insert(v.end(), values.begin() + j * k + k0, values.begin() + j * k + k0 + width);
    return quantized_weight(type, v, width, n);
}

CallerWeight CallerWeight::rows(int64_t n0, int64_t count) const {
    return quantized_weight(type, std::vector<float>(values.begin() + n0 * k, values.begin() + (n0 + count) * k), k,
                            count);
}

CallerWeight CallerWeight::stacked(const CallerWeight& other) const {
    std::vector<float> v = values;
    v.insert(v.end(), other.values.begin(), other.values.end());
    return quantized_weight(type, v, k, n + other.n);
}

PaddedView::PaddedView(int r, int c, int p, uint32_t seed) : rows(r), cols(c), pad(p) {
    buf.assign(size_t(r) * size_t(c + p), kGuard);
    const std::vector<float> v = seeded_values(size_t(r * c), seed);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) buf[size_t(i) * size_t(c + p) + size_t(j)] = v[size_t(i * c + j)];
    // The stride is c + p and the byte count includes the last row's pad: 2 rows of 3 with a pad
    // of 1 give stride 4 and 32 bytes.
    desc = {buf.data(), r, c, c + p, 1, int64_t(buf.size() * sizeof(float))};
}

PaddedView::PaddedView(const PaddedView& o) : rows(o.rows), cols(o.cols), pad(o.pad), buf(o.buf), desc(o.desc) {
    // The copied descriptor still points into o's buffer; without this, writes through the copy
    // would land in the source.
    desc.data = buf.data();
}

std::vector<double> PaddedView::row(int i) const {
    Vec out(static_cast<size_t>(cols));
    for (int j = 0; j < cols; ++j) out[size_t(j)] = at(i, j);
    return out;
}

void PaddedView::fill(float v) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) buf[size_t(i) * size_t(cols + pad) + size_t(j)] = v;
}

VXGgmlTensorView2DDesc PaddedView::columns(int c0, int width) const {
    VXGgmlTensorView2DDesc d = desc;
    d.data = desc.data + c0;
    d.cols = width;
    // The start moves while the end of the memory stays, so c0 = 2 takes off 8 bytes. The row
    // stride is unchanged.
    d.raw_bytes = desc.raw_bytes - int64_t(c0) * int64_t(sizeof(float));
    return d;
}

bool PaddedView::guards_intact() const {
    for (int i = 0; i < rows; ++i)
        for (int j = cols; j < cols + pad; ++j)
            if (buf[size_t(i) * size_t(cols + pad) + size_t(j)] != kGuard) return false;
    return true;
}

Vec rms_norm(const Vec& x, const std::vector<float>& g, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    // eps is added to the mean square inside the root, so with a positive eps an all-zero vector
    // gives zeros instead of a division by zero.
    const double inv = 1.0 / std::sqrt(ss / double(x.size()) + eps);
    Vec out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * inv * g[i];
    return out;
}

Vec product(const CallerWeight& w, const Vec& x) {
    Vec out(size_t(w.n), 0.0);
    for (int64_t j = 0; j < w.n; ++j)
        for (int64_t t = 0; t < w.k; ++t) out[size_t(j)] += double(w.values[size_t(j * w.k + t)]) * x[size_t(t)];
    return out;
}

Vec add(const Vec& a, const Vec& b) {
    Vec out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
    return out;
}

Vec scaled(const Vec& a, double s) {
    Vec out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] * s;
    return out;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

double gelu_tanh(double v) {
    return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
}

Vec gated(const Vec& gate_up, bool geglu) {
    // The first half holds the gates and the second the values they multiply: with 6 inputs,
    // element 0 pairs with element 3.
    const size_t h = gate_up.size() / 2;
    Vec out(h);
    for (size_t i = 0; i < h; ++i) out[i] = (geglu ? gelu_tanh(gate_up[i]) : silu(gate_up[i])) * gate_up[h + i];
    return out;
}

double relative_error(const PaddedView& got, const std::vector<Vec>& want) {
    // The floor keeps the division defined when the wanted values are all zero; an error of 1e-6
    // then counts as 1e-3.
    double scale = 1e-3, err = 0;
    for (const Vec& r : want)
        for (double v : r) scale = std::max(scale, std::fabs(v));
    for (int i = 0; i < got.rows; ++i)
        for (int j = 0; j < got.cols; ++j) {
            const double d = std::fabs(got.at(i, j) - want[size_t(i)][size_t(j)]);
            if (!(d <= err)) err = d;  // a NaN (an element never written) stays NaN
        }
    return err / scale;
}

}  // namespace vxg_test
