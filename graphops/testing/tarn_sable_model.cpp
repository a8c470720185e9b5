/*
 * Builds a small transformer with seeded random weights and runs it two ways: as memory blocks and
 * an argument list for VXGgml_TarnSableModelForward, and as a plain evaluation in double to
 * compare against. TqsModel draws the full matrices once; share() cuts one rank's heads and
 * feed-forward rows out of them on first request, and args() points a call at those blocks.
 * TqsReference reads the same full matrices and keeps its own key and value history, so its
 * positions must be fed in order from zero. The caches of a share carry over from call to call
 * until clear_caches().
 */
#include "testing/tarn_sable_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "ggml.h"
#include "graphops.h"
#include "testing/model_weights.h"
#include "testing/moe_reference.h"

namespace vxg_test {

namespace {

// Caller memory on an aligned address, so every device type may read it in place.
struct Block {
    void* p = nullptr;
    size_t bytes = 0;
    Block(const void* src, size_t n) : bytes(n) {
        // At least 64 bytes are allocated, so a request for zero bytes still gets a block; only n
        // bytes are copied or cleared.
        p = VXGgml_AlignedAlloc(std::max<size_t>(n, 64));
        if (src)
            std::memcpy(p, src, n);
        else
            std::memset(p, 0, n);
    }
    ~Block() { VXGgml_AlignedFree(p); }
};

void append(std::vector<float>& a, const std::vector<float>& b) { a.insert(a.end(), b.begin(), b.end()); }

// Reciprocal of the root mean square. eps sits inside the root, so an all-zero vector does not
// divide by zero. For (3, 4) with eps 0 the mean square is 12.5 and the scale about 0.283.
double rms_scale(const double* x, int n, double eps) {
    double ss = 0;
    for (int i = 0; i < n; ++i) ss += x[i] * x[i];
    return 1.0 / std::sqrt(ss / n + eps);
}

// A null w leaves out the learned weights, as step() needs for embedded tokens.
std::vector<double> rms(const std::vector<double>& x, const std::vector<float>* w, double eps) {
    std::vector<double> y(x.size());
    const double s = rms_scale(x.data(), int(x.size()), eps);
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * s * (w ? double((*w)[i]) : 1.0);
    return y;
}

// The output width comes from the matrix size, so m must hold whole rows of x.size() values and x
// must not be empty: 1536 values with 32 inputs give 48 outputs.
std::vector<double> matvec(const std::vector<float>& m, const std::vector<double>& x) {
    const size_t in = x.size(), out = m.size() / in;
    std::vector<double> y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        double s = 0;
        for (size_t i = 0; i < in; ++i) s += double(m[o * in + i]) * x[i];
        y[o] = s;
    }
    return y;
}

// Adjacent pairs, as ggml's normal mode rotates them.
void rope_pairs(double* x, int dims, int pos, double base, double scale) {
    // Each pair turns more slowly than the one before. With dims 8, base 10000, scale 0.5 and pos
    // 2 the angles are 1, 0.1, 0.01 and 0.001.
    for (int i = 0; i < dims / 2; ++i) {
        const double theta = pos * scale * std::pow(base, -2.0 * i / dims);
        const double c = std::cos(theta), s = std::sin(theta), a = x[2 * i], b = x[2 * i + 1];
        x[2 * i] = a * c - b * s;
        x[2 * i + 1] = a * s + b * c;
    }
}

}  // namespace

// One rank's slices and caches. blocks owns the memory behind every pointer here, and args() hands
// out these arrays themselves, so a TqsArgs must not outlive its model.
struct TqsModel::Share {
    // One kind of matrix across the layers, as parallel arrays indexed by layer, because the
    // forward takes each property as its own array.
    struct Mat {
        std::vector<const void*> ptr;
        std::vector<int> type;
        std::vector<int64_t> ne0, ne1, bytes;
    };
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<const float*> attn_norm, q_norm, k_norm, post_attn, ffn_norm, post_ffn;
    // Filled by index in share() and read by the same index in args() and invoke(); a change of
    // order must be made in all three.
    std::array<Mat, 7> mats;
    std::vector<void*> k, v;
    std::vector<size_t> cache_bytes;
    int heads = 0, kv_heads = 0;
    // rank * 100 + degree, which tells shares apart as long as degree stays below 100.
    int key = -1;
    const void* output = nullptr;
    const void* table = nullptr;
    const float* output_norm = nullptr;
    int64_t output_bytes = 0, table_bytes = 0;

