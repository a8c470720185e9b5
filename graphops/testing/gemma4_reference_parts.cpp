/*
 * Plain double-precision loops for the steps of a decoder layer: normalisation, matrix product,
 * GELU, rotary positions and grouped-query attention. Key and value rows share one layout,
 * [position][kv_head * hd + d], so the same rows can feed g4_attend and be packed by
 * g4_cache_image into the bytes a cache would hold. g4_through_cache applies the rounding of the
 * cache type to a single value. G4HeldBlock owns aligned memory and ties its release to the
 * library's invalidate call.
 */
#include "testing/gemma4_reference_parts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml.h"
#include "graphops.h"

namespace vxg_test {

Vec g4_rms(const Vec& x, double eps, const std::vector<float>* w) {
    return rms_norm(x.data(), int64_t(x.size()), eps, w ? w->data() : nullptr);
}

Vec g4_matvec(const std::vector<float>& w, int64_t in, const Vec& x, int64_t first_row, int64_t rows) {
    // A negative count means the rest of the matrix: 12 weights with in = 4 and first_row = 1 give
    // 12 / 4 - 1 = 2 rows.
    if (rows < 0) rows = int64_t(w.size()) / in - first_row;
    Vec y(size_t(rows), 0.0);
    for (int64_t o = 0; o < rows; ++o)
        for (int64_t i = 0; i < in; ++i) y[size_t(o)] += double(w[size_t((first_row + o) * in + i)]) * x[size_t(i)];
    return y;
}

double g4_gelu(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }

void g4_rope(double* x, int dims, int pos, double base, const float* factors) {
    const int half = dims / 2;
    for (int i = 0; i < half; ++i) {
        double theta = double(pos) * std::pow(base, -2.0 * i / dims);
        if (factors) theta /= double(factors[i]);
        // Value i pairs with i + half, not with its neighbour: dims = 8 pairs 0 with 4. Both old
        // values are read before either is overwritten.
        const double a = x[i], b = x[i + half];
        x[i] = a * std::cos(theta) - b * std::sin(theta);
        x[i + half] = a * std::sin(theta) + b * std::cos(theta);
    }
}

double g4_through_cache(double v, int kv_type) {
    // F32 also rounds, since the reference works in double and the cache does not.
    return kv_type == 1 ? double(ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v)))) : double(float(v));
}

Vec g4_attend(const Vec& q, int heads, int kv_heads, int hd, const std::vector<Vec>& keys,
              const std::vector<Vec>& values, int first, int last) {
    Vec o(size_t(heads) * hd, 0.0);
    for (int hh = 0; hh < heads; ++hh) {
        // Consecutive query heads share a key head: with 4 heads and 2 kv_heads, heads 0 and 1
        // read block 0, heads 2 and 3 block 1. heads must be a multiple of kv_heads.
        const int kh = hh / (heads / kv_heads);
        std::vector<double> s;
        double mx = -INFINITY;
        for (int j = first; j <= last; ++j) {
            double d = 0;
            for (int i = 0; i < hd; ++i) d += q[size_t(hh * hd + i)] * keys[size_t(j)][size_t(kh * hd + i)];
            s.push_back(d);
            mx = std::max(mx, d);
        }
        double sum = 0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so large scores cannot
        // overflow. The scores are replaced by their exponentials while being summed.
        for (double& v : s) sum += (v = std::exp(v - mx));
        for (int j = first; j <= last; ++j)
            for (int i = 0; i < hd; ++i)
                o[size_t(hh * hd + i)] += s[size_t(j - first)] / sum * values[size_t(j)][size_t(kh * hd + i)];
    }
    return o;
}

std::vector<uint8_t> g4_cache_image(const std::vector<Vec>& rows, bool ring, int cap, int kv_heads, int hd,
                                    int kv_type) {
    const size_t es = kv_type == 1 ? 2 : 4;
    std::vector<uint8_t> out(es * size_t(hd) * cap * kv_heads, 0);
    for (size_t p = 0; p < rows.size(); ++p) {
        if (rows[p].empty()) continue;
        // Positions run upwards, so on a ring a later one overwrites the row it shares: with cap =
        // 8, position 10 replaces position 2. Without a ring, a filled position must be below cap.
        const int r = ring ? int(p % size_t(cap)) : int(p);
        for (int kh = 0; kh < kv_heads; ++kh)
            for (int d = 0; d < hd; ++d) {
                // With cap = 8 and hd = 16, head 1, row 2, value 3 is element (8 + 2) * 16 + 3 =
                // 163, byte 326 in F16.
                const size_t at = ((size_t(kh) * cap + r) * hd + d) * es;
                const float f = float(rows[p][size_t(kh * hd + d)]);
                if (es == 4) {
                    std::memcpy(&out[at], &f, 4);
                } else {
                    const ggml_fp16_t hv = ggml_fp32_to_fp16(f);
                    std::memcpy(&out[at], &hv, 2);
                }
            }
    }
    return out;
}

G4HeldBlock::G4HeldBlock(const void* src, size_t bytes, size_t offset) : n(bytes) {
    // At least one byte is requested, so an empty block still has an allocation. A non-zero offset
    // moves p away from the aligned base.
    base = VXGgml_AlignedAlloc(std::max<size_t>(bytes + offset, 1));
    p = static_cast<uint8_t*>(base) + offset;
    if (src) std::memcpy(p, src, bytes);
    else std::memset(p, 0, bytes);
}

G4HeldBlock::~G4HeldBlock() {
    // The invalidate call takes p, the address callers pass on, and must come before the memory
    // behind it is freed.
    VXGgml_InvalidateHostBuffer(p);
    VXGgml_AlignedFree(base);
}

}  // namespace vxg_test
