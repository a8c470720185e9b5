/*
 * Builds a small random diffusion transformer and works out, in plain double arithmetic, what one
 * step through it should give. The constructor draws weights, inputs and tables into storage the
 * model owns, then fills a descriptor with pointers to them. Once the code under test has written
 * the outputs through that descriptor, error() runs Reference over the same descriptor and
 * compares. Reference joins text, conditioning, audio and video rows into one sequence, sends it
 * through the modulated blocks and cuts audio and video back out. Segment, rope and output
 * positions all count rows in that joined order.
 */
#include "testing/h3_dit_model.h"

#include "testing/h3_encoder_kit.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vxg_test {

namespace {

using Rows = std::vector<std::vector<double>>;

using vxg_test::h3::rows_of;

// Holds only the descriptor, so sizes, tables and weights are read from it at the time of the
// call. attention, ffn and norm return new rows, while rms, rope, add, modulate and gated change
// their argument in place.
class Reference {
public:
    explicit Reference(const VXGgmlMiniMaxH3DitDesc& d) : d_(d) {}

    Rows lin(const VXGH3Lin& l, const Rows& x) const { return vxg_test::h3::linear(l, x); }
    // Reads w without a check, so callers test optional weights first, as attention does. eps
    // keeps an all-zero vector at zero instead of dividing by zero.
    void rms(std::vector<double>& x, size_t off, size_t n, const float* w) const {
        double ss = 0;
        for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
        const double inv = 1.0 / std::sqrt(ss / double(n) + double(d_.eps));
        for (size_t i = 0; i < n; ++i) x[off + i] *= inv * w[i];
    }
    Rows norm(Rows x, const float* w) const {
        for (auto& r : x) rms(r, 0, r.size(), w);
        return x;
    }
    // Pairs value i with value i + h and turns only the first rope_width values at off: with
    // head_dim 16 and rope_width 8, values 0 to 7 turn and 8 to 15 stay. The copy r is needed
    // because both results of a pair use both old values.
    void rope(std::vector<double>& x, size_t off, int64_t pos) const {
        const int64_t R = d_.rope_width, h = R / 2;
        const float* c = d_.rope_cos + pos * R;
        const float* s = d_.rope_sin + pos * R;
        std::vector<double> r(x.begin() + long(off), x.begin() + long(off + size_t(R)));
        for (int64_t i = 0; i < h; ++i) {
            x[off + size_t(i)] = r[size_t(i)] * c[i] - r[size_t(i + h)] * s[i];
            x[off + size_t(i + h)] = r[size_t(i + h)] * c[i + h] + r[size_t(i)] * s[i + h];
        }
    }
    // One projection yields q, k and v side by side, each X wide: with X = 32, q is values 0 to
    // 31, k is 32 to 63 and v is 64 to 95.
    Rows attention(const VXGH3DitTextBlock& b, const Rows& h) const {
        const int64_t Dh = d_.head_dim, H = d_.heads, X = d_.attn_width, L = int64_t(h.size());
        Rows qkv = lin(b.qkv, h);
        for (int64_t l = 0; l < L; ++l)
            for (int64_t hd = 0; hd < H; ++hd) {
                auto& r = qkv[size_t(l)];
                // The norm must come before the rotation, since its per-value weights would give
                // another result once two values are mixed. v gets neither.
                if (b.q_norm) rms(r, size_t(hd * Dh), size_t(Dh), b.q_norm);
                if (b.k_norm) rms(r, size_t(X + hd * Dh), size_t(Dh), b.k_norm);
                rope(r, size_t(hd * Dh), l);
                rope(r, size_t(X + hd * Dh), l);
            }
        Rows q, k, v;
        for (const auto& r : qkv) {
            q.emplace_back(r.begin(), r.begin() + X);
            k.emplace_back(r.begin() + X, r.begin() + 2 * X);
            v.emplace_back(r.begin() + 2 * X, r.end());
        }
        const Rows o = vxg_test::h3::attention(q, k, v, H, H, Dh, false);
        return lin(b.out, o);
    }
    // The up projection is 2 F wide: its first half, through SiLU, gates the second half value by
    // value, which leaves F values for the down projection.
    Rows ffn(const VXGH3DitTextBlock& b, const Rows& h) const {
        const int64_t F = d_.ffn_width;
        Rows u = lin(b.up, h);
        Rows a(u.size(), std::vector<double>(size_t(F)));
        for (size_t r = 0; r < u.size(); ++r)
            for (int64_t i = 0; i < F; ++i) {
                const double g = u[r][size_t(i)];
                a[r][size_t(i)] = g / (1.0 + std::exp(-g)) * u[r][size_t(F + i)];
            }
        return lin(b.down, a);
    }
    static void add(Rows& x, const Rows& y) {
        for (size_t r = 0; r < x.size(); ++r)
            for (size_t i = 0; i < x[r].size(); ++i) x[r][i] += y[r][i];
    }
    // Column c of a [D, k n] table made of n rows of k D-vectors.
    std::vector<double> column(const Rows& m, int64_t k, int64_t c) const {
        // Column 20 with k = 18 lies in row 20 / 18 = 1 at place 2, which is values 2 D to 3 D - 1
        // of that row.
        const int64_t D = d_.hidden;
        const auto& row = m[size_t(c / k)];
        return {row.begin() + long((c % k) * D), row.begin() + long((c % k + 1) * D)};
    }
    // The first segment holding pos wins, and its end is exclusive. The default shape has base 0
    // for rows 0 to 7 and base 19 for rows 8 to 16.
    int64_t base_of(int64_t pos) const {
        for (int i = 0; i < d_.segments; ++i) {
            const VXGH3DitSegment& s = d_.segment_table[i];
            if (pos >= s.start && pos < s.end) return s.column_base;
        }
        return -1;
    }
    // Computes h (1 + scale) + shift, so zero columns leave h unchanged. The arguments are offsets
    // from the row's segment base: base 19 with scale 1 reads column 20.
    void modulate(Rows& h, const Rows& m, int shift, int scale) const {
        for (size_t r = 0; r < h.size(); ++r) {
            const int64_t base = base_of(int64_t(r));
            const auto sh = column(m, 18, base + shift), sc = column(m, 18, base + scale);
            for (size_t i = 0; i < h[r].size(); ++i) h[r][i] = h[r][i] + h[r][i] * sc[i] + sh[i];
        }
    }
    // The gate has no 1 added to it, unlike the scale in modulate, so a zero gate drops f and
    // leaves x as it was.
    void gated(Rows& x, const Rows& f, const Rows& m, int gate) const {
        for (size_t r = 0; r < x.size(); ++r) {
            const auto g = column(m, 18, base_of(int64_t(r)) + gate);
            for (size_t i = 0; i < x[r].size(); ++i) x[r][i] += f[r][i] * g[i];
        }
    }
    // Column col is the shift and col + 1 the scale, with two columns per modulation row. For the
    // default audio col of 1 the pair crosses rows: the shift is the second half of row 0, the
    // scale the first half of row 1.
    std::vector<double> final(const Rows& x, const Rows& mf, int64_t start, int64_t n, int64_t col,
                              const VXGH3Lin& out, float scale) const {
        Rows y(x.begin() + long(start), x.begin() + long(start + n));
        y = norm(y, d_.final_norm);
        const auto sh = column(mf, 2, col), sc = column(mf, 2, col + 1);
        for (auto& r : y)
            for (size_t i = 0; i < r.size(); ++i) r[i] = r[i] + r[i] * sc[i] + sh[i];
        std::vector<double> flat;
        for (const auto& r : lin(out, y))
            for (double v : r) flat.push_back(v * scale);
        return flat;
    }