    // A null src gives zeroed memory, which is how the caches start.
    void* hold(const void* src, size_t bytes) {
        blocks.push_back(std::make_unique<Block>(src, bytes));
        return blocks.back()->p;
    }
    const float* hold(const std::vector<float>& v) {
        return static_cast<const float*>(hold(v.data(), v.size() * sizeof(float)));
    }
    // The row count is derived from the number of values and the input width in; bytes is the size
    // after encoding to type.
    void matrix(Mat& m, const std::vector<float>& values, int64_t in, int type) {
        const std::vector<uint8_t> bytes = encode_weights(values, type, in);
        m.ptr.push_back(hold(bytes.data(), bytes.size()));
        m.type.push_back(type);
        m.ne0.push_back(in);
        m.ne1.push_back(int64_t(values.size()) / in);
        m.bytes.push_back(int64_t(bytes.size()));
    }
};

// All draws share one generator, so their order is part of what a seed means: a draw added in the
// middle changes the weights that follow.
TqsModel::TqsModel(const TqsSpec& spec) : spec_(spec) {
    std::mt19937 rng(spec.seed);
    const int e = spec.embd, qw = spec.heads * spec.head_dim, kvw = spec.kv_heads * spec.head_dim;
    // Scaling by the root of the input width keeps products from growing with it; for 32 inputs
    // this is about 0.177. wo and down use their own input widths instead.
    const float ws = 1.0f / std::sqrt(float(e));
    for (int l = 0; l < layers(); ++l) {
        TqsLayerWeights w;
        w.attn_norm = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.q_norm = random_values(rng, size_t(spec.head_dim), 0.2f, 1.0f);
        w.k_norm = random_values(rng, size_t(spec.head_dim), 0.2f, 1.0f);
        w.post_attn = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.ffn_norm = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.post_ffn = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.wq = random_values(rng, size_t(qw) * e, ws);
        w.wk = random_values(rng, size_t(kvw) * e, ws);
        w.wv = random_values(rng, size_t(kvw) * e, ws);
        w.gate = random_values(rng, size_t(qw) * e, ws);
        w.wo = random_values(rng, size_t(e) * qw, 1.0f / std::sqrt(float(qw)));
        // One quantised matrix: the second layer's fused gate and up rows.
        w.gate_up = as_stored(random_values(rng, size_t(2 * spec.ffn) * e, ws), l == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32,
                              e);
        w.down = random_values(rng, size_t(e) * spec.ffn, 1.0f / std::sqrt(float(spec.ffn)));
        weights_.push_back(std::move(w));
    }
    table_ = random_values(rng, size_t(spec.table_rows) * e, 1.0f);
    output_ = random_values(rng, size_t(spec.vocab) * e, ws);
    output_norm_ = random_values(rng, size_t(e), 0.2f, 1.0f);
}

TqsModel::~TqsModel() = default;

// A ring layer falls back to the full capacity when ring_capacity is below 1. With the default
// spec layers 0 and 2 have 16 rows and layer 1 has 64.
int TqsModel::cache_rows(int l) const {
    return spec_.ring[size_t(l)] && spec_.ring_capacity >= 1 ? spec_.ring_capacity : spec_.kv_capacity;
}

