/*
 * Builds a tiny seeded transformer in caller memory and computes its forward pass in plain double
 * loops. Projections are kept twice, as float master values and as bytes in the chosen ggml type.
 * Descriptors only point at those bytes and at the model's other vectors, so the model must
 * outlive them, and a change of adapters needs a new descriptor. Splitting over ranks cuts the
 * master values and encodes the pieces again. The reference reads nothing but a descriptor and
 * decodes the same bytes, so quantization loss is already part of its answer.
 */
#include "testing/qwen_image21_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ggml.h"

namespace vxg_test {

namespace {

// Uniform in [-scale, scale). It advances the caller's generator, so the order of the calls fixes
// the values: a draw inserted in between changes everything drawn after it.
std::vector<float> random_values(size_t n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng) * scale;
    return v;
}

// The scale 1/sqrt(in) keeps a sum over `in` products near the size of one input value, whatever
// the width: 8 inputs give entries below 0.354.
Qi21Matrix matrix(int64_t in, int64_t out, int type, std::mt19937& rng) {
    Qi21Matrix m;
    m.in = in;
    m.out = out;
    m.type = type;
    m.values = random_values(size_t(in * out), rng, 1.0f / std::sqrt(float(in)));
    m.encode();
    return m;
}

// Rows [r0, r0 + n) of m.
Qi21Matrix rows_of(const Qi21Matrix& m, int64_t r0, int64_t n) {
    // Cuts the float master values and encodes them anew, so no byte offsets into a quantized type
    // are needed.
    Qi21Matrix s;
    s.in = m.in;
    s.out = n;
    s.type = m.type;
    s.values.assign(m.values.begin() + r0 * m.in, m.values.begin() + (r0 + n) * m.in);
    s.encode();
    return s;
}

// Columns [c0, c0 + n) of every row of m.
Qi21Matrix cols_of(const Qi21Matrix& m, int64_t c0, int64_t n) {
    // The cut changes the row length, so n must be a multiple of the type's block size: a Q8_0 row
    // of 64 can be split into two of 32, but not into four of 16.
    Qi21Matrix s;
    s.in = n;
    s.out = m.out;
    s.type = m.type;
    for (int64_t r = 0; r < m.out; ++r)
        s.values.insert(s.values.end(), m.values.begin() + r * m.in + c0, m.values.begin() + r * m.in + c0 + n);
    s.encode();
    return s;
}

// `row` is the length of one row, and v must hold whole rows, since the row count comes from the
// division. A Q8_0 row of 64 values takes two blocks of 34 bytes, 68 in all.
std::vector<uint8_t> encode_values(const std::vector<float>& v, int type, int64_t row) {
    const ggml_type t = ggml_type(type);
    std::vector<uint8_t> out(ggml_row_size(t, row) * (v.size() / size_t(row)));
    if (t == GGML_TYPE_F32)
        std::memcpy(out.data(), v.data(), v.size() * 4);
    else
        ggml_quantize_chunk(t, v.data(), out.data(), 0, int64_t(v.size()) / row, row, nullptr);
    return out;
}

// ---- the double reference ----

using Vec = std::vector<double>;

// Rows lie back to back without padding, so one conversion call over row * rows elements covers
// the whole matrix. F32 needs no conversion and is copied.
std::vector<double> decode(const void* data, int type, int64_t row, int64_t rows) {
    std::vector<float> f(size_t(row * rows));
    const ggml_type t = ggml_type(type);
    if (t == GGML_TYPE_F32)
        std::memcpy(f.data(), data, f.size() * 4);
    else
        ggml_get_type_traits(t)->to_float(data, f.data(), row * rows);
    return std::vector<double>(f.begin(), f.end());
}

// y (rows x w.out) = x (rows x w.in) W^T, with the adapter.
Vec linear(const Vec& x, int64_t rows, const VXGQi21Weight& w, const VXGQi21Lora* a) {
    // W holds w.out rows of w.in values, so output o is the dot product of row o with the input
    // row.
    const Vec W = decode(w.data, w.type, w.in, w.out);
    Vec y(size_t(rows * w.out), 0.0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < w.out; ++o) {
            double s = 0;
            for (int64_t i = 0; i < w.in; ++i) s += W[size_t(o * w.in + i)] * x[size_t(r * w.in + i)];
            y[size_t(r * w.out + o)] = s;
        }
    // An adapter record left at zero counts as no adapter. Slots that are never filled rely on
    // this, such as the separate `up` of a fused layer.
    if (!a || (a->rank <= 0 && !a->multiplier)) return y;
    // The multiplier scales the base product only. It has to run before the low-rank part is
    // added, or that part would be scaled too.
    if (a->multiplier)
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t o = 0; o < w.out; ++o) y[size_t(r * w.out + o)] *= a->multiplier[o];
    if (a->rank > 0) {
        // D is rank rows of w.in and U is w.out rows of rank. The input is first reduced to `rank`
        // values and then expanded, with no further scale factor.
        const Vec D = decode(a->down, a->type, w.in, a->rank), U = decode(a->up, a->type, a->rank, w.out);
        for (int64_t r = 0; r < rows; ++r) {
            Vec dx(size_t(a->rank), 0.0);
            for (int k = 0; k < a->rank; ++k)
                for (int64_t i = 0; i < w.in; ++i) dx[size_t(k)] += D[size_t(k * w.in + i)] * x[size_t(r * w.in + i)];
            for (int64_t o = 0; o < w.out; ++o)
                for (int k = 0; k < a->rank; ++k) y[size_t(r * w.out + o)] += U[size_t(o * a->rank + k)] * dx[size_t(k)];
        }
    }
    return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// A round trip through half precision, which leaves the rounding error in the value.
double f16(double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v))); }

