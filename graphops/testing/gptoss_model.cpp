/*
 * Builds a small random GPT-OSS model, presents it to the library as layer records, and computes
 * the expected result separately in double. The constructor draws the full weights once; records
 * cuts and encodes them for one rank of a given degree, and gptoss_reference reads the same uncut
 * floats. The prefill and decode wrappers pass those records with the shared LM head and final
 * norm. The records hold raw pointers into memory the model owns, so they must not be used after
 * it is destroyed.
 */
#include "testing/gptoss_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <numeric>
#include <random>

#include "ggml.h"
#include "graphops.h"
#include "testing/model_weights.h"
#include "testing/moe_reference.h"

namespace vxg_test {

namespace {

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b, const std::vector<float>& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// The factor is 1 / sqrt(mean square + eps); for {3, 4} the mean square is 12.5 and the factor
// about 0.283. The caller multiplies in the learned norm weights itself.
double rms_scale(const std::vector<double>& x, double eps) {
    double s = 0;
    for (double v : x) s += v * v;
    return 1.0 / std::sqrt(s / double(x.size()) + eps);
}

// m is row-major, and offset counts elements, not bytes, so that one expert's matrix can be picked
// out of a stack of them.
std::vector<double> matvec(const std::vector<float>& m, size_t offset, int64_t rows, int64_t cols,
                           const std::vector<double>& x) {
    std::vector<double> y(size_t(rows), 0.0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) y[size_t(r)] += double(m[offset + size_t(r * cols + c)]) * x[size_t(c)];
    return y;
}

// An empty b stands for no bias and leaves y as it is.
void add_to(std::vector<double>& y, const std::vector<float>& b, size_t offset = 0) {
    if (b.empty()) return;
    for (size_t i = 0; i < y.size(); ++i) y[i] += b[offset + i];
}

// ggml's NeoX rotation with YaRN scaling (extrapolation factor 1, beta 32 and 1).
void rope_neox(double* x, int n_dims, int64_t pos, const GptOssSpec& s, int n_ctx_orig) {
    // Gives the fractional pair index whose angle makes n_rot full turns over n_ctx_orig
    // positions. Fast pairs have low indices, so 32 turns yields the lower bound and 1 turn the
    // upper one.
    auto corr_dim = [&](double n_rot) {
        return n_dims * std::log(n_ctx_orig / (n_rot * 2 * M_PI)) / (2 * std::log(double(s.freq_base)));
    };
    const double lo = std::max(0.0, std::floor(corr_dim(32.0)));
    const double hi = std::min(double(n_dims - 1), std::ceil(corr_dim(1.0)));
    // With freq_scale 1 the logarithm is 0 and the magnitude stays 1; with 1/32 it becomes about
    // 1.347.
    const double mscale = 1.0 + 0.1 * std::log(1.0 / s.freq_scale);
    for (int i0 = 0; i0 < n_dims; i0 += 2) {
        const double extrap = double(pos) * std::pow(double(s.freq_base), -double(i0) / n_dims);
        const double interp = s.freq_scale * extrap;
        // The ramp runs from 0 at pair lo to 1 at pair hi. Pairs up to lo keep the unscaled angle,
        // pairs from hi on take the one scaled by freq_scale, and those between blend the two. The
        // 0.001 floor avoids a division by zero when both bounds meet.
        const double y = (i0 / 2 - lo) / std::max(0.001, hi - lo);
        const double mix = 1.0 - std::min(1.0, std::max(0.0, y));
        const double theta = interp * (1 - mix) + extrap * mix;
        const double c = std::cos(theta) * mscale, sn = std::sin(theta) * mscale;
        // NeoX layout pairs element i with element i + n_dims / 2, not with its neighbour. With
        // n_dims 8, element 1 turns with element 5. Elements from n_dims on are left alone.
        const int i = i0 / 2;
        const double a = x[i], b = x[i + n_dims / 2];
        x[i] = a * c - b * sn;
        x[i + n_dims / 2] = a * sn + b * c;
    }
}

// A trip through half precision gives the value an F16 cache would hold.
double round_f16(double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v))); }