// Built on first use and then kept, so later calls with the same rank and degree continue on the
// same caches. heads, kv_heads and ffn must be multiples of degree, since the divisions below drop
// a remainder.
TqsModel::Share& TqsModel::share(int rank, int degree) {
    for (auto& s : shares_)
        if (s->key == rank * 100 + degree) return *s;
    auto sh = std::make_unique<Share>();
    Share& s = *sh;
    s.key = rank * 100 + degree;
    const int e = spec_.embd, hd = spec_.head_dim, H = spec_.heads / degree, K = spec_.kv_heads / degree;
    const int F = spec_.ffn / degree, qw = spec_.heads * hd;
    s.heads = H;
    s.kv_heads = K;
    for (int l = 0; l < layers(); ++l) {
        const TqsLayerWeights& w = weights_[size_t(l)];
        s.attn_norm.push_back(s.hold(w.attn_norm));
        s.q_norm.push_back(s.hold(w.q_norm));
        s.k_norm.push_back(s.hold(w.k_norm));
        s.post_attn.push_back(s.hold(w.post_attn));
        s.ffn_norm.push_back(s.hold(w.ffn_norm));
        s.post_ffn.push_back(s.hold(w.post_ffn));
        // Ranges of this rank's heads in rows. For rank 1 of 2 with the default spec, queries take
        // 16 rows from row 16 and keys take 8 rows from row 8.
        const int q0 = rank * H * hd, qn = H * hd, k0 = rank * K * hd, kn = K * hd;
        s.matrix(s.mats[0], rows_of(w.wq, e, q0, qn), e, GGML_TYPE_F32);
        s.matrix(s.mats[1], rows_of(w.wk, e, k0, kn), e, GGML_TYPE_F32);
        s.matrix(s.mats[2], rows_of(w.wv, e, k0, kn), e, GGML_TYPE_F32);
        s.matrix(s.mats[3], rows_of(w.gate, e, q0, qn), e, GGML_TYPE_F32);
        // wo takes the heads as input, so it is cut by columns and its input width shrinks to qn;
        // the products of all ranks add up to the whole one. down is cut the same way.
        s.matrix(s.mats[4], columns_of(w.wo, qw, q0, qn), qn, GGML_TYPE_F32);
        // The fused matrix holds all gate rows and then all up rows, so a rank needs a piece of
        // each half. Rank 1 of 2 with ffn 24 joins rows 12 to 23 with rows 36 to 47.
        std::vector<float> gu = rows_of(w.gate_up, e, rank * F, F);
        append(gu, rows_of(w.gate_up, e, spec_.ffn + rank * F, F));
        // The type must agree with the one given to as_stored() in the constructor, or the library
        // and the reference could multiply by different values.
        s.matrix(s.mats[5], gu, e, l == 1 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32);
        s.matrix(s.mats[6], columns_of(w.down, spec_.ffn, rank * F, F), F, GGML_TYPE_F32);
        const size_t row = ggml_row_size(spec_.kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32, hd);
        // An F32 ring layer of the default spec takes 32 bytes * 16 rows * 2 heads = 1024 bytes.
        const size_t bytes = row * size_t(cache_rows(l)) * size_t(K);
        s.cache_bytes.push_back(bytes);
        s.k.push_back(s.hold(nullptr, bytes));
        s.v.push_back(s.hold(nullptr, bytes));
    }
    // The head, its norm and the embedding table are not divided; every share holds a full copy.
    s.output = s.hold(output_);
    s.output_bytes = int64_t(output_.size() * sizeof(float));
    s.output_norm = s.hold(output_norm_);
    s.table = s.hold(table_);
    s.table_bytes = int64_t(table_.size() * sizeof(float));
    // Moving the pointer leaves the Share where it is, so s stays valid, also when more shares are
    // added later.
    shares_.push_back(std::move(sh));
    return s;
}