    void run(std::vector<double>& video, std::vector<double>& audio) const {
        const VXGgmlMiniMaxH3DitDesc& d = d_;
        Rows x;
        // Text is refined by itself, without modulation, before it joins the other rows. Its rope
        // positions still match the joined sequence because text starts at row 0.
        if (d.text_in && d.text_count >= 1) {
            Rows t = lin(d.text_proj, rows_of(d.text_in, d.text_width, d.text_count));
            for (int i = 0; i < d.text_layers; ++i) {
                const VXGH3DitTextBlock& b = d.text_blocks[i];
                add(t, attention(b, norm(t, b.norm1)));
                add(t, ffn(b, norm(t, b.norm2)));
            }
            if (d.text_final_norm) t = norm(t, d.text_final_norm);
            x = t;
        }
        // video_in holds the conditioning rows first. One projection serves both parts, which are
        // then split because audio goes between them.
        Rows v = lin(d.video_in_proj, rows_of(d.video_in, d.video_channels, d.cond_video_rows + d.video_rows));
        const Rows cv(v.begin(), v.begin() + d.cond_video_rows);
        v.erase(v.begin(), v.begin() + d.cond_video_rows);
        const Rows au = lin(d.audio_in_proj, rows_of(d.audio_in, d.audio_channels, d.audio_rows));
        Rows ca;
        if (d.cond_audio_in) ca = lin(d.audio_in_proj, rows_of(d.cond_audio_in, d.audio_channels, d.cond_audio_rows));
        // vc and ac run on across chunks, so each source is used up in order. The default table of
        // 1 video, 2 audio and 1 video rows appends cv[0], ca[0], ca[1], cv[1].
        if (d.chunk_table && d.chunks >= 1) {
            size_t vc = 0, ac = 0;
            for (int i = 0; i < d.chunks; ++i) {
                const VXGH3DitChunk& c = d.chunk_table[i];
                for (int r = 0; r < c.rows; ++r) x.push_back(c.kind == 0 ? cv[vc++] : ca[ac++]);
            }
        } else {
            x.insert(x.end(), cv.begin(), cv.end());
        }
        x.insert(x.end(), au.begin(), au.end());
        x.insert(x.end(), v.begin(), v.end());
        const Rows mod = rows_of(d.modulation_in, d.modulation_width, d.modulation_rows);
        for (int i = 0; i < d.layers; ++i) {
            const VXGH3DitBlock& blk = d.blocks[i];
            // Repacked without the modulation so that attention and ffn serve both kinds of block.
            // The initialiser goes by position, so it must follow the field order of
            // VXGH3DitTextBlock.
            const VXGH3DitTextBlock b{blk.norm1, blk.norm2, blk.q_norm, blk.k_norm, blk.qkv, blk.out, blk.up, blk.down};
            const Rows m = lin(blk.modulation, mod);
            Rows h = norm(x, b.norm1);
            modulate(h, m, 0, 1);
            gated(x, attention(b, h), m, 2);
            h = norm(x, b.norm2);
            modulate(h, m, 3, 4);
            gated(x, ffn(b, h), m, 5);
        }
        const Rows mf = lin(d.final_modulation, mod);
        video = final(x, mf, d.video_start, d.video_rows, d.final_video_column, d.video_out_proj, d.video_out_scale);
        audio = final(x, mf, d.audio_start, d.audio_rows, d.final_audio_column, d.audio_out_proj, d.audio_out_scale);
    }

private:
    const VXGgmlMiniMaxH3DitDesc& d_;
};

}  // namespace