constexpr int kRopeCtxOrig = 4096;
constexpr float kEps = 1e-5f, kAlpha = 1.702f, kLimit = 7.0f;

}  // namespace

// Everything the records of one rank point to. Growing an outer vector moves the inner ones, which
// keep their heap storage, so pointers handed out earlier stay valid while further layers are
// added. The inner vectors themselves must not be resized.
struct GptOssModel::Share {
    int rank = 0, degree = 1;
    std::vector<VXGgmlGptOssLayerDesc> records;
    std::vector<std::vector<uint8_t>> blobs;  // weight bytes
    std::vector<std::vector<float>> floats;   // F32 operands
    std::vector<std::vector<uint8_t>> k_caches, v_caches;

    const void* keep_bytes(std::vector<uint8_t> b) {
        blobs.push_back(std::move(b));
        return blobs.back().data();
    }
    const void* keep_floats(std::vector<float> f) {
        // An absent operand becomes a null pointer in the record.
        if (f.empty()) return nullptr;
        floats.push_back(std::move(f));
        return floats.back().data();
    }
};

GptOssModel::GptOssModel(const GptOssSpec& spec) : spec_(spec) {
    // One generator feeds all weights in sequence, so adding, removing or reordering a draw
    // changes every weight drawn after it for the same seed.
    std::mt19937 rng(spec.seed);
    const GptOssSpec& s = spec_;
    const int64_t q = int64_t(s.heads) * s.head_dim, kv = int64_t(s.kv_heads) * s.head_dim;
    for (int l = 0; l < s.layers; ++l) {
        GptOssLayerWeights w;
        // Norm weights are scattered around 1, so normalised activations keep roughly their scale.
        auto norm = [&](size_t n) {
            auto v = random_values(rng, n, 0.2f);
            for (float& x : v) x += 1.0f;
            return v;
        };
        w.attn_norm = norm(size_t(s.hidden));
        w.wq = as_stored(random_values(rng, size_t(q * s.hidden), 0.25f), s.attn_type, s.hidden);
        w.wk = as_stored(random_values(rng, size_t(kv * s.hidden), 0.25f), s.attn_type, s.hidden);
        w.wv = as_stored(random_values(rng, size_t(kv * s.hidden), 0.25f), s.attn_type, s.hidden);
        w.bq = random_values(rng, size_t(q), 0.1f);
        w.bk = random_values(rng, size_t(kv), 0.1f);
        w.bv = random_values(rng, size_t(kv), 0.1f);
        // Unlike the other projections, wo maps from the heads to the hidden width, so its row
        // length is q.
        w.wo = as_stored(random_values(rng, size_t(s.hidden * q), 0.2f), s.attn_type, q);
        w.bo = random_values(rng, size_t(s.hidden), 0.1f);
        w.sinks = random_values(rng, size_t(s.heads), 1.0f);
        w.ffn_norm = norm(size_t(s.hidden));
        w.router = random_values(rng, size_t(s.experts * s.hidden), 0.5f);
        w.router_bias = random_values(rng, size_t(s.experts), 0.1f);
        const size_t e = size_t(s.experts);
        // All experts lie one after another in a single matrix: expert e owns the rows from e *
        // width on. down has hidden rows per expert instead.
        w.gate = as_stored(random_values(rng, e * s.width * s.hidden, 0.25f), s.expert_type, s.hidden);
        w.up = as_stored(random_values(rng, e * s.width * s.hidden, 0.25f), s.expert_type, s.hidden);
        w.down = as_stored(random_values(rng, e * s.hidden * s.width, 0.25f), s.expert_type, s.width);
        w.gate_bias = random_values(rng, e * s.width, 0.2f);
        w.up_bias = random_values(rng, e * s.width, 0.2f);
        w.down_bias = random_values(rng, e * s.hidden, 0.1f);
        weights_.push_back(std::move(w));
    }
    lm_head_ = as_stored(random_values(rng, size_t(s.vocab * s.hidden), 0.3f), s.lm_type, s.hidden);
    lm_head_bytes_ = encode_weights(lm_head_, s.lm_type, s.hidden);
    final_norm_ = random_values(rng, size_t(s.hidden), 0.2f);
    for (float& x : final_norm_) x += 1.0f;
}