TqsArgs TqsModel::args(int n_past, int rows, const int* tokens, float* hidden, float* logits, int rank,
                       int degree) {
    // The result points into this share. Capture, logits_all, tp_degree and plan_out keep their
    // defaults whatever the degree; a test that needs others sets them before invoke().
    Share& s = share(rank, degree);
    TqsArgs a;
    a.hidden = hidden;
    a.n_embd = spec_.embd;
    a.n_rows = rows;
    a.n_layers = layers();
    a.attn_norm = s.attn_norm.data();
    a.wq = s.mats[0].ptr.data();
    a.wk = s.mats[1].ptr.data();
    a.wv = s.mats[2].ptr.data();
    a.attn_gate = s.mats[3].ptr.data();
    a.wo = s.mats[4].ptr.data();
    a.gate_up = s.mats[5].ptr.data();
    a.down = s.mats[6].ptr.data();
    for (size_t i = 0; i < 7; ++i) {
        a.type[i] = s.mats[i].type.data();
        a.ne0[i] = s.mats[i].ne0.data();
        a.ne1[i] = s.mats[i].ne1.data();
        a.bytes[i] = s.mats[i].bytes.data();
    }
    a.eps = spec_.eps;
    a.post_eps = spec_.post_eps;
    a.rope_base = spec_.rope_base;
    a.rope_scale = spec_.rope_scale;
    a.attn_scale = spec_.attn_scale;
    a.logit_scale = spec_.logit_scale;
    a.softcap = spec_.softcap;
    a.q_norm = s.q_norm.data();
    a.k_norm = s.k_norm.data();
    a.post_attn = s.post_attn.data();
    a.ffn_norm = s.ffn_norm.data();
    a.post_ffn = s.post_ffn.data();
    a.k_caches = s.k.data();
    a.v_caches = s.v.data();
    a.swa = spec_.ring.data();
    a.n_heads = s.heads;
    a.n_kv_heads = s.kv_heads;
    a.head_dim = spec_.head_dim;
    a.kv_capacity = spec_.kv_capacity;
    a.ring_capacity = spec_.ring_capacity;
    a.n_past = n_past;
    a.window = spec_.window;
    a.kv_type = spec_.kv_type;
    a.logits = logits;
    // Without logits the vocabulary size and both head pointers are cleared, while the type and
    // extents stay filled in.
    a.n_vocab = logits ? spec_.vocab : 0;
    a.output = logits ? s.output : nullptr;
    a.output_type = GGML_TYPE_F32;
    a.output_ne0 = spec_.embd;
    a.output_ne1 = spec_.vocab;
    a.output_bytes = s.output_bytes;
    a.output_norm = logits ? s.output_norm : nullptr;
    if (tokens) {
        a.table = s.table;
        a.table_type = GGML_TYPE_F32;
        a.table_ne0 = spec_.embd;
        a.table_ne1 = spec_.table_rows;
        a.table_bytes = s.table_bytes;
        a.tokens = tokens;
    }
    return a;
}

// The arguments go by position and many neighbours share a type, so the compiler would not notice
// a swap. Each matrix passes type, ne0, ne1 and bytes together, in the order of TqsArgs::type.
int TqsArgs::invoke() const {
    return VXGgml_TarnSableModelForward(
        hidden, n_embd, n_rows, n_layers, attn_norm, wq, wk, wv, eps, post_eps, rope_base, rope_scale, attn_scale,
        logit_scale, softcap, attn_gate, q_norm, k_norm, wo, post_attn, ffn_norm, gate_up, down, post_ffn, k_caches,
        v_caches, swa, type[0], ne0[0], ne1[0], bytes[0], type[1], ne0[1], ne1[1], bytes[1], type[2], ne0[2],
        ne1[2], bytes[2], type[3], ne0[3], ne1[3], bytes[3], type[4], ne0[4], ne1[4], bytes[4], type[5], ne0[5],
        ne1[5], bytes[5], type[6], ne0[6], ne1[6], bytes[6], n_heads, n_kv_heads, head_dim, kv_capacity,
        ring_capacity, n_past, window, kv_type, logits, n_vocab, output, output_type, output_ne0, output_ne1,
        output_bytes, output_norm, capture, capture_layers, n_capture, table, table_type, table_ne0, table_ne1,
        table_bytes, tokens, logits_all, tp_degree, plan_out);
}

std::vector<float> TqsModel::cache(int l, bool values, int rank, int degree) {
    Share& s = share(rank, degree);
    void* p = values ? s.v[size_t(l)] : s.k[size_t(l)];
    // Where the device keeps a copy, the rows written are there.
    VXGgml_SyncHostBuffer(p, s.cache_bytes[size_t(l)]);
    // The same product that sized the cache in share(), counted in elements instead of bytes.
    const size_t n = size_t(cache_rows(l)) * size_t(s.kv_heads) * size_t(spec_.head_dim);
    std::vector<float> out(n);
    if (spec_.kv_type == 1) {
        const ggml_fp16_t* h = static_cast<const ggml_fp16_t*>(p);
        for (size_t i = 0; i < n; ++i) out[i] = ggml_fp16_to_fp32(h[i]);
    } else {
        std::memcpy(out.data(), p, n * sizeof(float));
    }
    return out;
}

void TqsModel::clear_caches() {
    for (auto& s : shares_)
        for (size_t l = 0; l < s->k.size(); ++l) {
            const int64_t offset = 0, length = int64_t(s->cache_bytes[l]);
            // The host memory is cleared before the upload, which covers the whole cache as one
            // range from offset 0.
            for (void* p : {s->k[l], s->v[l]}) {
                std::memset(p, 0, s->cache_bytes[l]);
                VXGgml_UploadHostBufferRanges(p, &offset, &length, 1);
            }
        }
}