// Each call uses up a seed, so adding or reordering calls changes the weights drawn after it. The
// returned record points into stored_, a deque, whose elements stay in place as more are added at
// the end.
VXGH3Lin H3DitModel::make_linear(int64_t in, int64_t out, bool bias, float scale) {
    std::mt19937 rng(seed_++);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> w(size_t(in * out));
    for (float& v : w) v = u(rng);
    // A block cannot span two rows: a type with blocks of 32 values takes in = 64, but in = 12
    // falls back to F16.
    const ggml_type t = in % ggml_blck_size(s_.type) == 0 ? s_.type : GGML_TYPE_F16;
    Stored& st = stored_.emplace_back();
    st.bytes.resize(ggml_row_size(t, in) * size_t(out));
    if (t == GGML_TYPE_F32)
        std::copy_n(reinterpret_cast<const uint8_t*>(w.data()), st.bytes.size(), st.bytes.begin());
    else
        ggml_quantize_chunk(t, w.data(), st.bytes.data(), 0, out, in, nullptr);
    if (bias) {
        st.bias.resize(size_t(out));
        for (float& v : st.bias) v = u(rng);
    }
    VXGH3Lin l{};
    l.weight = st.bytes.data();
    l.bias = bias ? st.bias.data() : nullptr;
    l.in = in, l.out = out, l.type = int32_t(t);
    return l;
}