// The body runs before the members are destroyed, so every pointer is still valid when the library
// is told to drop what it holds for it. KV caches, weights and float operands of each share go
// first, then the LM head and final norm that the shares have in common, and the decode cache is
// reset last.
GptOssModel::~GptOssModel() {
    auto drop = [](const void* p) {
        if (p) VXGgml_InvalidateHostBuffer(const_cast<void*>(p));
    };
    for (auto& share : shares_) {
        for (auto& r : share->records) VXGgml_GptOssInvalidateKvCache(r.k_cache, r.v_cache);
        for (auto& b : share->blobs) drop(b.data());
        for (auto& f : share->floats) drop(f.data());
    }
    drop(lm_head_bytes_.data());
    drop(final_norm_.data());
    VXGgml_GptOssResetDecodeCache();
}

// Builds the records of one rank on first request and returns the same ones later, so their KV
// contents carry over between calls. Each share is allocated separately, which keeps the returned
// reference valid when other ranks are added.
std::vector<VXGgmlGptOssLayerDesc>& GptOssModel::records(int rank, int degree) {
    for (auto& share : shares_)
        if (share->rank == rank && share->degree == degree) return share->records;
    auto share = std::make_unique<Share>();
    share->rank = rank;
    share->degree = degree;
    const GptOssSpec& s = spec_;
    // degree should divide the heads, KV heads and experts evenly, as integer division drops a
    // remainder. With 8 heads of dimension 32, degree 2 and rank 1, nh is 4 and h0 is 4, so the
    // rank takes wq rows 128 to 255.
    const int hd = s.head_dim, nh = s.heads / degree, nkv = s.kv_heads / degree, ne = s.experts / degree;
    const int64_t h0 = int64_t(rank) * nh, g0 = int64_t(rank) * nkv, e0 = int64_t(rank) * ne;
    const int64_t row_bytes = int64_t(ggml_row_size(ggml_type(s.kv_type), hd));
    for (int l = 0; l < s.layers; ++l) {
        const GptOssLayerWeights& w = weights_[size_t(l)];
        VXGgmlGptOssLayerDesc d{};
        d.size = 504;
        d.hidden = s.hidden;
        d.n_heads = nh;
        d.n_kv_heads = nkv;
        d.head_dim = hd;
        d.cache_rows = s.cache_rows;
        // Only layer 0 uses the sliding window. gptoss_reference repeats this rule, so the two
        // must change together.
        d.sliding = l == 0;
        d.window = s.window;
        d.rope_dims = s.rope_dims;
        d.rope_ctx_orig = kRopeCtxOrig;
        d.kv_type = s.kv_type;
        // This is the full count, not the rank's share: the router below is kept whole, while
        // gate, up and down hold only ne experts.
        d.n_experts = s.experts;
        d.n_experts_used = s.used;
        d.rms_eps = kEps;
        d.rope_freq_base = s.freq_base;
        d.rope_freq_scale = s.freq_scale;
        d.swiglu_alpha = kAlpha;
        d.swiglu_limit = kLimit;

        const auto wq = rows_of(w.wq, s.hidden, h0 * hd, int64_t(nh) * hd);
        const auto wk = rows_of(w.wk, s.hidden, g0 * hd, int64_t(nkv) * hd);
        const auto wv = rows_of(w.wv, s.hidden, g0 * hd, int64_t(nkv) * hd);
        const auto bq = rows_of(w.bq, 1, h0 * hd, int64_t(nh) * hd);
        const auto bk = rows_of(w.bk, 1, g0 * hd, int64_t(nkv) * hd);
        const auto bv = rows_of(w.bv, 1, g0 * hd, int64_t(nkv) * hd);
        // Fusing also applies to layer 0 alone, so with more than one layer a fused model
        // exercises both record forms.
        const bool fused = s.fused_qkv && l == 0;
        d.separate_qkv = !fused;
        d.wq_type = d.wk_type = d.wv_type = d.wo_type = s.attn_type;
        auto set_weight = [&](const std::vector<float>& m, int type, int64_t ne0, const void*& ptr, int64_t& out_ne0,
                              int64_t& out_ne1, int64_t& bytes) {
            auto b = encode_weights(m, type, ne0);
            out_ne0 = ne0;
            out_ne1 = int64_t(m.size()) / ne0;
            // The size has to be taken before the move on the next line empties b.
            bytes = int64_t(b.size());
            ptr = share->keep_bytes(std::move(b));
        };
        if (fused) {
            // The rows of q, k and v are stacked in that order into one tensor, as are their
            // biases. The separate k and v fields stay null from the record's zero initialisation.
            set_weight(concat(wq, wk, wv), s.attn_type, s.hidden, d.wq, d.wq_ne0, d.wq_ne1, d.wq_bytes);
            d.bq = share->keep_floats(concat(bq, bk, bv));
        } else {
            set_weight(wq, s.attn_type, s.hidden, d.wq, d.wq_ne0, d.wq_ne1, d.wq_bytes);
            set_weight(wk, s.attn_type, s.hidden, d.wk, d.wk_ne0, d.wk_ne1, d.wk_bytes);
            set_weight(wv, s.attn_type, s.hidden, d.wv, d.wv_ne0, d.wv_ne1, d.wv_bytes);
            d.bq = share->keep_floats(bq);
            d.bk = share->keep_floats(bk);
            d.bv = share->keep_floats(bv);
        }
        // wo takes the heads as input, so it is cut by columns where wq is cut by rows. Each rank
        // then produces a partial output of full hidden width, and the partial outputs add up to
        // the whole product.
        set_weight(columns_of(w.wo, int64_t(s.heads) * hd, h0 * hd, int64_t(nh) * hd), s.attn_type, int64_t(nh) * hd,
                   d.wo, d.wo_ne0, d.wo_ne1, d.wo_bytes);
        d.bo = share->keep_floats(w.bo);
        d.sinks = share->keep_floats(rows_of(w.sinks, 1, h0, nh));
        d.attn_norm = share->keep_floats(w.attn_norm);
        d.ffn_norm = share->keep_floats(w.ffn_norm);
        d.router = share->keep_floats(w.router);
        d.router_bias = share->keep_floats(w.router_bias);
        d.gate_type = d.up_type = d.down_type = s.expert_type;
        // Receives the row count over all the rank's experts and is then ignored, because the
        // record wants rows per expert. With 4 experts of width 32 it becomes 128, while gate_ne1
        // is set to 32.
        int64_t ne1 = 0;
        set_weight(rows_of(w.gate, s.hidden, e0 * s.width, int64_t(ne) * s.width), s.expert_type, s.hidden,
                   d.gate_exps, d.gate_ne0, ne1, d.gate_bytes);
        d.gate_ne1 = s.width;
        set_weight(rows_of(w.up, s.hidden, e0 * s.width, int64_t(ne) * s.width), s.expert_type, s.hidden, d.up_exps,
                   d.up_ne0, ne1, d.up_bytes);
        d.up_ne1 = s.width;
        set_weight(rows_of(w.down, s.width, e0 * s.hidden, int64_t(ne) * s.hidden), s.expert_type, s.width,
                   d.down_exps, d.down_ne0, ne1, d.down_bytes);
        d.down_ne1 = s.hidden;
        // Expert biases have one row per expert, so they are cut by expert index and not by weight
        // row.
        d.gate_bias = share->keep_floats(rows_of(w.gate_bias, s.width, e0, ne));
        d.up_bias = share->keep_floats(rows_of(w.up_bias, s.width, e0, ne));
        d.down_bias = share->keep_floats(rows_of(w.down_bias, s.hidden, e0, ne));

        // The caches start zeroed and hold only the rank's KV heads. For 2 KV heads, 16 cache rows
        // and F16 heads of dimension 32, a row takes 64 bytes and each cache 2048.
        share->k_caches.emplace_back(size_t(nkv) * s.cache_rows * row_bytes, 0);
        share->v_caches.emplace_back(size_t(nkv) * s.cache_rows * row_bytes, 0);
        d.k_cache = share->k_caches.back().data();
        d.v_cache = share->v_caches.back().data();
        share->records.push_back(d);
    }
    shares_.push_back(std::move(share));
    return shares_.back()->records;
}