// ggml's CPU GELU reads a half-precision table indexed by the half-precision input.
double gelu_as_ggml(double v) {
    // Outside (-10, 10) the table is bypassed and the result is exactly 0 or v. Inside, both the
    // input and the result are rounded to half precision, and the curve is the tanh approximation.
    if (v <= -10.0) return 0.0;
    if (v >= 10.0) return v;
    const double x = f16(v);
    const double g = 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * x * (1.0 + 0.044715 * x * x)));
    return f16(g);
}

// Scales in place without subtracting a mean. For (3, 4) the mean square is 12.5, so the factor is
// about 0.283. With eps inside the root, a zero vector stays zero instead of dividing by zero.
void rms_norm(double* x, int64_t n, double eps) {
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += x[i] * x[i];
    const double k = 1.0 / std::sqrt(s / double(n) + eps);
    for (int64_t i = 0; i < n; ++i) x[i] *= k;
}

// Each row is centred and divided by its population deviation. There is no learned scale or shift
// here; the callers apply the modulation afterwards. A constant row becomes zeros.
Vec layer_norm(const Vec& h, int64_t rows, int64_t n, double eps) {
    Vec out(h);
    for (int64_t r = 0; r < rows; ++r) {
        double* x = out.data() + r * n;
        double m = 0, v = 0;
        for (int64_t i = 0; i < n; ++i) m += x[i];
        m /= double(n);
        for (int64_t i = 0; i < n; ++i) v += (x[i] - m) * (x[i] - m);
        const double k = 1.0 / std::sqrt(v / double(n) + eps);
        for (int64_t i = 0; i < n; ++i) x[i] = (x[i] - m) * k;
    }
    return out;
}

}  // namespace

// heads * head_dim must equal hidden, here 2 * 32 = 64, because the reference derives its head
// count from hidden / head_dim. Two ranks still get pieces of 32, one whole Q8_0 block.
Qi21Spec qi21_wide_spec() {
    Qi21Spec s;
    s.hidden = 64;
    s.heads = 2;
    s.head_dim = 32;
    s.channels = 32;
    s.text_width = 32;
    s.ffn = 64;
    s.time_width = 32;
    return s;
}

// Must run after every change to `values`. It replaces the byte buffer, so records taken earlier
// have to be taken again. Empty values give empty bytes, which record() reports as null data.
void Qi21Matrix::encode() {
    if (values.empty()) bytes.clear();
    else bytes = encode_values(values, type, in);
}

// The record borrows the bytes. Null data marks an absent matrix, and the reference chooses its
// MLP layout by that mark.
VXGQi21Weight Qi21Matrix::record() const {
    VXGQi21Weight w{};
    w.data = bytes.empty() ? nullptr : bytes.data();
    w.type = type;
    w.in = in;
    w.out = out;
    w.bytes = bytes.size();
    return w;
}