const float* H3DitModel::make_vector(int64_t n, float lo, float hi) {
    std::mt19937 rng(seed_++);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float>& v = arrays_.emplace_back(size_t(n));
    for (float& e : v) e = u(rng);
    return v.data();
}

H3DitModel::H3DitModel(const H3DitShape& s, uint32_t seed) : s_(s), seed_(seed) {
    const int64_t D = s.D, X = int64_t(s.H) * s.Dh, F = s.F;
    const int64_t text_rows = s.text ? s.T : 0;
    const int64_t cond_rows = s.Ncv + (s.chunks ? s.Nca : 0);
    const int64_t S = text_rows + cond_rows + s.Na + s.Nv;
    const float in_scale = 1.0f / std::sqrt(float(D));
    auto attention_part = [&](auto& b) {
        b.norm1 = make_vector(D, 0.8f, 1.2f);
        b.norm2 = make_vector(D, 0.8f, 1.2f);
        b.q_norm = make_vector(s.Dh, 0.8f, 1.2f);
        b.k_norm = make_vector(s.Dh, 0.8f, 1.2f);
        b.qkv = make_linear(D, 3 * X, true, in_scale);
        b.out = make_linear(X, D, true, 1.0f / std::sqrt(float(X)));
        b.up = make_linear(D, 2 * F, true, in_scale);
        b.down = make_linear(F, D, true, 1.0f / std::sqrt(float(F)));
    };
    for (int i = 0; i < s.layers; ++i) {
        VXGH3DitBlock b{};
        attention_part(b);
        // The small range keeps modulation mild: with inputs within 1 and Y = 32, a value is at
        // most about 0.1 * sqrt(32) + 0.02 = 0.58, so 1 + scale stays positive.
        b.modulation = make_linear(s.Y, 18 * D, true, 0.1f / std::sqrt(float(s.Y)));
        if (i == 1) b.k_norm = nullptr;  // optional per block
        blocks.push_back(b);
    }
    for (int i = 0; i < s.text_layers; ++i) {
        VXGH3DitTextBlock b{};
        attention_part(b);
        text_blocks.push_back(b);
    }
    // Two stretches with their own modulation columns; the second starts inside the audio.
    const int32_t split = int32_t(text_rows + cond_rows + 1);
    // The default 3 text, 4 conditioning, 4 audio and 6 video rows give split = 8 and S = 17. Base
    // 19 is in the second row of the modulation table, so n must be at least 2.
    segments = {{0, split, 0, 0}, {split, int32_t(S), 19, 0}};
    if (s.chunks) chunks = {{0, 1}, {1, s.Nca}, {0, s.Ncv - 1}};
    std::vector<float>& cs = arrays_.emplace_back(size_t(s.R * S));
    std::vector<float>& sn = arrays_.emplace_back(size_t(s.R * S));
    for (int64_t p = 0; p < S; ++p)
        for (int64_t i = 0; i < s.R; ++i) {
            // Values i and i + R / 2 share an angle, which makes each pair in rope a true
            // rotation. With R = 8 the rates are about 1, 0.56, 0.32 and 0.18 per position, and
            // position 0 is not turned.
            const double a = double(p) * std::pow(10.0, -double(i % (s.R / 2)) / double(s.R / 2));
            cs[size_t(p * s.R + i)] = float(std::cos(a));
            sn[size_t(p * s.R + i)] = float(std::sin(a));
        }
    video_out.assign(size_t(s.Cv * s.Nv), 0.0f);
    audio_out.assign(size_t(s.Ca * s.Na), 0.0f);

    VXGgmlMiniMaxH3DitDesc& d = desc;
    d.size = int32_t(sizeof(VXGgmlMiniMaxH3DitDesc));
    d.layers = s.layers, d.text_layers = s.text_layers, d.segments = int32_t(segments.size());
    d.video_in = make_vector(int64_t(s.Cv) * (s.Ncv + s.Nv), -1.0f, 1.0f);
    d.audio_in = make_vector(int64_t(s.Ca) * s.Na, -1.0f, 1.0f);
    d.text_in = s.text ? make_vector(int64_t(s.Ct) * s.T, -1.0f, 1.0f) : nullptr;
    d.modulation_in = make_vector(int64_t(s.Y) * s.n, -1.0f, 1.0f);
    d.rope_cos = cs.data(), d.rope_sin = sn.data();
    d.video_out = video_out.data(), d.audio_out = audio_out.data();
    d.video_in_proj = make_linear(s.Cv, D, true, 1.0f / std::sqrt(float(s.Cv)));
    d.audio_in_proj = make_linear(s.Ca, D, true, 1.0f / std::sqrt(float(s.Ca)));
    d.text_proj = make_linear(s.Ct, D, false, 1.0f / std::sqrt(float(s.Ct)));
    // Pointers to the tables are taken once they are filled; growing one of these vectors later
    // could move it and leave desc pointing at the old storage.
    d.text_blocks = text_blocks.data();
    d.text_final_norm = make_vector(D, 0.8f, 1.2f);
    d.blocks = blocks.data();
    d.segment_table = segments.data();
    d.final_norm = make_vector(D, 0.8f, 1.2f);
    d.final_modulation = make_linear(s.Y, 2 * D, true, 0.1f / std::sqrt(float(s.Y)));
    d.video_out_proj = make_linear(D, s.Cv, true, in_scale);
    d.audio_out_proj = make_linear(D, s.Ca, true, in_scale);
    d.seq_len = int32_t(S), d.text_count = s.text ? s.T : 0, d.cond_video_rows = s.Ncv;
    d.cond_audio_in = s.chunks ? make_vector(int64_t(s.Ca) * s.Nca, -1.0f, 1.0f) : nullptr;
    d.chunk_table = s.chunks ? chunks.data() : nullptr;
    d.chunks = int32_t(chunks.size());
    d.cond_audio_rows = s.chunks ? s.Nca : 0;
    d.audio_start = int32_t(text_rows + cond_rows), d.audio_rows = s.Na;
    d.video_start = int32_t(text_rows + cond_rows + s.Na), d.video_rows = s.Nv;
    // The video pair, 2 n - 2 and 2 n - 1, is the last modulation row.
    d.final_audio_column = 1, d.final_video_column = 2 * s.n - 2;
    d.hidden = s.D, d.heads = s.H, d.head_dim = s.Dh, d.attn_width = int32_t(X), d.ffn_width = s.F;
    d.rope_width = s.R, d.modulation_width = s.Y, d.modulation_rows = s.n;
    d.video_channels = s.Cv, d.audio_channels = s.Ca, d.text_width = s.Ct;
    d.eps = 1e-6f, d.video_out_scale = 0.5f, d.audio_out_scale = 2.0f;
}

