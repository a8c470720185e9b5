// Kinds 1-3: KV compression into the compressed cache, attention input preparation and
// attention output finishing. Sources are contiguous, rows along ne0. Every row id read
// from a source is checked against the tensor it indexes before it is used.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "deepseek/ops/ggml_ops_dsv4_fused_cpu.h"

namespace vxg_dsv4 {

namespace {

float* f32(const ggml_tensor* t) { return static_cast<float*>(t->data); }
const int32_t* i32(const ggml_tensor* t) { return static_cast<const int32_t*>(t->data); }
ggml_fp16_t* f16(const ggml_tensor* t) { return static_cast<ggml_fp16_t*>(t->data); }

// Rows of width w a tensor holds (0 for w < 1).
int64_t rows_of(const ggml_tensor* t, int64_t w) { return w > 0 ? ggml_nelements(t) / w : 0; }

// The (cos, sin) pairs of table row z; a rotation of no features reads no table.
const float* table_row(const ggml_tensor* table, int64_t rotated, int64_t z) {
    // Callers take the null pointer as the sign to skip rotation, and z is then not checked.
    if (rotated <= 0) return nullptr;
    GGML_ASSERT(z >= 0 && z < rows_of(table, rotated));
    return f32(table) + z * rotated;
}

// r = 1 / sqrt(eps + mean of squares), the squares added in element order.
float rms_scale(const float* x, int64_t n, float eps) {
    float ss = 0.0f;
    for (int64_t i = 0; i < n; ++i) ss += x[i] * x[i];
    // With a positive eps an all-zero row gives a finite factor instead of a division by zero.
    return 1.0f / std::sqrt(eps + ss / float(n));
}

void store_f16(ggml_fp16_t* dst, const float* src, int64_t n) {
    for (int64_t i = 0; i < n; ++i) dst[i] = ggml_fp32_to_fp16(src[i]);
}

}  // namespace

// Turns each pair (a, b) into (a*c - b*s, a*s + b*c). With width 8 and rotated 4, features 4 and 5
// use the first pair, 6 and 7 the second, and 0 to 3 stay as they are. An odd last feature is left
// alone.
void rotate_forward(float* row, int64_t width, int64_t rotated, const float* pairs) {
    for (int64_t p = 0; 2 * p + 1 < rotated; ++p) {
        float* x = row + width - rotated + 2 * p;
        // Both inputs are read before either is overwritten, as the rotation works in place.
        const float a = x[0], b = x[1], c = pairs[2 * p], s = pairs[2 * p + 1];
        x[0] = std::fma(a, c, -(s * b));
        x[1] = std::fma(a, s, c * b);
    }
}

// The forward rotation with the sign of the sine reversed, so it undoes rotate_forward for the
// same pairs, up to rounding.
void rotate_inverse(float* row, int64_t width, int64_t rotated, const float* pairs) {
    for (int64_t p = 0; 2 * p + 1 < rotated; ++p) {
        float* x = row + width - rotated + 2 * p;
        const float a = x[0], b = x[1], c = pairs[2 * p], s = pairs[2 * p + 1];
        x[0] = std::fma(a, c, s * b);
        x[1] = std::fma(-a, s, c * b);
    }
}

// Builds each entry from R * segments candidate rows by a softmax per feature, then normalises,
// scales, rotates and stores it as F16 in the cache. The results are side effects on source
// tensors: cache rows, and state rows through the final copies. dst's own data is not written.
void vxg_dsv4_cpu_compress(ggml_tensor* dst, int32_t entries, int32_t window, int32_t segments, int32_t rotated,
                           float eps, float copies) {
    const ggml_tensor* cur_kv = dst->src[0];
    const ggml_tensor* cur_score = dst->src[1];
    ggml_tensor* state_kv = dst->src[2];
    ggml_tensor* state_score = dst->src[3];
    const float* norm = f32(dst->src[4]);
    const ggml_tensor* table = dst->src[5];
    const ggml_tensor* plan = dst->src[6];
    ggml_tensor* cache = dst->src[7];

    const int64_t W = cache->ne[0];
    // A kv or score row holds the segments side by side, each W wide.
    const int64_t n = int64_t(segments) * W;
    const int64_t S = state_kv->ne[1];
    const int64_t E = entries, R = window;
    // The count travels in a float field of the record, exact for whole numbers up to 2^24.
    const int64_t n_copies = int64_t(copies);
    const int64_t cand = R * segments;
    const int64_t pair_base = E * cand;
    // The plan holds candidate ids, then a (cache row, table row) pair per entry, then the copy
    // pairs. With E = 2, R = 4 and two segments, ids fill 0 to 15, entry pairs 16 to 19, and
    // copies start at 20.
    GGML_ASSERT(ggml_nelements(plan) >= pair_base + 2 * E + 2 * n_copies);

    const int64_t cur_rows = std::min(rows_of(cur_kv, n), rows_of(cur_score, n));
    const int64_t state_rows = std::min({S, rows_of(state_kv, n), rows_of(state_score, n)});
    const int32_t* ids = i32(plan);
    // An id below S names a state row, else current row id - S.
    auto row_ptrs = [&](int32_t id, const float*& kv, const float*& score) {
        // A negative id falls to the other branch and fails its check.
        if (id >= 0 && id < S) {
            GGML_ASSERT(id < state_rows);
            kv = f32(state_kv) + int64_t(id) * n;
            score = f32(state_score) + int64_t(id) * n;
        } else {
            GGML_ASSERT(id >= S && id - S < cur_rows);
            kv = f32(cur_kv) + (id - S) * n;
            score = f32(cur_score) + (id - S) * n;
        }
    };

    const int64_t cache_rows = rows_of(cache, W);
    std::vector<float> y(size_t(W > 0 ? W : 0));
    std::vector<const float*> kv_rows(static_cast<size_t>(cand)), score_rows(static_cast<size_t>(cand));
    for (int64_t k = 0; k < E; ++k) {
        for (int64_t c = 0; c < cand; ++c) {
            const int64_t seg = c / R, j = c % R;
            // Segments are the outer dimension of the ids: with E = 2 and R = 4, entry 1 and
            // candidate 6 (segment 1, place 2) read id 8 + 4 + 2 = 14.
            row_ptrs(ids[seg * E * R + k * R + j], kv_rows[size_t(c)], score_rows[size_t(c)]);
        }
        const int32_t C = ids[pair_base + 2 * k], Z = ids[pair_base + 2 * k + 1];
        GGML_ASSERT(C >= 0 && C < cache_rows);
        const float* pairs = table_row(table, rotated, Z);

        // Online softmax over the candidates, per feature.
        float sumsq = 0.0f;
        for (int64_t l = 0; l < W; ++l) {
            float m = -INFINITY, num = 0.0f, den = 0.0f;
            for (int64_t c = 0; c < cand; ++c) {
                // Each candidate contributes only its own segment's slice of the row.
                const int64_t off = (c / R) * W + l;
                const float v = kv_rows[size_t(c)][off], s = score_rows[size_t(c)][off];
                // A new maximum rescales the running sums, so weights stay relative to the largest
                // score and exp never gets a positive argument. Scores 1 then 3 give den = 1, then
                // 0.135 + 1 = 1.135. The first finite score multiplies zero sums by zero.
                if (s > m) {
                    const float f = std::exp(m - s);
                    num *= f;
                    den *= f;
                    m = s;
                }
                // While m is still -inf, s - m would be NaN for a score of -inf, so that weight is
                // set to zero directly.
                const float w = s == -INFINITY ? 0.0f : std::exp(s - m);
                num = std::fma(w, v, num);
                den += w;
            }
            // A feature whose candidates all score -inf has no weight and becomes zero.
            y[size_t(l)] = den > 0.0f ? num / den : 0.0f;
            sumsq = std::fma(y[size_t(l)], y[size_t(l)], sumsq);
        }
        const float r = 1.0f / std::sqrt(eps + sumsq / float(W));
        // The grouping y * (r * norm) differs from attn_prep's (k * r) * norm; regrouping can
        // change the last bits.
        for (int64_t l = 0; l < W; ++l) y[size_t(l)] = y[size_t(l)] * (r * norm[l]);
        if (pairs) rotate_forward(y.data(), W, rotated, pairs);
        store_f16(f16(cache) + int64_t(C) * W, y.data(), W);
    }

    // Copies wait until all entries are done, because an entry may still read the state row that a
    // copy replaces.
    const int32_t* copy = ids + pair_base + 2 * E;
    for (int64_t i = 0; i < n_copies; ++i) {
        const int32_t a = copy[2 * i], b = copy[2 * i + 1];
        // Here a is a plain current row, without the offset S the candidate ids use, and b is a
        // state row.
        GGML_ASSERT(a >= 0 && a < cur_rows && b >= 0 && b < state_rows);
        std::memcpy(f32(state_kv) + int64_t(b) * n, f32(cur_kv) + int64_t(a) * n, size_t(n) * sizeof(float));
        std::memcpy(f32(state_score) + int64_t(b) * n, f32(cur_score) + int64_t(a) * n, size_t(n) * sizeof(float));
    }
}

// Writes normalised, rotated queries to dst and, as a side effect, one normalised, scaled and
// rotated kv row per token to the F16 cache. The heads share that kv row.
void vxg_dsv4_cpu_attn_prep(ggml_tensor* dst, int32_t rotated, float eps) {
    const ggml_tensor* q = dst->src[0];
    const float* kv = f32(dst->src[1]);
    const float* norm = f32(dst->src[2]);
    const ggml_tensor* table = dst->src[3];
    const int32_t* pos = i32(dst->src[4]);
    ggml_tensor* cache = dst->src[5];
    const int64_t* dest = static_cast<const int64_t*>(dst->src[6]->data);

    const int64_t D = q->ne[0], H = q->ne[1], T = q->ne[2];
    GGML_ASSERT(ggml_nelements(dst->src[4]) >= T && ggml_nelements(dst->src[6]) >= T);
    const int64_t cache_rows = rows_of(cache, D);
    std::vector<float> y(static_cast<size_t>(D));
    for (int64_t t = 0; t < T; ++t) {
        // One table row serves the token's queries and its kv row, so both are rotated by the same
        // angles.
        const float* pairs = table_row(table, rotated, pos[t]);
        for (int64_t h = 0; h < H; ++h) {
            const float* x = f32(q) + (t * H + h) * D;
            const float r = rms_scale(x, D, eps);
            float* out = f32(dst) + (t * H + h) * D;
            for (int64_t i = 0; i < D; ++i) out[i] = x[i] * r;
            if (pairs) rotate_forward(out, D, rotated, pairs);
        }
        const float* k = kv + t * D;
        const float r = rms_scale(k, D, eps);
        for (int64_t i = 0; i < D; ++i) y[size_t(i)] = (k[i] * r) * norm[i];
        if (pairs) rotate_forward(y.data(), D, rotated, pairs);
        // Checked before the write. If two tokens name the same row, the later one stays.
        GGML_ASSERT(dest[t] >= 0 && dest[t] < cache_rows);
        store_f16(f16(cache) + dest[t] * D, y.data(), D);
    }
}

// Undoes the rotation on each head's output and moves the groups outermost, so that each group's
// tokens lie together.
void vxg_dsv4_cpu_attn_finish(ggml_tensor* dst, int32_t rotated, int32_t groups, int32_t head_dim) {
    const ggml_tensor* in = dst->src[0];
    const ggml_tensor* table = dst->src[1];
    const int32_t* pos = i32(dst->src[2]);
    const int64_t D = head_dim, G = groups, T = in->ne[1];
    const int64_t H = D > 0 ? in->ne[0] / D : 0;
    if (T < 1 || H < 1 || D < 1 || G < 1) return;
    const int64_t c = H / G;
    GGML_ASSERT(ggml_nelements(dst->src[2]) >= T);
    for (int64_t t = 0; t < T; ++t) {
        const float* pairs = table_row(table, rotated, pos[t]);
        for (int64_t g = 0; g < G; ++g) {
            for (int64_t m = 0; m < c; ++m) {
                const float* x = f32(in) + t * in->ne[0] + (g * c + m) * D;
                // With T = 2, H = 8 and G = 2 there are 4 heads per group: token 1, group 1,
                // member 2 is head 6 of its input row and lands in slot 8 + 4 + 2 = 14.
                float* out = f32(dst) + (g * (T * c) + t * c + m) * D;
                std::memcpy(out, x, size_t(D) * sizeof(float));
                // Works on the copy in dst, so the input tensor keeps its values.
                if (pairs) rotate_inverse(out, D, rotated, pairs);
            }
        }
    }
}

}  // namespace vxg_dsv4