std::vector<uint8_t>& GptOssModel::cache(int layer, bool values, int rank, int degree) {
    // Makes sure the share exists, so that the loop below finds it even when this rank was never
    // requested before.
    records(rank, degree);
    for (auto& share : shares_)
        if (share->rank == rank && share->degree == degree)
            return values ? share->v_caches[size_t(layer)] : share->k_caches[size_t(layer)];
    return shares_.front()->k_caches.front();
}

int GptOssModel::prefill(std::vector<VXGgmlGptOssLayerDesc>& r, const std::vector<float>& x, int start, int n,
                         std::vector<float>& logits) const {
    // NaN in every slot makes a logit the call leaves unwritten show up in any comparison.
    logits.assign(size_t(spec_.vocab), std::numeric_limits<float>::quiet_NaN());
    // x holds the whole sequence and start picks the chunk: with start 3 and hidden 64 the input
    // begins at float 192. The same start is passed on as the position, so chunks should be run in
    // order on the same records.
    return VXGgml_GptOssModelPrefill(r.data(), int(r.size()), x.data() + size_t(start) * spec_.hidden, spec_.hidden, n,
                                     start, logits.data(), spec_.vocab, lm_head_bytes_.data(), spec_.lm_type,
                                     spec_.hidden, spec_.vocab, int64_t(lm_head_bytes_.size()), final_norm_.data());
}