// Ids lie in 0 to table_rows - 1, and the same seed repeats the same list.
std::vector<int> TqsModel::tokens(int n, unsigned seed) const {
    std::mt19937 rng(seed);
    std::vector<int> t(static_cast<size_t>(n));
    for (int& v : t) v = int(rng() % unsigned(spec_.table_rows));
    return t;
}

std::vector<float> TqsModel::rows(int n, unsigned seed) const {
    return seeded_values(size_t(n) * size_t(spec_.embd), seed, 1.0f);
}

// Keeps a reference to the model, which must outlive this object. Only the layer dimension is
// sized here; step() appends the positions.
TqsReference::TqsReference(const TqsModel& m) : m_(m) {
    k_.resize(size_t(m.layers()));
    v_.resize(size_t(m.layers()));
}

// Nothing is checked: p must be below position(). Unlike a ring cache, the history keeps every
// position.
const std::vector<double>& TqsReference::kv(int l, bool values, int p, int h) const {
    return (values ? v_ : k_)[size_t(l)][size_t(p)][size_t(h)];
}

// Each layer runs normalised input, gated attention, a second norm and a residual add, then the
// same pattern around the feed-forward. A non-null row takes precedence and token is ignored.
// Every call appends to the history and advances the position, so a position cannot be run again
// on the same object.
std::vector<double> TqsReference::step(int token, const float* row, std::vector<double>* hidden) {
    const TqsSpec& s = m_.spec_;
    const int e = s.embd, hd = s.head_dim, H = s.heads, K = s.kv_heads, F = s.ffn, p = pos_;
    std::vector<double> x(static_cast<size_t>(e));
    if (row) {
        for (int i = 0; i < e; ++i) x[size_t(i)] = row[i];
    } else {
        for (int i = 0; i < e; ++i) x[size_t(i)] = m_.table_[size_t(token) * e + i];
        // Only embedded tokens are normalised here; a hidden row enters the first layer unchanged.
        x = rms(x, nullptr, s.eps);
    }
    inputs_.clear();
    for (int l = 0; l < m_.layers(); ++l) {
        inputs_.push_back(x);
        const TqsLayerWeights& w = m_.weights_[size_t(l)];
        const bool ring = s.ring[size_t(l)] != 0;
        const std::vector<double> h = rms(x, &w.attn_norm, s.eps);
        std::vector<double> q = matvec(w.wq, h), k = matvec(w.wk, h), v = matvec(w.wv, h), g = matvec(w.gate, h);
        auto head_norm = [&](std::vector<double>& t, int heads, const std::vector<float>& nw) {
            for (int hh = 0; hh < heads; ++hh) {
                double* d = t.data() + hh * hd;
                const double sc = rms_scale(d, hd, s.eps);
                for (int i = 0; i < hd; ++i) d[i] *= sc * nw[size_t(i)];
                // Only ring layers rotate, after the norm, so the keys kept in the history are
                // already rotated.
                if (ring) rope_pairs(d, hd, p, s.rope_base, s.rope_scale);
            }
        };
        head_norm(q, H, w.q_norm);
        head_norm(k, K, w.k_norm);
        std::vector<std::vector<double>> kh(static_cast<size_t>(K)), vh(static_cast<size_t>(K));
        for (int kk = 0; kk < K; ++kk) {
            kh[size_t(kk)].assign(k.begin() + kk * hd, k.begin() + (kk + 1) * hd);
            vh[size_t(kk)].assign(v.begin() + kk * hd, v.begin() + (kk + 1) * hd);
        }
        // Stored before the attention loop, because a position also attends to itself.
        k_[size_t(l)].push_back(kh);
        v_[size_t(l)].push_back(vh);
        // First visible position. With window 6, position 9 sees 4 to 9 and position 5 still sees
        // 0 to 5; layers without a ring see everything.
        const int first = ring && s.window >= 1 && p >= s.window ? p - s.window + 1 : 0;
        std::vector<double> att(size_t(H * hd), 0.0);
        for (int hh = 0; hh < H; ++hh) {
            // Consecutive query heads share a key head: with 4 and 2, heads 0 and 1 use 0, heads 2
            // and 3 use 1. H must be a multiple of K.
            const int kvh = hh / (H / K);
            std::vector<double> sc;
            double mx = -1e300;
            for (int t = first; t <= p; ++t) {
                double d = 0;
                for (int i = 0; i < hd; ++i) d += q[size_t(hh * hd + i)] * k_[size_t(l)][size_t(t)][size_t(kvh)][size_t(i)];
                // Minus infinity becomes weight 0 after the exponential. Another key must remain
                // visible, or the sum below would be zero.
                if (l == hide.layer && p == hide.query && t == hide.key) d = -HUGE_VAL;
                sc.push_back(d * s.attn_scale);
                mx = std::max(mx, sc.back());
            }
            double sum = 0;
            // Subtracting the maximum makes the largest term 1, so the exponential cannot
            // overflow. sc then holds unnormalised weights, divided by sum where they are used.
            for (double& v2 : sc) sum += (v2 = std::exp(v2 - mx));
            for (int t = first; t <= p; ++t)
                for (int i = 0; i < hd; ++i)
                    att[size_t(hh * hd + i)] +=
                        sc[size_t(t - first)] / sum * v_[size_t(l)][size_t(t)][size_t(kvh)][size_t(i)];
        }
        // The sigmoid gate comes from the normalised layer input, not from the attention result.
        for (size_t i = 0; i < att.size(); ++i) att[i] *= 1.0 / (1.0 + std::exp(-g[i]));
        const std::vector<double> o = rms(matvec(w.wo, att), &w.post_attn, s.post_eps);
        std::vector<double> x1(static_cast<size_t>(e));
        for (int i = 0; i < e; ++i) x1[size_t(i)] = o[size_t(i)] + x[size_t(i)];
        std::vector<double> in = rms(x1, &w.ffn_norm, s.eps);
        if (l == tip.layer && p == tip.position) {
            double top = 0;
            // Largest magnitude over the whole normalised vector; if it is 2.54, the chosen input
            // moves by 0.02. The default layer and position of -1 never match.
            for (double z : in) top = std::max(top, std::fabs(z));
            in[size_t(tip.index)] += top / 127;
        }
        const std::vector<double> gu = matvec(w.gate_up, in);
        std::vector<double> f(static_cast<size_t>(F));
        for (int i = 0; i < F; ++i) {
            const double a = gu[size_t(i)];
            // SiLU of the gate row times the matching up row, which lies F entries further on.
            f[size_t(i)] = a / (1.0 + std::exp(-a)) * gu[size_t(F + i)];
        }
        const std::vector<double> d = rms(matvec(w.down, f), &w.post_ffn, s.post_eps);
        for (int i = 0; i < e; ++i) x[size_t(i)] = d[size_t(i)] + x1[size_t(i)];
    }
    // Taken before the output norm.
    if (hidden) *hidden = x;
    std::vector<double> y = matvec(m_.output_, rms(x, &m_.output_norm_, s.eps));
    for (double& v : y) {
        // The scale is applied before the cap: a raw 15 scaled by 0.8 is 12, and a cap of 6 turns
        // that into about 5.78. Values of zero or below switch either step off.
        if (s.logit_scale > 0 && s.logit_scale != 1.0f) v *= s.logit_scale;
        if (s.softcap > 0) v = s.softcap * std::tanh(v / s.softcap);
    }
    ++pos_;
    return y;
}

// A size mismatch returns 1e30, so it fails any sensible bound instead of reading past the end.
double tqs_max_diff(const std::vector<float>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return 1e30;
    double d = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // std::max would pass over a NaN: an output never written must not compare as close.
        if (!std::isfinite(got[i])) return 1e30;
        // Absolute for small expected values and relative for large ones: 0.6 against 0.5 and 11
        // against 10 both give 0.1.
        d = std::max(d, std::fabs(double(got[i]) - want[i]) / std::max(1.0, std::fabs(want[i])));
    }
    return d;
}

// Widening float to double is exact, so the comparison itself adds no rounding to want.
double tqs_max_diff(const std::vector<float>& got, const std::vector<float>& want) {
    return tqs_max_diff(got, std::vector<double>(want.begin(), want.end()));
}

}  // namespace vxg_test