// Draws every weight from one generator in a fixed order, so spec and seed together determine the
// model.
Qi21Model::Qi21Model(const Qi21Spec& spec, uint32_t seed) : spec_(spec) {
    std::mt19937 rng(seed);
    const int wt = spec.weight_type, h = spec.hidden, hd = spec.head_dim, T = total();
    text = random_values(size_t(spec.text_width * spec.text_rows), rng, 1.0f);
    text_norm = random_values(size_t(spec.text_width), rng, 0.3f);
    cos.resize(size_t(T * hd / 2));
    sin.resize(cos.size());
    for (int t = 0; t < T; ++t)
        for (int i = 0; i < hd / 2; ++i) {
            // Row t holds head_dim / 2 angles. With head_dim 4 they are t and 0.01 * t + 0.1. The
            // 0.1 * i term makes the rotation at position 0 differ from the identity, so skipping
            // it there would show.
            const double a = double(t) * std::pow(10000.0, -2.0 * i / hd) + 0.1 * i;
            cos[size_t(t * hd / 2 + i)] = float(std::cos(a));
            sin[size_t(t * hd / 2 + i)] = float(std::sin(a));
        }
    img_in = matrix(spec.channels, h, wt, rng);
    txt_in = matrix(spec.text_width, h, wt, rng);
    txt_out = matrix(h, h, wt, rng);
    // The timestep input is two rows of 256 features, hence 256 inputs here and 512 values in
    // next_step().
    t1 = matrix(256, spec.time_width, wt, rng);
    t2 = matrix(spec.time_width, spec.time_width, wt, rng);
    // Four chunks of `hidden` per timestep row: a scale and a gate for attention, then a scale and
    // a gate for the MLP.
    mod = matrix(spec.time_width, 4 * h, wt, rng);
    norm_out = matrix(spec.time_width, h, wt, rng);
    proj = matrix(h, spec.channels, wt, rng);
    for (int l = 0; l < spec.layers; ++l) {
        Qi21LayerData L;
        L.q = matrix(h, h, wt, rng);
        L.k = matrix(h, h, wt, rng);
        L.v = matrix(h, h, wt, rng);
        L.o = matrix(h, h, wt, rng);
        if (spec.fused_gate_up) {
            // Fused form: the first ffn rows are the gate and the next ffn rows the up projection.
            // L.up stays empty, so its record has null data.
            L.gate = matrix(h, 2 * spec.ffn, wt, rng);
        } else {
            L.gate = matrix(h, spec.ffn, wt, rng);
            L.up = matrix(h, spec.ffn, wt, rng);
        }
        L.down = matrix(spec.ffn, h, wt, rng);
        L.q_norm = random_values(size_t(hd), rng, 0.5f);
        L.k_norm = random_values(size_t(hd), rng, 0.5f);
        // Norm weights are moved to [0.5, 1.5), so none is near zero and wipes out a component.
        for (float& x : L.q_norm) x += 1.0f;
        for (float& x : L.k_norm) x += 1.0f;
        layers.push_back(std::move(L));
    }
    next_step(seed + 100);
}

void Qi21Model::next_step(uint32_t seed) {
    std::mt19937 rng(seed);
    // In place, so descriptors made earlier stay valid.
    const std::vector<float> img = random_values(size_t(spec_.channels * spec_.image_rows), rng, 1.0f);
    const std::vector<float> ts = random_values(512, rng, 1.0f);
    // Allocates on the first call only. Later calls ask for the same size, so the buffers keep
    // their address.
    image.resize(img.size());
    timestep.resize(ts.size());
    std::copy(img.begin(), img.end(), image.begin());
    std::copy(ts.begin(), ts.end(), timestep.begin());
}