int GptOssModel::prefill_plan(std::vector<VXGgmlGptOssLayerDesc>& r, const std::vector<float>& x, int start, int n,
                              std::vector<float>& logits, int degree, void** plan) const {
    logits.assign(size_t(spec_.vocab), std::numeric_limits<float>::quiet_NaN());
    return VXGgml_GptOssModelPrefillTP(r.data(), int(r.size()), x.data() + size_t(start) * spec_.hidden, spec_.hidden,
                                       n, start, logits.data(), spec_.vocab, lm_head_bytes_.data(), spec_.lm_type,
                                       spec_.hidden, spec_.vocab, int64_t(lm_head_bytes_.size()), final_norm_.data(),
                                       degree, plan);
}

// x is taken by value, so the caller's row cannot be changed by the call; decode_plan passes the
// caller's own buffer instead.
int GptOssModel::decode(std::vector<VXGgmlGptOssLayerDesc>& r, std::vector<float> x, int position,
                        std::vector<float>& logits) const {
    logits.assign(size_t(spec_.vocab), std::numeric_limits<float>::quiet_NaN());
    return VXGgml_GptOssModelDecode(r.data(), int(r.size()), x.data(), spec_.hidden, position, logits.data(),
                                    spec_.vocab, lm_head_bytes_.data(), spec_.lm_type, spec_.hidden, spec_.vocab,
                                    int64_t(lm_head_bytes_.size()), final_norm_.data());
}

int GptOssModel::decode_plan(std::vector<VXGgmlGptOssLayerDesc>& r, std::vector<float>& x, int position,
                             std::vector<float>& logits, int degree, void** plan) const {
    logits.assign(size_t(spec_.vocab), std::numeric_limits<float>::quiet_NaN());
    return VXGgml_GptOssModelDecodeTP(r.data(), int(r.size()), x.data(), spec_.hidden, position, logits.data(),
                                      spec_.vocab, lm_head_bytes_.data(), spec_.lm_type, spec_.hidden, spec_.vocab,
                                      int64_t(lm_head_bytes_.size()), final_norm_.data(), degree, plan);
}

// The generator is local, so a seed gives the same inputs whatever was drawn for the weights.
std::vector<float> GptOssModel::inputs(int n_tokens, unsigned seed) const {
    std::mt19937 rng(seed);
    return random_values(rng, size_t(n_tokens) * spec_.hidden, 1.0f);
}