void H3DitModel::reference(std::vector<double>& video, std::vector<double>& audio) const {
    Reference(desc).run(video, audio);
}

// Call it after the tested step has filled the outputs: while they hold their initial zeros, the
// result is 1 for a non-zero reference.
double H3DitModel::error() const {
    std::vector<double> video, audio;
    reference(video, audio);
    return std::max(relative_error(video_out, video), relative_error(audio_out, audio));
}

// Counts projection weights and biases; norm vectors, rope tables and inputs are in arrays_ and
// stay out of the sum.
int64_t H3DitModel::weight_bytes() const {
    int64_t n = 0;
    for (const Stored& st : stored_) n += int64_t(st.bytes.size() + st.bias.size() * sizeof(float));
    return n;
}

// One divisor for the whole array keeps wanted values near zero from dominating: wanting 2 and -4
// but getting 2 and -3.9 gives 0.1 / 4 = 0.025. An all-zero reference gives the absolute
// difference, a size mismatch infinity.
double relative_error(const std::vector<float>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return INFINITY;
    double diff = 0, mag = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        diff = std::max(diff, std::fabs(double(got[i]) - want[i]));
        mag = std::max(mag, std::fabs(want[i]));
    }
    return mag > 0 ? diff / mag : diff;
}

}  // namespace vxg_test