// Builds a complete new set from a fixed seed, so equal arguments give equal adapters, and
// installs it at the end. The previous set is freed then, so descriptors that point at it must be
// made again with desc().
void Qi21Model::use_adapters(int rank, int type, bool multipliers, bool moved, int head_type) {
    std::mt19937 rng(77);
    auto a = std::make_unique<Qi21Adapters>();
    a->rank = rank;
    a->type = type;
    a->set.size = int32_t(sizeof(VXGQi21LoraSet));
    a->set.layers = spec_.layers;
    const int n_layers = spec_.layers;
    a->blocks.reserve(64);
    a->multipliers.reserve(size_t(8 + 7 * n_layers));
    auto block = [&](const std::vector<float>& v, int64_t row) -> const void* {
        a->blocks.push_back(encode_values(v, type, row));
        return a->blocks.back().data();
    };
    // Fills one record to match the shape of projection w. A given `down` is used as it stands;
    // with null, a block of its own is drawn. With rank 0, down and up stay null and only a
    // multiplier can act.
    auto fill = [&](VXGQi21Lora& l, const VXGQi21Weight& w, const void* down) {
        l.type = type;
        l.rank = rank;
        l.in = w.in;
        l.out = w.out;
        if (rank > 0) {
            l.down = down ? down : block(random_values(size_t(rank * w.in), rng, 0.3f), w.in);
            // Up is encoded in rows of `rank` values, so for a quantized type the rank itself must
            // be a multiple of the block size.
            l.up = block(random_values(size_t(rank * w.out), rng, 0.3f), rank);
        }
        if (multipliers) {
            std::vector<float> m = random_values(size_t(w.out), rng, 0.5f);
            for (float& x : m) x += 1.0f;
            a->multipliers.push_back(std::move(m));
            l.multiplier = a->multipliers.back().data();
        }
    };
    const Qi21Matrix* globals[8] = {&img_in, &txt_in, &txt_out, &t1, &t2, &mod, &norm_out, &proj};
    for (int i = 0; i < 8; ++i)
        if (!(i == 7 && head_type >= 0)) fill(a->set.global[i], globals[i]->record(), nullptr);
    // Sized once, before pointers into it are taken. The new records are zeroed, which is what
    // slot 5 of a fused layer keeps.
    a->layer.resize(size_t(7 * n_layers));
    for (int l = 0; l < n_layers; ++l) {
        Qi21LayerData& L = layers[size_t(l)];
        VXGQi21Lora* la = a->layer.data() + 7 * l;
        // One block for the q/k/v downs, or three.
        const void* downs[3] = {nullptr, nullptr, nullptr};
        if (rank > 0) {
            // Both layouts are cut from the same drawn values, so `moved` changes where the downs
            // lie and not the numbers they hold.
            std::vector<float> joint = random_values(size_t(3 * rank * spec_.hidden), rng, 0.3f);
            if (moved) {
                for (int i = 0; i < 3; ++i)
                    downs[i] = block(std::vector<float>(joint.begin() + i * rank * spec_.hidden,
                                                        joint.begin() + (i + 1) * rank * spec_.hidden),
                                     spec_.hidden);
            } else {
                const uint8_t* base = static_cast<const uint8_t*>(block(joint, spec_.hidden));
                // Bytes of one down, that is `rank` encoded rows. F32 with hidden 8 and rank 2
                // gives 64, so q, k and v start at 0, 64 and 128.
                const size_t step = ggml_row_size(ggml_type(type), spec_.hidden) * size_t(rank);
                for (int i = 0; i < 3; ++i) downs[i] = base + step * size_t(i);
            }
        }
        fill(la[0], L.q.record(), downs[0]);
        fill(la[1], L.k.record(), downs[1]);
        fill(la[2], L.v.record(), downs[2]);
        fill(la[3], L.o.record(), nullptr);
        fill(la[4], L.gate.record(), nullptr);
        if (!spec_.fused_gate_up) fill(la[5], L.up.record(), nullptr);
        fill(la[6], L.down.record(), nullptr);
    }
    a->set.layer_adapters = a->layer.data();
    if (head_type >= 0) {
        a->head = encode_values(random_values(size_t(spec_.hidden * spec_.channels), rng, 0.3f), head_type,
                                spec_.hidden);
        a->set.head = a->head.data();
        a->set.head_type = head_type;
    }
    // Moving the pointer leaves the set and its buffers where they are, so the addresses stored in
    // the records stay valid.
    adapters_ = std::move(a);
}

// Fills only what already exists. Before the first desc() the output is empty, so poisoning has to
// come after it.
void Qi21Model::poison_output() {
    std::fill(output_.begin(), output_.end(), std::numeric_limits<float>::quiet_NaN());
    for (std::vector<float>& o : shard_outputs_) std::fill(o.begin(), o.end(), std::numeric_limits<float>::quiet_NaN());
}