std::vector<float> token_row(const std::vector<float>& x, int p, int hidden) {
    return std::vector<float>(x.begin() + size_t(p) * hidden, x.begin() + size_t(p + 1) * hidden);
}

std::vector<double> widened(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// Runs the uncut model over positions 0 to n - 1, layer by layer, without any chunking or rank
// split. Keys and values are kept per layer and position, KV heads side by side, for comparison
// with the caches; logits are kept for every position.
GptOssReference gptoss_reference(const GptOssModel& m, const std::vector<float>& x, int n) {
    const GptOssSpec& s = m.spec();
    const int hd = s.head_dim, nh = s.heads, nkv = s.kv_heads, H = s.hidden;
    GptOssReference ref;
    ref.k.assign(size_t(s.layers), {});
    ref.v.assign(size_t(s.layers), {});
    // A size does not convert implicitly to a row, so the braces pick the size constructor and
    // give n empty rows, not one row of n values.
    std::vector<std::vector<double>> state{size_t(n)};
    for (int p = 0; p < n; ++p) state[size_t(p)].assign(x.begin() + size_t(p) * H, x.begin() + size_t(p + 1) * H);
    for (int l = 0; l < s.layers; ++l) {
        const GptOssLayerWeights& w = m.weights()[size_t(l)];
        std::vector<std::vector<double>> qs{size_t(n)};
        // Queries, keys and values of all positions are computed before any attention, because the
        // second loop adds its results to state in place.
        for (int p = 0; p < n; ++p) {
            std::vector<double> a = state[size_t(p)];
            const double sc = rms_scale(a, kEps);
            for (int i = 0; i < H; ++i) a[size_t(i)] *= sc * w.attn_norm[size_t(i)];
            auto q = matvec(w.wq, 0, int64_t(nh) * hd, H, a);
            auto k = matvec(w.wk, 0, int64_t(nkv) * hd, H, a);
            auto v = matvec(w.wv, 0, int64_t(nkv) * hd, H, a);
            add_to(q, w.bq);
            add_to(k, w.bk);
            add_to(v, w.bv);
            for (int h = 0; h < nh; ++h) rope_neox(&q[size_t(h * hd)], s.rope_dims, p, s, kRopeCtxOrig);
            for (int h = 0; h < nkv; ++h) rope_neox(&k[size_t(h * hd)], s.rope_dims, p, s, kRopeCtxOrig);
            // Rounding comes after the rotation, since the cache stores rotated keys. Queries are
            // never cached and keep full precision.
            if (s.kv_type == 1)
                for (auto* vec : {&k, &v})
                    for (double& e : *vec) e = round_f16(e);
            qs[size_t(p)] = std::move(q);
            ref.k[size_t(l)].push_back(std::move(k));
            ref.v[size_t(l)].push_back(std::move(v));
        }
        for (int p = 0; p < n; ++p) {
            const bool sliding = l == 0;
            // The window counts the current position: with window 4, position 9 sees 6 to 9, and
            // position 3 still sees everything from 0.
            const int first = sliding && p >= s.window ? p - s.window + 1 : 0;
            std::vector<double> o(size_t(nh) * hd, 0.0);
            for (int h = 0; h < nh; ++h) {
                // Consecutive query heads share one KV head: with 8 heads and 2 KV heads, heads 0
                // to 3 use KV head 0 and heads 4 to 7 use KV head 1.
                const int g = h / (nh / nkv);
                const double* q = &qs[size_t(p)][size_t(h * hd)];
                std::vector<double> scores;
                // The sink competes in the softmax as one more score, so it takes part in the
                // maximum that is subtracted to keep the exponentials from overflowing.
                double mx = w.sinks[size_t(h)];
                for (int j = first; j <= p; ++j) {
                    double d = 0;
                    for (int i = 0; i < hd; ++i) d += q[i] * ref.k[size_t(l)][size_t(j)][size_t(g * hd + i)];
                    scores.push_back(d / std::sqrt(double(hd)));
                    mx = std::max(mx, scores.back());
                }
                // The sink adds to the denominator but brings no value, so the weights of the real
                // positions sum to less than 1. With sink 0 and a single score of 0, den is 2 and
                // the value is halved.
                double den = std::exp(w.sinks[size_t(h)] - mx);
                for (size_t j = 0; j < scores.size(); ++j) {
                    const double e = std::exp(scores[j] - mx);
                    den += e;
                    for (int i = 0; i < hd; ++i)
                        o[size_t(h * hd + i)] += e * ref.v[size_t(l)][size_t(first) + j][size_t(g * hd + i)];
                }
                for (int i = 0; i < hd; ++i) o[size_t(h * hd + i)] /= den;
            }
            auto att = matvec(w.wo, 0, H, int64_t(nh) * hd, o);
            add_to(att, w.bo);
            std::vector<double>& hs = state[size_t(p)];
            for (int i = 0; i < H; ++i) hs[size_t(i)] += att[size_t(i)];

            // The experts all read this normalised copy, so adding their outputs to hs one at a
            // time does not alter the input of the next.
            std::vector<double> f = hs;
            const double sc = rms_scale(f, kEps);
            for (int i = 0; i < H; ++i) f[size_t(i)] *= sc * w.ffn_norm[size_t(i)];
            auto r = matvec(w.router, 0, s.experts, H, f);
            add_to(r, w.router_bias);
            std::vector<int> order(size_t(s.experts));
            std::iota(order.begin(), order.end(), 0);
            // Only the first used entries are sorted, by descending router score; the order of the
            // rest is unspecified and not read.
            std::partial_sort(order.begin(), order.begin() + s.used, order.end(),
                              [&](int a, int b) { return r[size_t(a)] > r[size_t(b)]; });
            // The softmax covers the chosen experts only. Scores {2, 0, 1} with two used give
            // weights of about 0.731 and 0.269 to experts 0 and 2.
            double mr = -INFINITY, zs = 0;
            for (int j = 0; j < s.used; ++j) mr = std::max(mr, r[size_t(order[size_t(j)])]);
            for (int j = 0; j < s.used; ++j) zs += std::exp(r[size_t(order[size_t(j)])] - mr);
            for (int j = 0; j < s.used; ++j) {
                const int e = order[size_t(j)];
                const double weight = std::exp(r[size_t(e)] - mr) / zs;
                auto g = matvec(w.gate, size_t(e) * s.width * H, s.width, H, f);
                auto u = matvec(w.up, size_t(e) * s.width * H, s.width, H, f);
                add_to(g, w.gate_bias, size_t(e) * s.width);
                add_to(u, w.up_bias, size_t(e) * s.width);
                std::vector<double> act(size_t(s.width));
                for (int i = 0; i < s.width; ++i) {
                    // The gate is limited from above only, the up value on both sides. A gate of
                    // 10 and an up value of -9 become 7 and -7; the sigmoid factor is almost 1, so
                    // the result is about 7 * (-7 + 1) = -42.
                    const double gx = std::min(g[size_t(i)], double(kLimit));
                    const double uy = std::clamp(u[size_t(i)], -double(kLimit), double(kLimit));
                    act[size_t(i)] = gx / (1.0 + std::exp(-double(kAlpha) * gx)) * (uy + 1.0);
                }
                auto d = matvec(w.down, size_t(e) * H * s.width, H, s.width, act);
                add_to(d, w.down_bias, size_t(e) * H);
                for (int i = 0; i < H; ++i) hs[size_t(i)] += weight * d[size_t(i)];
            }
        }
    }
    // The final norm works on a copy and, like the layer norms, scales by the RMS factor and the
    // learned weights before the LM head is applied.
    for (int p = 0; p < n; ++p) {
        std::vector<double> y = state[size_t(p)];
        const double sc = rms_scale(y, kEps);
        for (int i = 0; i < H; ++i) y[size_t(i)] *= sc * m.final_norm()[size_t(i)];
        ref.logits.push_back(matvec(m.lm_head(), 0, s.vocab, H, y));
    }
    return ref;
}

}  // namespace vxg_test
