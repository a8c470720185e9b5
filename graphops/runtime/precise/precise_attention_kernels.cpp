// CPU callbacks of the precise attention operators. Every product-sum is an explicit
// fused multiply-add in double, so the compiler must not contract anything else.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "graphops/fused_desc.h"
#include "runtime/precise/precise_attention_ops.h"
#include "runtime/precise/precise_matmul_ops.h"

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace vxg {

namespace {

// Computes attention on the CPU, with each call handling the share of output rows or units that
// belongs to its thread. In the two-step form, an optional compaction lists the keys each mask row
// allows, the partial kernel sums over one chunk of keys relative to that chunk's maximum, and the
// finish kernel brings the chunks to a common maximum and divides. The soft-max kernel works in
// place on scores already multiplied out, and the vision kernel does everything in one node.
// Descriptor flags say whether a mask or sinks slot holds a real input or a filler.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

const vxg_dsv4_fused_desc& desc_of(void* userdata) { return *static_cast<const vxg_dsv4_fused_desc*>(userdata); }

// Addresses go through the byte strides in nb, so views and permuted tensors read correctly
// without being packed first.
const char* element(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

char* element(ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// One stored value of an F32, F16 or BF16 tensor, widened.
double widen(ggml_type type, const char* p) {
    if (type == GGML_TYPE_F16) {
        ggml_fp16_t h;
        std::memcpy(&h, p, sizeof h);
        return ggml_fp16_to_fp32(h);
    }
    if (type == GGML_TYPE_BF16) {
        ggml_bf16_t h;
        std::memcpy(&h, p, sizeof h);
        return ggml_bf16_to_fp32(h);
    }
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

double widen_at(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return widen(t->type, element(t, i0, i1, i2, i3));
}

void store_f32(char* p, double v) {
    const float f = float(v);
    std::memcpy(p, &f, sizeof f);
}

float load_f32(const char* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

int32_t load_i32(const char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int64_t round_up16_min16(int64_t n) { return std::max<int64_t>(16, (n + 15) / 16 * 16); }

int64_t ceil_div(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

// The keys one partial unit visits: a dense range, or positions of a compaction list.
struct KeyRange {
    const char* list = nullptr;  // compaction row, or null for dense keys
    int64_t begin = 0;
    int64_t end = 0;
    // Slot 0 of a list row holds the count, so position p is found at slot 1 + p.
    int64_t key(int64_t p) const { return list ? load_i32(list + (1 + p) * sizeof(int32_t)) : p; }
};

// Dense units cut nk keys into pieces of dense_len: 300 keys at 128 give [0, 128), [128, 256) and
// [256, 300). With a list, the length is worked out again from the number of keys to visit,
// because that number differs from row to row.
KeyRange unit_keys(const ggml_tensor* compact, int64_t nk, int64_t chunks, int64_t chunk, int64_t dense_len,
                   int64_t r, int64_t h, int64_t b) {
    KeyRange range;
    int64_t len = dense_len;
    int64_t n = nk;
    if (compact) {
        const char* row = element(compact, 0, r, h % compact->ne[2], b % compact->ne[3]);
        const int64_t count = load_i32(row);
        const int64_t capacity = compact->ne[0] - 1;
        // A count of -1 or one above capacity means the list cannot stand for the row. Then
        // range.list stays null and n stays nk, so the unit scans every key and leaves the choice
        // to the mask. With 50 keys, capacity 4 and one chunk, len becomes 64 and the range is [0,
        // 50).
        if (count >= 0 && count <= capacity) {
            range.list = row;
            n = count;
        }
        len = round_up16_min16(ceil_div(n, chunks));
    }
    range.begin = std::min(chunk * len, n);
    range.end = std::min((chunk + 1) * len, n);
    return range;
}

}  // namespace

// dst [Dv + 2, C, Hq, Nq * B]: per (chunk, head, row, batch) the unnormalised sum, the
// running maximum and the sum of weights over the chunk's keys.
void attention_partial_cpu(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const vxg_dsv4_fused_desc& d = desc_of(userdata);
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    // Without a mask, slot 3 holds q as a filler, so the flag decides and not the pointer.
    const ggml_tensor* mask = d.i0 == 1 ? dst->src[3] : nullptr;
    const ggml_tensor* compact = dst->src[4];
    const int64_t D = q->ne[0], Nq = q->ne[1], Hq = q->ne[2];
    const int64_t Nk = k->ne[1], Dv = v->ne[0];
    const int64_t C = dst->ne[1];
    // Each key or value head serves gk or gv neighbouring query heads: with 8 query and 2 key
    // heads, gk is 4 and head 5 reads key head 1. Mask heads repeat by remainder instead.
    const int64_t gk = Hq / k->ne[2], gv = Hq / v->ne[2];
    const int64_t bk = q->ne[3] / k->ne[3], bv = q->ne[3] / v->ne[3];
    const double scale = d.f0;

    std::vector<double> scratch(size_t(D + Dv));
    double* qrow = scratch.data();
    double* acc = scratch.data() + D;

    const int64_t units = C * Hq * Nq * q->ne[3];
    const ElementRange share = thread_element_range(units, ith, nth);
    // The chunk index runs fastest, then head, row and batch. With C 3, Hq 8 and Nq 4, unit 50 is
    // chunk 2, head 0, row 2, batch 0.
    for (int64_t u = share.begin; u < share.end; ++u) {
        const int64_t c = u % C;
        const int64_t h = (u / C) % Hq;
        const int64_t r = (u / (C * Hq)) % Nq;
        const int64_t b = u / (C * Hq * Nq);
        for (int64_t i = 0; i < D; ++i) qrow[i] = widen_at(q, i, r, h, b);
        std::fill(acc, acc + Dv, 0.0);
        double M = kNegInf, S = 0.0;
        const KeyRange keys = unit_keys(compact, Nk, C, c, d.i2, r, h, b);
        for (int64_t p = keys.begin; p < keys.end; ++p) {
            const int64_t j = keys.key(p);
            if (j < 0 || j >= Nk) continue;
            double m = 0.0;
            if (mask) {
                // Listed keys still read the mask, because an allowed entry may carry a finite
                // bias that has to enter the score.
                m = widen_at(mask, j, r, h % mask->ne[2], b % mask->ne[3]);
                if (m == kNegInf) continue;
            }
            double dot = 0.0;
            for (int64_t i = 0; i < D; ++i) dot = std::fma(qrow[i], widen_at(k, i, j, h / gk, b / bk), dot);
            const double x = std::fma(dot, scale, m);
            const double M2 = std::max(M, x);
            // Sums are kept relative to the largest score so far, so the exponentials of finite
            // scores stay at or below 1. When a larger score arrives, a shrinks the old sums to
            // the new maximum. For scores 1, 3, 2 the weight sum goes 1, then 1 * 0.135 + 1 =
            // 1.135, then 1.135 + 0.368 = 1.503. At the first key M is minus infinity, so a is 0
            // and e is 1.
            const double a = std::exp(M - M2);
            const double e = std::exp(x - M2);
            S = std::fma(S, a, e);
            // The values are rescaled by the same a as S, which keeps their ratio meaningful.
            for (int64_t i = 0; i < Dv; ++i) acc[i] = std::fma(e, widen_at(v, i, j, h / gv, b / bv), acc[i] * a);
            M = M2;
        }
        // Row and batch share the last axis as r + Nq * b, the same index the finish kernel uses
        // as rb.
        char* out = element(dst, 0, c, h, r + Nq * b);
        for (int64_t i = 0; i < Dv; ++i) store_f32(out + i * dst->nb[0], acc[i]);
        store_f32(out + Dv * dst->nb[0], M);
        store_f32(out + (Dv + 1) * dst->nb[0], S);
    }
}

// dst [Dv, Hq, Nq, B]: merges the partial units of each row with max-rescaling; a sink
// joins the maximum and the denominator only.
void attention_finish_cpu(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const vxg_dsv4_fused_desc& d = desc_of(userdata);
    const ggml_tensor* part = dst->src[0];
    const ggml_tensor* sinks = d.i1 == 1 ? dst->src[1] : nullptr;
    const int64_t Dv = dst->ne[0], Hq = dst->ne[1], Nq = dst->ne[2];
    const int64_t C = part->ne[1];
    std::vector<double> weight(size_t(std::max<int64_t>(C, 1)));

    const ElementRange share = thread_element_range(Hq * Nq * dst->ne[3], ith, nth);
    for (int64_t row = share.begin; row < share.end; ++row) {
        const int64_t h = row % Hq;
        const int64_t rb = row / Hq;
        char* out = element(dst, 0, h, rb % Nq, rb / Nq);
        const double sink = sinks ? double(load_f32(element(sinks, h, 0, 0, 0))) : kNegInf;
        double M = sink;
        for (int64_t c = 0; c < C; ++c) M = std::max(M, double(load_f32(element(part, Dv, c, h, rb))));
        // M is minus infinity when neither a key nor a sink took part, and the output row is then
        // zero instead of 0 / 0. Plus infinity takes the same path.
        if (std::isinf(M)) {
            for (int64_t i = 0; i < Dv; ++i) store_f32(out + i * dst->nb[0], 0.0);
            continue;
        }
        // The sink adds its weight to the denominator but has no value vector, so it only pulls
        // the output towards zero. A row with all keys hidden and a finite sink gets S = 1 and a
        // zero sum, hence zero.
        double S = sinks ? std::exp(sink - M) : 0.0;
        for (int64_t c = 0; c < C; ++c) {
            // Each chunk was summed relative to its own maximum, and this factor moves it to the
            // shared one. Chunk maxima 3 and 1 give factors 1 and 0.135; a chunk that saw no key
            // has maximum minus infinity and factor 0.
            weight[size_t(c)] = std::exp(double(load_f32(element(part, Dv, c, h, rb))) - M);
            S = std::fma(double(load_f32(element(part, Dv + 1, c, h, rb))), weight[size_t(c)], S);
        }
        for (int64_t i = 0; i < Dv; ++i) {
            double o = 0.0;
            for (int64_t c = 0; c < C; ++c) o = std::fma(double(load_f32(element(part, i, c, h, rb))), weight[size_t(c)], o);
            // The comparison is also false for a NaN sum, so such a row is written as zeros.
            store_f32(out + i * dst->nb[0], S > 0.0 ? o / S : 0.0);
        }
    }
}

// In place on scores [Nk, rows, Hq, B].
void attention_softmax_cpu(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const vxg_dsv4_fused_desc& d = desc_of(userdata);
    // The operator runs in place, so src[0] is the scores tensor itself and the mask and sinks
    // follow in slots 1 and 2.
    const ggml_tensor* mask = d.i0 == 1 ? dst->src[1] : nullptr;
    const ggml_tensor* sinks = d.i1 == 1 ? dst->src[2] : nullptr;
    const int64_t Nk = dst->ne[0], rows = dst->ne[1], Hq = dst->ne[2];
    const float scale = d.f0;

    const ElementRange share = thread_element_range(rows * Hq * dst->ne[3], ith, nth);
    for (int64_t idx = share.begin; idx < share.end; ++idx) {
        const int64_t r = idx % rows, h = (idx / rows) % Hq, b = idx / (rows * Hq);
        auto at = [&](int64_t j) { return element(dst, j, r, h, b); };
        const double sink = sinks ? double(load_f32(element(sinks, h, 0, 0, 0))) : kNegInf;
        double M = sink;
        for (int64_t j = 0; j < Nk; ++j) {
            // The mask view starts at the chunk's first query row, so the chunk-relative r is
            // right for both tensors.
            const float m = mask ? float(widen_at(mask, j, r, h % mask->ne[2], b % mask->ne[3])) : 0.0f;
            const float x = std::fmaf(load_f32(at(j)), scale, m);
            // This pass replaces raw scores with scaled and masked ones and finds their maximum.
            // It must finish the row before any exponential is taken, since those need the final
            // M.
            store_f32(at(j), x);
            M = std::max(M, double(x));
        }
        bool zero = !std::isfinite(M);
        if (!zero) {
            double S = sinks ? std::exp(sink - M) : 0.0;
            for (int64_t j = 0; j < Nk; ++j) {
                const float e = float(std::exp(double(load_f32(at(j))) - M));
                store_f32(at(j), e);
                // The sum takes the weights as rounded to F32, the same numbers that are divided
                // by it below.
                S += double(e);
            }
            if (S > 0.0) {
                for (int64_t j = 0; j < Nk; ++j) store_f32(at(j), double(load_f32(at(j))) / S);
            } else {
                zero = true;
            }
        }
        if (zero)
            for (int64_t j = 0; j < Nk; ++j) store_f32(at(j), 0.0);
    }
}

// dst I32 [capacity + 1, Nq, Mh, Mb]: per mask row the allowed count (or -1 when an
// allowed value is +inf or NaN), then the first capacity allowed key indices.
void attention_compact_cpu(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const vxg_dsv4_fused_desc& d = desc_of(userdata);
    const ggml_tensor* mask = dst->src[0];
    const int64_t capacity = dst->ne[0] - 1;
    const int64_t rows = dst->ne[1], heads = dst->ne[2];

    const ElementRange share = thread_element_range(rows * heads * dst->ne[3], ith, nth);
    for (int64_t idx = share.begin; idx < share.end; ++idx) {
        const int64_t r = idx % rows, m = (idx / rows) % heads, n = idx / (rows * heads);
        int32_t* row = reinterpret_cast<int32_t*>(element(dst, 0, r, m, n));
        int64_t allowed = 0;
        bool flag = false;
        // The mask may be wider than the key count, so the scan ends at the Nk passed in the
        // descriptor.
        for (int64_t j = 0; j < d.i0; ++j) {
            const double value = widen_at(mask, j, r, m, n);
            if (value == kNegInf) continue;
            // Counting goes on after the list is full, so the reader can tell that it overflowed.
            // Capacity 4 with keys 1, 2, 4, 5, 7, 8 allowed stores 6, 1, 2, 4, 5. Slots past a
            // smaller count are not written.
            if (allowed < capacity) row[1 + allowed] = int32_t(j);
            if (std::isnan(value) || value == -kNegInf) flag = true;
            ++allowed;
        }
        row[0] = flag ? -1 : int32_t(allowed);
    }
}

// dst [72, H, Nq, B] from q [72, Nq, H, B], k and v [72, Nk, H, B].
void vision_attention_cpu(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const double scale = desc_of(userdata).f0;
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const int64_t D = q->ne[0], Nq = q->ne[1], H = q->ne[2], Nk = k->ne[1];
    // One block holds the Nk scores, the widened query row and the output sums. All scores are
    // kept because the weights are formed in a second pass, once the maximum is known.
    std::vector<double> scratch(size_t(Nk + 2 * D));
    double* s = scratch.data();
    double* qrow = s + Nk;
    double* acc = qrow + D;

    const ElementRange share = thread_element_range(H * Nq * q->ne[3], ith, nth);
    for (int64_t row = share.begin; row < share.end; ++row) {
        const int64_t h = row % H, r = (row / H) % Nq, b = row / (H * Nq);
        for (int64_t i = 0; i < D; ++i) qrow[i] = widen_at(q, i, r, h, b);
        double M = kNegInf;
        for (int64_t j = 0; j < Nk; ++j) {
            double dot = 0.0;
            for (int64_t i = 0; i < D; ++i) dot = std::fma(qrow[i], widen_at(k, i, j, h, b), dot);
            s[j] = dot * scale;
            M = std::max(M, s[j]);
        }
        double S = 0.0;
        for (int64_t j = 0; j < Nk; ++j) {
            // The largest score gets weight exp(0) = 1, so with finite scores and at least one
            // key, which the builder requires, S is 1 or more and the division below has no zero
            // case.
            s[j] = std::exp(s[j] - M);
            S += s[j];
        }
        std::fill(acc, acc + D, 0.0);
        for (int64_t j = 0; j < Nk; ++j)
            for (int64_t i = 0; i < D; ++i) acc[i] = std::fma(s[j], widen_at(v, i, j, h, b), acc[i]);
        char* out = element(dst, 0, h, r, b);
        for (int64_t i = 0; i < D; ++i) store_f32(out + i * dst->nb[0], acc[i] / S);
    }
}

}  // namespace vxg