// Rebuilds the layer records from the current weights and sizes the output for the target tokens
// only: the default spec gives (9 - 5) * 4 = 16 values. `ranks` stays zero here; shard() sets it.
VXGQi21Desc Qi21Model::desc() {
    const Qi21Spec& s = spec_;
    output_.resize(size_t(s.channels * (total() - prefix())));  // kept: results stay readable
    layer_records_.clear();
    for (const Qi21LayerData& L : layers)
        layer_records_.push_back({L.q.record(), L.k.record(), L.v.record(), L.o.record(), L.gate.record(),
                                  L.up.record(), L.down.record(), L.q_norm.data(), L.k_norm.data()});
    VXGQi21Desc d{};
    d.image_rows = image.data();
    d.text_rows = text.data();
    d.timestep = timestep.data();
    d.rope_cos = cos.data();
    d.rope_sin = sin.data();
    d.output = output_.data();
    d.img_in = img_in.record();
    d.txt_in_in = txt_in.record();
    d.txt_in_out = txt_out.record();
    d.time_linear_1 = t1.record();
    d.time_linear_2 = t2.record();
    d.modulation = mod.record();
    d.norm_out = norm_out.record();
    d.proj_out = proj.record();
    d.text_norm = text_norm.data();
    d.layers = layer_records_.data();
    d.segments = s.segments.data();
    d.size = int32_t(sizeof(VXGQi21Desc));
    d.hidden = s.hidden;
    d.heads = s.heads;
    d.head_dim = s.head_dim;
    d.channels = s.channels;
    d.text_width = s.text_width;
    d.image_row_count = s.image_rows;
    d.text_row_count = s.text_rows;
    d.total = total();
    d.prefix = prefix();
    d.layer_count = s.layers;
    d.segment_count = int32_t(s.segments.size());
    d.eps = s.eps;
    d.adapters = adapters_ ? &adapters_->set : nullptr;
    return d;
}

// Starts from the whole descriptor, which also sizes output_. n must divide heads and ffn, since
// the divisions drop a remainder. With 2 heads of 4 on 2 ranks, rank 1 takes rows 4 to 7 of q, k
// and v.
std::vector<VXGQi21Desc> Qi21Model::shard(int n) {
    const VXGQi21Desc whole = desc();
    const int64_t hd = spec_.head_dim, heads = spec_.heads / n, ffn = spec_.ffn / n;
    shard_layers_.assign(size_t(n), {});
    shard_records_.assign(size_t(n), {});
    shard_outputs_.assign(size_t(n), output_);
    std::vector<VXGQi21Desc> out;
    for (int r = 0; r < n; ++r) {
        for (const Qi21LayerData& L : layers) {
            Qi21LayerData S;
            S.q = rows_of(L.q, r * heads * hd, heads * hd);
            S.k = rows_of(L.k, r * heads * hd, heads * hd);
            S.v = rows_of(L.v, r * heads * hd, heads * hd);
            // The output projection reads the concatenated heads, so a rank's share is the columns
            // of its own heads, not rows.
            S.o = cols_of(L.o, r * heads * hd, heads * hd);
            S.gate = rows_of(L.gate, r * ffn, ffn);
            if (!L.up.values.empty()) S.up = rows_of(L.up, r * ffn, ffn);
            S.down = cols_of(L.down, r * ffn, ffn);
            shard_layers_[size_t(r)].push_back(std::move(S));
        }
        for (size_t l = 0; l < layers.size(); ++l) {
            const Qi21LayerData& S = shard_layers_[size_t(r)][l];
            // The norms are the same memory on every rank.
            shard_records_[size_t(r)].push_back({S.q.record(), S.k.record(), S.v.record(), S.o.record(),
                                                 S.gate.record(), S.up.record(), S.down.record(),
                                                 layers[l].q_norm.data(), layers[l].k_norm.data()});
        }
        // `hidden` keeps its full width while `heads` becomes the rank's own count. Inputs, shared
        // weights and adapters are the same memory on every rank.
        VXGQi21Desc d = whole;
        d.heads = int32_t(heads);
        d.ranks = n;
        d.layers = shard_records_[size_t(r)].data();
        // Rank 0 writes into output_, the same buffer as the whole model's descriptor; the others
        // get buffers of equal size.
        d.output = r == 0 ? output_.data() : shard_outputs_[size_t(r)].data();
        out.push_back(d);
    }
    return out;
}

// Needs the whole model's descriptor and not a rank's, because q, k and v are indexed with a
// stride of hidden.
std::vector<double> qi21_reference(const VXGQi21Desc& d) {
    const int64_t H = d.hidden, hd = d.head_dim, heads = int64_t(d.hidden) / hd, T = d.total, S = d.prefix;
    const double eps = d.eps;
    const VXGQi21LoraSet* set = d.adapters;
    auto global = [&](int i) { return set ? &set->global[i] : nullptr; };

    // Row 0 is the timestep of the target tokens and row 1 that of the prefix. temb keeps the
    // result after the second SiLU, and the final scale uses it again.
    Vec ts(d.timestep, d.timestep + 512);
    Vec temb = linear(ts, 2, d.time_linear_1, global(3));
    for (double& v : temb) v = silu(v);
    temb = linear(temb, 2, d.time_linear_2, global(4));
    for (double& v : temb) v = silu(v);
    const Vec mod = linear(temb, 2, d.modulation, global(5));
    // Modulation row of a token: 0 for target tokens, 1 for the prefix.
    auto m = [&](int64_t t, int c, int64_t j) { return mod[size_t((t >= S ? 0 : 1) * 4 * H + c * H + j)]; };

    const Vec img = linear(Vec(d.image_rows, d.image_rows + int64_t(d.channels) * d.image_row_count),
                           d.image_row_count, d.img_in, global(0));
    Vec tx(d.text_rows, d.text_rows + int64_t(d.text_width) * d.text_row_count);
    for (int64_t r = 0; r < d.text_row_count; ++r) {
        rms_norm(tx.data() + r * d.text_width, d.text_width, eps);
        // The stored text norm is an offset from 1, so a zero entry leaves the value as it is.
        for (int64_t i = 0; i < d.text_width; ++i) tx[size_t(r * d.text_width + i)] *= 1.0 + d.text_norm[i];
    }
    tx = linear(tx, d.text_row_count, d.txt_in_in, global(1));
    for (double& v : tx) v = gelu_as_ggml(v);
    tx = linear(tx, d.text_row_count, d.txt_in_out, global(2));

    // Scatters the text and image rows into one token sequence. The segment {5, 9, 2, 1} puts
    // image row 2 at token 5 and row 5 at token 8. Tokens outside every segment would stay zero.
    Vec h(size_t(T * H));
    for (int32_t i = 0; i < d.segment_count; ++i) {
        const VXGQi21Segment& s = d.segments[i];
        const Vec& src = s.kind == 0 ? tx : img;
        for (int64_t t = s.start; t < s.end; ++t)
            std::copy_n(src.begin() + (s.source_offset + t - s.start) * H, H, h.begin() + t * H);
    }

    for (int32_t l = 0; l < d.layer_count; ++l) {
        const VXGQi21Layer& w = d.layers[l];
        const VXGQi21Lora* la = set && set->layer_adapters ? set->layer_adapters + 7 * l : nullptr;
        // The seven slots of a layer are q, k, v, out, gate, up and down, the order in which
        // use_adapters() fills them.
        auto at = [&](int i) { return la ? la + i : nullptr; };
        Vec x = layer_norm(h, T, H, eps);
        for (int64_t t = 0; t < T; ++t)
            for (int64_t j = 0; j < H; ++j) x[size_t(t * H + j)] *= 1.0 + m(t, 0, j);
        Vec q = linear(x, T, w.to_q, at(0)), k = linear(x, T, w.to_k, at(1)), v = linear(x, T, w.to_v, at(2));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t hh = 0; hh < heads; ++hh) {
                // Queries and keys are normalized per head, scaled and then rotated; values take
                // no part in this.
                for (auto [vec, norm] : {std::pair{&q, w.q_norm}, std::pair{&k, w.k_norm}}) {
                    double* p = vec->data() + t * H + hh * hd;
                    rms_norm(p, hd, eps);
                    for (int64_t i = 0; i < hd; ++i) p[i] *= norm[i];
                    Vec r(static_cast<size_t>(hd));
                    for (int64_t i = 0; i < hd / 2; ++i) {
                        const double c = d.rope_cos[t * hd / 2 + i], s = d.rope_sin[t * hd / 2 + i];
                        // Neighbouring pairs are rotated, but the results are stored with all
                        // first components ahead of all second ones. Queries and keys are
                        // reordered alike, so their dot products do not change. The scratch vector
                        // is needed because the writes would overwrite inputs still to be read.
                        r[size_t(i)] = p[2 * i] * c - p[2 * i + 1] * s;
                        r[size_t(hd / 2 + i)] = p[2 * i + 1] * c + p[2 * i] * s;
                    }
                    std::copy(r.begin(), r.end(), p);
                }
            }
        Vec att(size_t(T * H), 0.0);
        for (int32_t si = 0; si < d.segment_count; ++si) {
            const VXGQi21Segment& s = d.segments[si];
            for (int64_t t = s.start; t < s.end; ++t) {
                // A text token sees the tokens up to itself, an image token everything up to the
                // end of its own segment. In the default layout token 1 sees 2 tokens, token 3
                // sees 5 and token 5 sees 9, so the prefix does not depend on the target.
                const int64_t seen = s.kind == 0 ? t + 1 : s.end;
                for (int64_t hh = 0; hh < heads; ++hh) {
                    Vec p(static_cast<size_t>(seen));
                    double mx = -1e300;
                    for (int64_t j = 0; j < seen; ++j) {
                        double dot = 0;
                        for (int64_t i = 0; i < hd; ++i) dot += q[size_t(t * H + hh * hd + i)] * k[size_t(j * H + hh * hd + i)];
                        p[size_t(j)] = dot / std::sqrt(double(hd));
                        mx = std::max(mx, p[size_t(j)]);
                    }
                    double sum = 0;
                    // Subtracting the maximum keeps every exponential at or below 1, which rules
                    // out overflow and leaves the ratios unchanged.
                    for (double& e : p) sum += (e = std::exp(e - mx));
                    for (int64_t j = 0; j < seen; ++j)
                        for (int64_t i = 0; i < hd; ++i)
                            att[size_t(t * H + hh * hd + i)] += p[size_t(j)] / sum * v[size_t(j * H + hh * hd + i)];
                }
            }
        }
        const Vec o = linear(att, T, w.to_out, at(3));
        Vec h1(h);
        for (int64_t t = 0; t < T; ++t)
            for (int64_t j = 0; j < H; ++j) h1[size_t(t * H + j)] += o[size_t(t * H + j)] * std::tanh(m(t, 1, j));
        Vec x2 = layer_norm(h1, T, H, eps);
        for (int64_t t = 0; t < T; ++t)
            for (int64_t j = 0; j < H; ++j) x2[size_t(t * H + j)] *= 1.0 + m(t, 2, j);
        Vec act;
        int64_t ffn = 0;
        // Null `up` data means the fused form, where one product of width 2 * ffn holds the gate
        // half followed by the up half.
        if (w.mlp_up.data) {
            const Vec g = linear(x2, T, w.mlp_gate, at(4)), u = linear(x2, T, w.mlp_up, at(5));
            ffn = w.mlp_gate.out;
            act.resize(g.size());
            for (size_t i = 0; i < g.size(); ++i) act[i] = silu(g[i]) * u[i];
        } else {
            const Vec y = linear(x2, T, w.mlp_gate, at(4));
            ffn = w.mlp_gate.out / 2;
            act.resize(size_t(T * ffn));
            for (int64_t t = 0; t < T; ++t)
                for (int64_t i = 0; i < ffn; ++i)
                    act[size_t(t * ffn + i)] = silu(y[size_t(t * 2 * ffn + i)]) * y[size_t(t * 2 * ffn + ffn + i)];
        }
        const Vec dn = linear(act, T, w.mlp_out, at(6));
        for (int64_t t = 0; t < T; ++t)
            for (int64_t j = 0; j < H; ++j)
                h[size_t(t * H + j)] = h1[size_t(t * H + j)] + dn[size_t(t * H + j)] * std::tanh(m(t, 3, j));
    }

    // Takes only row 0 of temb, the target's timestep, because only target tokens are left from
    // here on.
    const Vec scale = linear(Vec(temb.begin(), temb.begin() + d.time_linear_2.out), 1, d.norm_out, global(6));
    Vec F = layer_norm(Vec(h.begin() + S * H, h.end()), T - S, H, eps);
    for (int64_t t = 0; t < T - S; ++t)
        for (int64_t j = 0; j < H; ++j) F[size_t(t * H + j)] *= 1.0 + scale[size_t(j)];
    if (set && set->head) {
        // The separate head replaces proj_out and runs without an adapter. linear() reads the
        // data, type and dimensions, so the other fields can stay zero.
        VXGQi21Weight head{set->head, set->head_type, 0, H, d.channels, 0};
        return linear(F, T - S, head, nullptr);
    }
    return linear(F, T - S, d.proj_out, global(7));
}

}  // namespace vxg_test
