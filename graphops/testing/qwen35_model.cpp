/*
 * Builds a seeded hybrid model of attention and delta net layers, drives the native decode calls
 * with it, and computes the same step in double. The constructor stores each weight twice: as
 * encoded bytes that the layer records point at, and as floats that the reference multiplies with.
 * The reference copies the model's caches and states when it is constructed, then advances its own
 * copies, so it has to see the same tokens in the same order as the decode it is compared with.
 * Both sides work on one token per call.
 */
#include "testing/qwen35_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "ggml.h"
#include "graphops/control.h"
#include "testing/model_weights.h"
#include "testing/moe_reference.h"

namespace vxg_test {

// The float side of the weights, read by the reference. Fused matrices are stored here already
// split, so the reference has one path for both layouts. scale2 starts as sixteen ones, which
// makes scaling a no-op for layers without a scale_index.
struct Qwen35Model::Weights {
    std::vector<float> attn_norm, post_norm, wq, wk, wv, q_norm, k_norm, wo;
    std::vector<float> in_qkv, in_z, in_beta, in_alpha, conv1d, dt_bias, ssm_a, ssm_norm, ssm_out;
    std::vector<float> gate_up, gate, up, down;
    std::vector<float> router, gate_exps, up_exps, down_exps, gate_sh, up_sh, down_sh, gate_inp_sh;
    std::vector<float> scale2 = std::vector<float>(16, 1.0f);
};

// Owns the memory behind the layer records. The records hold raw pointers into it, so nothing here
// may be resized or freed while a decode can still run.
struct Qwen35Model::Store {
    std::vector<Weights> w;
    std::vector<std::vector<uint8_t>> bytes;  // encoded matrices the records point at
    std::vector<float*> aligned;
    std::vector<float*> k, v, conv, ssm;
    std::vector<float> lm_head, out_norm, embd;
    std::vector<uint8_t> lm_head_bytes, embd_bytes;

    // Caches and states come from the library's aligned allocator, and each pointer is also kept
    // in aligned so that the destructor can release it.
    float* alloc(size_t n, std::mt19937& rng, float scale) {
        float* p = static_cast<float*>(VXGgml_AlignedAlloc(n * sizeof(float)));
        const std::vector<float> v = random_values(rng, n, scale);
        std::memcpy(p, v.data(), n * sizeof(float));
        aligned.push_back(p);
        return p;
    }
};

// The four layers together cover both layer kinds, fused and separate projections, MoE and both
// dense FFN layouts. Scale index 5 reaches z and index 3 reaches wo, the slots the reference reads
// as sc(5) and sc(3).
std::vector<Qwen35LayerSpec> qwen35_default_layers() {
    std::vector<Qwen35LayerSpec> l(4);
    l[0].kind = 1;  // delta net, separate in-projections, fused FFN, scaled z
    l[0].scale_index = 5;
    l[1].kind = 0;  // attention, fused k/v, MoE
    l[1].moe = true;
    l[2].kind = 2;  // delta net (any non-zero kind), fused in-projection, split FFN
    l[2].in_z = false;
    l[2].fused_ffn = false;
    l[3].kind = 0;  // attention, separate k/v, fused FFN, scaled wo
    l[3].separate_kv = true;
    l[3].scale_index = 3;
    return l;
}

Qwen35Model::Qwen35Model(const Qwen35Geometry& g, const std::vector<Qwen35LayerSpec>& layers, uint32_t seed)
    : g_(g), specs_(layers), records_(layers.size()), s_(new Store) {
    // One generator feeds all the draws in sequence, so adding, removing or reordering a draw
    // changes every value drawn after it.
    std::mt19937 rng(seed);
    Store& s = *s_;
    s.w.resize(layers.size());
    s.k.assign(layers.size(), nullptr);
    // Each layer has an entry in all four lists, but only the pair for its kind is filled in; the
    // other two stay null.
    s.v = s.conv = s.ssm = s.k;
    const int64_t E = g.n_embd, hd = g.head_dim, qw = int64_t(g.n_heads) * hd, kvw = int64_t(g.n_kv_heads) * hd;
    // Convolution channels hold q and k for each key head, then v for each value head. With 2 key
    // heads of size 4 and 4 value heads of size 4 that is 2 x 2 x 4 + 4 x 4 = 32.
    const int64_t cc = 2 * int64_t(g.n_k_heads) * g.head_k_dim + int64_t(g.n_v_heads) * g.head_v_dim;
    const int64_t dout = int64_t(g.n_v_heads) * g.head_v_dim, nv = g.n_v_heads;
    auto norm = [&](int64_t n) { return random_values(rng, size_t(n), 0.3f, 1.0f); };
    // A matrix of ne1 rows of ne0 inputs: the values it holds and the record's view of it.
    auto mat = [&](std::vector<float>& vals, int64_t ne0, int64_t ne1, int type, const void*& ptr, int32_t* type_out,
                   VXGgmlQwen35Shape* shape) {
        // The reference keeps the values returned by as_stored for this type, so rounding from the
        // encoding is not counted as a decode error. Scaling by 1 / sqrt(ne0) stops the row sums
        // from growing with the input width.
        vals = as_stored(random_values(rng, size_t(ne0 * ne1), 1.0f / std::sqrt(float(ne0))), type, ne0);
        s.bytes.push_back(encode_weights(vals, type, ne0));
        ptr = s.bytes.back().data();
        if (type_out) *type_out = type;
        if (shape) *shape = {ne0, ne1, uint64_t(s.bytes.back().size())};
    };
    // Sixteen slots per layer are enough: the largest combination, a delta net with separate
    // projections and MoE, encodes 12 matrices.
    s.bytes.reserve(layers.size() * 16 + 4);
    for (size_t l = 0; l < layers.size(); ++l) {
        const Qwen35LayerSpec& sp = layers[l];
        VXGgmlQwen35LayerDesc& d = records_[l];
        // Zeroing first leaves null pointers and zero types for the branches a layer doesn't take,
        // so the fields below must be set after it.
        std::memset(&d, 0, sizeof d);
        d.struct_size = int32_t(sizeof d);
        d.kind = sp.kind;
        d.is_moe = sp.moe;
        Weights& w = s.w[l];
        w.attn_norm = norm(E);
        w.post_norm = norm(E);
        d.attn_norm = w.attn_norm.data();
        d.post_attn_norm = w.post_norm.data();
        if (sp.kind == 0) {
            d.has_separate_kv = sp.separate_kv;
            // wq yields a query and an equally wide gate, hence 2 x qw rows, and the fused form
            // adds k and v. With qw = 32 and kvw = 16 that gives 64 rows when separate, or 64 + 32
            // = 96 when fused.
            mat(w.wq, E, sp.separate_kv ? 2 * qw : 2 * qw + 2 * kvw, 0, d.wq, &d.wq_type, &d.wq_shape);
            if (sp.separate_kv) {
                mat(w.wk, E, kvw, 0, d.wk, &d.wk_type, &d.wk_shape);
                mat(w.wv, E, kvw, 0, d.wv, &d.wv_type, &d.wv_shape);
            }
            w.q_norm = norm(hd);
            w.k_norm = norm(hd);
            d.q_norm = w.q_norm.data();
            d.k_norm = w.k_norm.data();
            mat(w.wo, qw, E, sp.out_type, d.wo, &d.wo_type, &d.wo_shape);
            // The caches start with drawn values, so a decode at position p has p earlier rows to
            // attend to without p earlier calls.
            s.k[l] = s.alloc(cache_floats(), rng, 0.5f);
            s.v[l] = s.alloc(cache_floats(), rng, 0.5f);
            d.k_cache = s.k[l];
            d.v_cache = s.v[l];
        } else {
            if (sp.in_z) {
                mat(w.in_qkv, E, cc, 0, d.ssm_in_qkv, &d.ssm_in_qkv_type, &d.ssm_in_qkv_shape);
                mat(w.in_z, E, dout, 0, d.ssm_in_z, &d.ssm_in_z_type, &d.ssm_in_z_shape);
                mat(w.in_beta, E, nv, 0, d.ssm_in_beta, &d.ssm_in_beta_type, &d.ssm_in_beta_shape);
                mat(w.in_alpha, E, nv, 0, d.ssm_in_alpha, &d.ssm_in_alpha_type, &d.ssm_in_alpha_shape);
            } else {
                std::vector<float> all;
                mat(all, E, cc + dout + 2 * nv, 0, d.ssm_in_qkv, &d.ssm_in_qkv_type, &d.ssm_in_qkv_shape);
                // The fused matrix is cut in the order qkv, z, beta, alpha. With cc = 32, dout =
                // 16 and nv = 4 they start at rows 0, 32, 48 and 52, out of 56.
                w.in_qkv = rows_of(all, E, 0, cc);
                w.in_z = rows_of(all, E, cc, dout);
                w.in_beta = rows_of(all, E, cc + dout, nv);
                w.in_alpha = rows_of(all, E, cc + dout + nv, nv);
            }
            w.conv1d = random_values(rng, size_t(g.d_conv * cc), 0.5f);
            w.dt_bias = random_values(rng, size_t(nv), 0.5f);
            w.ssm_a = random_values(rng, size_t(nv), 0.4f, -0.6f);
            w.ssm_norm = norm(g.head_v_dim);
            d.ssm_conv1d = w.conv1d.data();
            d.ssm_dt_bias = w.dt_bias.data();
            d.ssm_a = w.ssm_a.data();
            d.ssm_norm = w.ssm_norm.data();
            mat(w.ssm_out, dout, E, sp.out_type, d.ssm_out, &d.ssm_out_type, &d.ssm_out_shape);
            s.conv[l] = s.alloc(conv_floats(), rng, 0.5f);
            s.ssm[l] = s.alloc(state_floats(), rng, 0.2f);
            d.conv_state = s.conv[l];
            d.ssm_state = s.ssm[l];
        }
        if (sp.moe) {
            // The expert fields take a pointer, a type and a byte count, so mat writes to these
            // temporaries and the results are copied across.
            const void* p = nullptr;
            mat(w.router, E, g.n_expert, 0, d.ffn_gate_inp, &d.ffn_gate_inp_type, &d.ffn_gate_inp_shape);
            VXGgmlQwen35Shape sh{};
            // All experts share one matrix. Expert e owns n_ff_exp consecutive rows from row e x
            // n_ff_exp here and in up_exps, but E rows from row e x E in down_exps; the reference
            // relies on these offsets.
            mat(w.gate_exps, E, int64_t(g.n_ff_exp) * g.n_expert, 0, p, &d.ffn_gate_exps_type, &sh);
            d.ffn_gate_exps = p;
            d.ffn_gate_exps_bytes = sh.bytes;
            mat(w.up_exps, E, int64_t(g.n_ff_exp) * g.n_expert, 0, p, &d.ffn_up_exps_type, &sh);
            d.ffn_up_exps = p;
            d.ffn_up_exps_bytes = sh.bytes;
            mat(w.down_exps, g.n_ff_exp, E * g.n_expert, 0, p, &d.ffn_down_exps_type, &sh);
            d.ffn_down_exps = p;
            d.ffn_down_exps_bytes = sh.bytes;
            mat(w.gate_sh, E, g.n_ff_sh, 0, d.ffn_gate_shexp, &d.ffn_gate_shexp_type, &d.ffn_gate_shexp_shape);
            mat(w.up_sh, E, g.n_ff_sh, 0, d.ffn_up_shexp, &d.ffn_up_shexp_type, &d.ffn_up_shexp_shape);
            mat(w.down_sh, g.n_ff_sh, E, 0, d.ffn_down_shexp, &d.ffn_down_shexp_type, &d.ffn_down_shexp_shape);
            w.gate_inp_sh = random_values(rng, size_t(E), 0.3f);
            d.ffn_gate_inp_shexp = w.gate_inp_sh.data();
        } else {
            if (sp.fused_ffn) {
                std::vector<float> all;
                mat(all, E, 2 * g.n_ff, 0, d.ffn_gate_up, &d.ffn_gate_up_type, &d.ffn_gate_up_shape);
                // Gate rows come first and up rows second; swapping them would apply the
                // activation to the wrong half.
                w.gate = rows_of(all, E, 0, g.n_ff);
                w.up = rows_of(all, E, g.n_ff, g.n_ff);
                // Only the fused layout sets n_ff; the split layout leaves it at the zero from the
                // memset.
                d.n_ff = g.n_ff;
            } else {
                mat(w.gate, E, g.n_ff, 0, d.ffn_gate, &d.ffn_gate_type, &d.ffn_gate_shape);
                mat(w.up, E, g.n_ff, 0, d.ffn_up, &d.ffn_up_type, &d.ffn_up_shape);
            }
            mat(w.down, g.n_ff, E, 0, d.ffn_down, &d.ffn_down_type, &d.ffn_down_shape);
        }
        // A negative index leaves the record's scale2 null while the reference multiplies by ones.
        // An index from 0 to 15 sets a single factor of 1.5, so a scale applied in the wrong place
        // shows up.
        if (sp.scale_index >= 0) {
            w.scale2[size_t(sp.scale_index)] = 1.5f;
            d.scale2 = w.scale2.data();
        }
    }
    s.out_norm = norm(E);
    // The head and the embedding are handed over as call arguments, not through a layer record, so
    // they bypass mat and keep their own byte buffers.
    s.lm_head = as_stored(random_values(rng, size_t(E * g.n_vocab), 0.5f), g.lm_head_type, E);
    s.lm_head_bytes = encode_weights(s.lm_head, g.lm_head_type, E);
    s.embd = as_stored(random_values(rng, size_t(E * n_embedding_rows()), 1.0f), GGML_TYPE_F16, E);
    s.embd_bytes = encode_weights(s.embd, GGML_TYPE_F16, E);
}

// Only the aligned blocks need an explicit free; the vectors in the store release their own
// memory.
Qwen35Model::~Qwen35Model() {
    for (float* p : s_->aligned) VXGgml_AlignedFree(p);
}

size_t Qwen35Model::cache_floats() const { return size_t(g_.n_kv_heads) * g_.kv_rows * g_.head_dim; }
// The convolution state keeps the last d_conv - 1 inputs of each channel, since the current one
// comes from the token. A d_conv of 4 stores 3 per channel.
size_t Qwen35Model::conv_floats() const {
    return size_t(g_.d_conv - 1) * size_t(2 * g_.n_k_heads * g_.head_k_dim + g_.n_v_heads * g_.head_v_dim);
}
size_t Qwen35Model::state_floats() const { return size_t(g_.head_v_dim) * g_.head_v_dim * g_.n_v_heads; }
float* Qwen35Model::k_cache(int l) const { return s_->k[size_t(l)]; }
float* Qwen35Model::v_cache(int l) const { return s_->v[size_t(l)]; }
float* Qwen35Model::conv_state(int l) const { return s_->conv[size_t(l)]; }
float* Qwen35Model::ssm_state(int l) const { return s_->ssm[size_t(l)]; }
const Qwen35Model::Weights& Qwen35Model::weights(int l) const { return s_->w[size_t(l)]; }
const std::vector<float>& Qwen35Model::lm_head() const { return s_->lm_head; }
const std::vector<float>& Qwen35Model::output_norm() const { return s_->out_norm; }
const std::vector<float>& Qwen35Model::embedding() const { return s_->embd; }
const std::vector<uint8_t>& Qwen35Model::lm_head_bytes() const { return s_->lm_head_bytes; }

// Logits are filled with NaN beforehand, so entries the call leaves unwritten make max_abs_diff
// return infinity. With folded false the call receives a null logits pointer and the vector stays
// NaN.
int Qwen35Model::decode(int position, std::vector<float>& hidden, std::vector<float>& logits, bool folded,
                        int position_delta, int reseed) {
    logits.assign(size_t(g_.n_vocab), std::nanf(""));
    return call(position, hidden, folded ? logits.data() : nullptr, position_delta, reseed, 0, nullptr);
}

// Same path as decode, but with logits always requested, no position shift and no reseed, and with
// the tp degree and plan passed on.
int Qwen35Model::decode_plan(int position, std::vector<float>& hidden, std::vector<float>& logits, int tp_degree,
                             void** plan) {
    logits.assign(size_t(g_.n_vocab), std::nanf(""));
    return call(position, hidden, logits.data(), 0, 0, tp_degree, plan);
}

// A positive n_called_ limits the call to the leading layers; otherwise all of them run. The
// record array is passed either way, so only the count changes.
int Qwen35Model::call(int position, std::vector<float>& hidden, float* logits, int position_delta, int reseed,
                      int tp_degree, void** plan) {
    const Qwen35Geometry& g = g_;
    return VXGgml_Qwen35ModelDecode(
        records_.data(), n_called_ > 0 ? n_called_ : n_layers(), reseed, hidden.data(), g.n_embd, position, position_delta, g.n_heads,
        g.n_kv_heads, g.head_dim, g.kv_rows, g.n_rot, g.rope_mode, GGML_TYPE_F32, g.d_conv, g.head_k_dim,
        g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base, g.freq_scale, g.n_expert, g.n_expert_used,
        g.n_ff_exp, 0, g.norm_topk, g.expert_weights_scale, logits, g.n_vocab, s_->lm_head_bytes.data(),
        g.lm_head_type, g.n_embd, g.n_vocab, int64_t(s_->lm_head_bytes.size()), s_->out_norm.data(), tp_degree,
        plan);
}

// Takes a token id and the F16 embedding matrix in place of a hidden row. To compare it, feed
// embedding_row(token) to the reference step, which has no lookup of its own.
int Qwen35Model::decode_token(int position, int token, std::vector<float>& logits, int position_delta) {
    const Qwen35Geometry& g = g_;
    logits.assign(size_t(g.n_vocab), std::nanf(""));
    return VXGgml_Qwen35ModelDecodeToken(
        records_.data(), n_called_ > 0 ? n_called_ : n_layers(), 0, token, s_->embd_bytes.data(), GGML_TYPE_F16, g.n_embd, n_embedding_rows(),
        int64_t(s_->embd_bytes.size()), g.n_embd, position, position_delta, g.n_heads, g.n_kv_heads, g.head_dim,
        g.kv_rows, g.n_rot, g.rope_mode, GGML_TYPE_F32, g.d_conv, g.head_k_dim, g.head_v_dim, g.n_k_heads,
        g.n_v_heads, g.eps, g.freq_base, g.freq_scale, g.n_expert, g.n_expert_used, g.n_ff_exp, 0, g.norm_topk,
        g.expert_weights_scale, logits.data(), g.n_vocab, s_->lm_head_bytes.data(), g.lm_head_type, g.n_embd,
        g.n_vocab, int64_t(s_->lm_head_bytes.size()), s_->out_norm.data());
}

// ---- the double reference ----

namespace {

using Vec = std::vector<double>;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }

// Normalises n values of x from first on, or all of x when n is 0. The weights are indexed from 0
// whatever first is, so all heads share one weight vector. With eps above 0, an all-zero input
// gives zeros instead of a division by zero.
Vec rms(const Vec& x, const std::vector<float>& w, double eps, size_t first = 0, size_t n = 0) {
    if (n == 0) n = x.size();
    double ss = 0;
    for (size_t i = 0; i < n; ++i) ss += x[first + i] * x[first + i];
    const double r = 1.0 / std::sqrt(ss / double(n) + eps);
    Vec out(n);
    for (size_t i = 0; i < n; ++i) out[i] = x[first + i] * r * w[i];
    return out;
}

// rows x cols matrix of row-major rows (cols inputs each) times x.
Vec matvec(const std::vector<float>& m, const Vec& x, size_t rows, size_t first_row = 0) {
    // The column count comes from x, so x must be exactly as long as the matrix rows. first_row is
    // counted in rows, which is how one expert is picked out of the joint matrix.
    const size_t cols = x.size();
    Vec out(rows, 0.0);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) out[r] += double(m[(first_row + r) * cols + c]) * x[c];
    return out;
}

// ggml's two plain rotary modes: NEOX (2) pairs element i with i + n_rot / 2, normal (0)
// pairs neighbours.
void rope(double* x, int n_rot, int mode, double pos, double base, double freq_scale) {
    const int half = n_rot / 2;
    for (int i = 0; i < half; ++i) {
        // The angle shrinks with the pair index. For n_rot 4, base 10000, scale 1 and position 1,
        // pair 0 turns by 1 and pair 1 by 10000^-0.5 = 0.01. Elements from n_rot on are left
        // unrotated.
        const double theta = freq_scale * pos * std::pow(base, -2.0 * i / n_rot);
        double& a = mode == 2 ? x[i] : x[2 * i];
        double& b = mode == 2 ? x[i + half] : x[2 * i + 1];
        // a and b are references into x, so both old values are saved before the first is
        // overwritten.
        const double a0 = a, b0 = b;
        a = a0 * std::cos(theta) - b0 * std::sin(theta);
        b = a0 * std::sin(theta) + b0 * std::cos(theta);
    }
}

}  // namespace

// Holds the model by reference, so the model has to outlive the reference object.
struct Qwen35Reference::Impl {
    const Qwen35Model& m;
    std::vector<Vec> k, v, conv, ssm;
};

Qwen35Reference::Qwen35Reference(const Qwen35Model& m) : p_(new Impl{m, {}, {}, {}, {}}) {
    const int L = m.n_layers();
    p_->k.resize(size_t(L));
    p_->v.resize(size_t(L));
    p_->conv.resize(size_t(L));
    p_->ssm.resize(size_t(L));
    for (int l = 0; l < L; ++l) {
        // Copies what the buffers hold at this moment. If a decode may already have changed them,
        // use set_states or set_caches to start from a known point. The vectors for the other
        // layer kind stay empty.
        if (m.specs()[size_t(l)].kind == 0) {
            p_->k[size_t(l)].assign(m.k_cache(l), m.k_cache(l) + m.cache_floats());
            p_->v[size_t(l)].assign(m.v_cache(l), m.v_cache(l) + m.cache_floats());
        } else {
            set_states(l, m.conv_state(l), m.ssm_state(l));
        }
    }
}

Qwen35Reference::~Qwen35Reference() = default;

void Qwen35Reference::set_states(int l, const float* conv, const float* ssm) {
    p_->conv[size_t(l)].assign(conv, conv + p_->m.conv_floats());
    p_->ssm[size_t(l)].assign(ssm, ssm + p_->m.state_floats());
}

// The token is not range checked; it must lie within 0 .. n_embedding_rows() - 1.
std::vector<float> Qwen35Reference::embedding_row(int token) const {
    const auto& e = p_->m.embedding();
    const size_t E = size_t(p_->m.geometry().n_embd);
    return std::vector<float>(e.begin() + long(token * E), e.begin() + long((token + 1) * E));
}

const std::vector<double>& Qwen35Reference::k_cache(int l) const { return p_->k[size_t(l)]; }
const std::vector<double>& Qwen35Reference::v_cache(int l) const { return p_->v[size_t(l)]; }
const std::vector<double>& Qwen35Reference::conv_state(int l) const { return p_->conv[size_t(l)]; }
const std::vector<double>& Qwen35Reference::ssm_state(int l) const { return p_->ssm[size_t(l)]; }

// Runs one token through a delta net layer without the input norm or the residual; h must already
// be normalised. It advances the layer's convolution and delta states, so calling it twice counts
// as two tokens.
std::vector<double> Qwen35Reference::delta_net_block(int l, const std::vector<double>& h) {
    const Qwen35Model& m = p_->m;
    const Qwen35Geometry& g = m.geometry();
    const Qwen35LayerSpec& sp = m.specs()[size_t(l)];
    const auto& w = m.weights(l);
    const size_t E = size_t(g.n_embd);
    const double eps = g.eps;
    auto sc = [&](int i) { return double(w.scale2[size_t(i)]); };
    const size_t hk = size_t(g.head_k_dim), hv = size_t(g.head_v_dim), nk = size_t(g.n_k_heads);
    const size_t nv = size_t(g.n_v_heads), cc = 2 * nk * hk + nv * hv, dc = size_t(g.d_conv);
    Vec qkv = matvec(w.in_qkv, h, cc), z = matvec(w.in_z, h, nv * hv);
    Vec beta = matvec(w.in_beta, h, nv), alpha = matvec(w.in_alpha, h, nv);
    // Factors 4 to 7 apply only to separate projections. The fused layout uses none of them, even
    // if such an index is set.
    if (sp.in_z) {
        for (auto& t : qkv) t *= sc(4);
        for (auto& t : z) t *= sc(5);
        for (auto& t : beta) t *= sc(6);
        for (auto& t : alpha) t *= sc(7);
    }
    auto& C = p_->conv[size_t(l)];
    Vec y(cc);
    for (size_t c = 0; c < cc; ++c) {
        double acc = 0;
        for (size_t t = 0; t < dc; ++t) {
            // The kernel runs from the oldest input to the newest. With d_conv 4, taps 0 to 2 read
            // the stored state and tap 3 reads the current value.
            const double in = t + 1 < dc ? C[c * (dc - 1) + t] : qkv[c];
            acc += in * double(w.conv1d[c * dc + t]);
        }
        // Drops the oldest input and appends the current one, after the sum has used the old
        // window. For d_conv 4, slots 0 and 1 take slots 1 and 2, and slot 2 takes qkv[c].
        for (size_t t = 0; t + 1 < dc; ++t) C[c * (dc - 1) + t] = t + 2 < dc ? C[c * (dc - 1) + t + 1] : qkv[c];
        y[c] = silu(acc);
    }
    // eps sits under the root, so a zero vector stays zero instead of dividing by zero.
    auto l2 = [&](size_t first) {
        double ss = 0;
        for (size_t i = 0; i < hk; ++i) ss += y[first + i] * y[first + i];
        Vec out(hk);
        for (size_t i = 0; i < hk; ++i) out[i] = y[first + i] / std::sqrt(ss + eps);
        return out;
    };
    auto& S = p_->ssm[size_t(l)];
    Vec out(nv * hv);
    for (size_t vh = 0; vh < nv; ++vh) {
        // Value heads cycle through the key heads. With 2 key heads and 4 value heads, kh runs 0,
        // 1, 0, 1.
        const size_t kh = vh % nk;
        const Vec q = l2(kh * hk), k = l2(nk * hk + kh * hk);
        const double bt = sigmoid(beta[vh]);
        const double sp_ = alpha[vh] + w.dt_bias[vh];
        // softplus(alpha + bias) is positive, so a negative ssm_a gives an exponent below zero and
        // a decay factor between 0 and 1.
        const double gd = std::log1p(std::exp(sp_)) * w.ssm_a[vh];
        double* M = &S[vh * hv * hv];
        // The order matters: decay the state, read the prediction for k, write the correction, and
        // only then read with q. The output therefore already includes the current token.
        for (size_t i = 0; i < hv * hv; ++i) M[i] *= std::exp(gd);
        Vec delta(hv);
        for (size_t j = 0; j < hv; ++j) {
            double s = 0;
            // Rows of M are hv apart but only hk columns are read and written, so hk must not
            // exceed hv. If it is smaller, the remaining columns only decay.
            for (size_t i = 0; i < hk; ++i) s += M[j * hv + i] * k[i];
            // The correction is the new value minus what the state already returns for k, scaled
            // by beta. The offset 2 x nk x hk skips the q and k channels. For a value of 3, a
            // prediction of 1 and a beta of 0.5, delta is 1.
            delta[j] = (y[2 * nk * hk + vh * hv + j] - s) * bt;
        }
        for (size_t j = 0; j < hv; ++j)
            for (size_t i = 0; i < hk; ++i) M[j * hv + i] += delta[j] * k[i];
        Vec o(hv);
        for (size_t j = 0; j < hv; ++j) {
            double s = 0;
            for (size_t i = 0; i < hk; ++i) s += M[j * hv + i] * q[i];
            o[j] = s / std::sqrt(double(hv));
        }
        // Each head is normalised on its own with the same weights, then gated by its slice of z.
        const Vec on = rms(o, w.ssm_norm, eps);
        for (size_t j = 0; j < hv; ++j) out[vh * hv + j] = on[j] * silu(z[vh * hv + j]);
    }
    Vec b = matvec(w.ssm_out, out, E);
    for (auto& t : b) t *= sc(8);
    return b;
}

// Adds the input norm and the residual around the block but leaves out the feed-forward part. Like
// the block, it advances the stored states.
std::vector<double> Qwen35Reference::delta_net_layer(int l, const std::vector<double>& x) {
    const Vec b = delta_net_block(l, rms(x, p_->m.weights(l).attn_norm, p_->m.geometry().eps));
    Vec r(x.size());
    for (size_t i = 0; i < x.size(); ++i) r[i] = x[i] + b[i];
    return r;
}

// Expects h already normalised. It writes this token's k and v into the reference cache first,
// then attends over rows 0 to position, so rows before position must already hold the intended
// history. position must be below kv_rows.
std::vector<double> Qwen35Reference::attention_block(int l, const std::vector<double>& h, int position,
                                                     int position_delta) {
    const Qwen35Model& m = p_->m;
    const Qwen35Geometry& g = m.geometry();
    const Qwen35LayerSpec& sp = m.specs()[size_t(l)];
    const auto& w = m.weights(l);
    auto sc = [&](int i) { return double(w.scale2[size_t(i)]); };
    const size_t E = size_t(g.n_embd), hd = size_t(g.head_dim);
    const double eps = g.eps;
    Vec b;
    const size_t qw = size_t(g.n_heads) * hd, kvw = size_t(g.n_kv_heads) * hd;
    Vec qg, kk, vv;
    if (sp.separate_kv) {
        qg = matvec(w.wq, h, 2 * qw);
        kk = matvec(w.wk, h, kvw);
        vv = matvec(w.wv, h, kvw);
        for (auto& t : qg) t *= sc(0);
        for (auto& t : kk) t *= sc(1);
        for (auto& t : vv) t *= sc(2);
    } else {
        Vec all = matvec(w.wq, h, 2 * qw + 2 * kvw);
        // Factor 0 covers q, gate, k and v together because they share one matrix; the separate
        // layout gives k and v factors 1 and 2.
        for (auto& t : all) t *= sc(0);
        qg.assign(all.begin(), all.begin() + long(2 * qw));
        kk.assign(all.begin() + long(2 * qw), all.begin() + long(2 * qw + kvw));
        vv.assign(all.begin() + long(2 * qw + kvw), all.end());
    }
    // position_delta shifts only the rotary angle; the cache row and the attended range still use
    // position. With position 3 and delta 2 the row is 3 and the angle is that of 5.
    const double pos = double(position + position_delta);
    auto& K = p_->k[size_t(l)];
    auto& V = p_->v[size_t(l)];
    for (int kh = 0; kh < g.n_kv_heads; ++kh) {
        // Keys are normalised and rotated before they are stored, so later tokens use them as they
        // are. Values are stored without either.
        Vec kn = rms(kk, w.k_norm, eps, size_t(kh) * hd, hd);
        rope(kn.data(), g.n_rot, g.rope_mode, pos, g.freq_base, g.freq_scale);
        // The cache is laid out by head, then row, then element. With kv_rows 8 and head_dim 4,
        // head 1 at position 3 starts at (8 + 3) x 4 = 44.
        const size_t row = (size_t(kh) * size_t(g.kv_rows) + size_t(position)) * hd;
        for (size_t i = 0; i < hd; ++i) {
            K[row + i] = kn[i];
            V[row + i] = vv[size_t(kh) * hd + i];
        }
    }
    Vec o(qw);
    // Consecutive query heads share a key/value head. With 4 query and 2 key/value heads, queries
    // 0 and 1 use head 0, and 2 and 3 use head 1. n_heads must be a multiple of n_kv_heads, or kh
    // runs past the last head.
    const int group = g.n_heads / g.n_kv_heads;
    for (int qh = 0; qh < g.n_heads; ++qh) {
        // Each head's slice is head_dim query values followed by head_dim gate values, hence the
        // stride of 2 x hd. With hd 8, head 1 has its query at 16 and its gate at 24.
        Vec q = rms(qg, w.q_norm, eps, size_t(qh) * 2 * hd, hd);
        rope(q.data(), g.n_rot, g.rope_mode, pos, g.freq_base, g.freq_scale);
        const size_t kh = size_t(qh / group);
        Vec s(size_t(position) + 1);
        double mx = -1e300;
        for (int r = 0; r <= position; ++r) {
            double d = 0;
            for (size_t i = 0; i < hd; ++i) d += q[i] * K[(kh * size_t(g.kv_rows) + size_t(r)) * hd + i];
            s[size_t(r)] = d / std::sqrt(double(hd));
            mx = std::max(mx, s[size_t(r)]);
        }
        double z = 0;
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum
        // is at least 1. Scores 2 and 0 become 1 and about 0.135.
        for (auto& t : s) z += (t = std::exp(t - mx));
        for (size_t i = 0; i < hd; ++i) {
            double acc = 0;
            for (int r = 0; r <= position; ++r)
                acc += s[size_t(r)] / z * V[(kh * size_t(g.kv_rows) + size_t(r)) * hd + i];
            o[size_t(qh) * hd + i] = acc * sigmoid(qg[size_t(qh) * 2 * hd + hd + i]);
        }
    }
    b = matvec(w.wo, o, E);
    for (auto& t : b) t *= sc(3);
    return b;
}

// Attention with input norm and residual but no feed-forward part, at position delta 0. It
// overwrites the cache row at position.
std::vector<double> Qwen35Reference::attention_layer(int l, int position, const std::vector<double>& x) {
    const Vec b = attention_block(l, rms(x, p_->m.weights(l).attn_norm, p_->m.geometry().eps), position, 0);
    Vec r(x.size());
    for (size_t i = 0; i < x.size(); ++i) r[i] = x[i] + b[i];
    return r;
}

// Replaces both caches of a layer in full, so each pointer must supply cache_floats() values.
void Qwen35Reference::set_caches(int l, const float* k, const float* v) {
    p_->k[size_t(l)].assign(k, k + p_->m.cache_floats());
    p_->v[size_t(l)].assign(v, v + p_->m.cache_floats());
}

// Runs one token through all layers and the output head, advancing every layer's cache or state.
// Call it with positions in the order the tested decode uses.
Qwen35Reference::Out Qwen35Reference::step(int position, const std::vector<float>& hidden, int position_delta) {
    const Qwen35Model& m = p_->m;
    const Qwen35Geometry& g = m.geometry();
    const size_t E = size_t(g.n_embd), hd = size_t(g.head_dim);
    const double eps = g.eps;
    Vec x(hidden.begin(), hidden.end());
    Out out;
    for (int l = 0; l < m.n_layers(); ++l) {
        // Saved before the layer runs, so one layer can later be replayed on its own from the same
        // input.
        out.layer_inputs.push_back(x);
        const Qwen35LayerSpec& sp = m.specs()[size_t(l)];
        const auto& w = m.weights(l);
        auto sc = [&](int i) { return double(w.scale2[size_t(i)]); };
        const Vec h = rms(x, w.attn_norm, eps);
        Vec b(E, 0.0);
        if (sp.kind == 0) {
            b = attention_block(l, h, position, position_delta);
        } else {
            b = delta_net_block(l, h);
        }
        Vec r(E);
        for (size_t i = 0; i < E; ++i) r[i] = x[i] + b[i];
        const Vec h2 = rms(r, w.post_norm, eps);
        Vec f(E, 0.0);
        if (sp.moe) {
            const size_t ne = size_t(g.n_expert), ff = size_t(g.n_ff_exp);
            Vec p = matvec(w.router, h2, ne);
            const double mx = *std::max_element(p.begin(), p.end());
            double z = 0;
            for (auto& t : p) z += (t = std::exp(t - mx));
            for (auto& t : p) t /= z;
            std::vector<size_t> idx(ne);
            std::iota(idx.begin(), idx.end(), 0);
            // The stable sort lets the lower expert index win a tie. Probabilities 0.2, 0.4 and
            // 0.4 with two experts used select 1 and then 2.
            std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t c) { return p[a] > p[c]; });
            idx.resize(size_t(g.n_expert_used));
            double sum = 0;
            for (size_t e : idx) sum += p[e];
            for (size_t e : idx) {
                double wt = p[e];
                // Rescales the chosen weights to sum to 1, with a floor so that a tiny sum cannot
                // blow them up. Weights 0.5 and 0.3 become 0.625 and 0.375.
                if (g.norm_topk) wt /= std::max(sum, 6.103515625e-5);
                if (g.expert_weights_scale != 1.0f) wt *= g.expert_weights_scale;
                const Vec gt = matvec(w.gate_exps, h2, ff, e * ff), up = matvec(w.up_exps, h2, ff, e * ff);
                Vec a(ff);
                for (size_t i = 0; i < ff; ++i) a[i] = silu(gt[i]) * up[i];
                const Vec dn = matvec(w.down_exps, a, E, e * E);
                for (size_t i = 0; i < E; ++i) f[i] += wt * dn[i];
            }
            // The shared expert runs for every token outside the top-k choice and is scaled by one
            // sigmoid gate per token.
            const Vec sg = matvec(w.gate_sh, h2, size_t(g.n_ff_sh)), su = matvec(w.up_sh, h2, size_t(g.n_ff_sh));
            Vec a(size_t(g.n_ff_sh));
            for (size_t i = 0; i < a.size(); ++i) a[i] = silu(sg[i]) * su[i];
            const Vec sh = matvec(w.down_sh, a, E);
            double gate = 0;
            for (size_t i = 0; i < E; ++i) gate += double(w.gate_inp_sh[i]) * h2[i];
            gate = sigmoid(gate);
            for (size_t i = 0; i < E; ++i) f[i] += sh[i] * gate;
        } else {
            const size_t ff = size_t(g.n_ff);
            const bool fused = sp.fused_ffn;
            const Vec gt = matvec(w.gate, h2, ff), up = matvec(w.up, h2, ff);
            Vec a(ff);
            // A fused matrix has the single factor 9 for both halves, while split matrices use 10
            // for the gate and 11 for up. The gate factor goes inside silu because it scales the
            // projection, not the activation.
            for (size_t i = 0; i < ff; ++i)
                a[i] = silu(gt[i] * (fused ? sc(9) : sc(10))) * up[i] * (fused ? sc(9) : sc(11));
            f = matvec(w.down, a, E);
            for (auto& t : f) t *= sc(12);
        }
        for (size_t i = 0; i < E; ++i) x[i] = r[i] + f[i];
    }
    // hidden is the state before the output norm, while normed and the logits come after it.
    out.hidden = x;
    out.normed = rms(x, m.output_norm(), eps);
    out.logits = matvec(m.lm_head(), out.normed, size_t(g.n_vocab));
    return out;
}

// Sets the byte counts of all the matrices a layer record can describe to 2^64 - 1, leaving
// pointers, types and dimensions alone. Fields of branches the layer doesn't use are changed too.
void qwen35_widen_byte_counts(std::vector<VXGgmlQwen35LayerDesc>& records) {
    for (VXGgmlQwen35LayerDesc& d : records) {
        for (VXGgmlQwen35Shape* s : {&d.wq_shape, &d.wo_shape, &d.wk_shape, &d.wv_shape, &d.ssm_in_qkv_shape,
                                     &d.ssm_in_z_shape, &d.ssm_in_beta_shape, &d.ssm_in_alpha_shape, &d.ssm_out_shape,
                                     &d.ffn_gate_up_shape, &d.ffn_down_shape, &d.ffn_gate_inp_shape,
                                     &d.ffn_gate_shexp_shape, &d.ffn_up_shexp_shape, &d.ffn_down_shexp_shape,
                                     &d.ffn_gate_shape, &d.ffn_up_shape})
            s->bytes = ~uint64_t(0);
        d.ffn_gate_exps_bytes = d.ffn_up_exps_bytes = d.ffn_down_exps_bytes = ~uint64_t(0);
    }
}

// Compares only up to the shorter of n and want, so a short want passes unnoticed and an empty one
// gives 0.
double max_abs_diff(const float* got, const std::vector<double>& want, size_t n) {
    double worst = 0;
    for (size_t i = 0; i < n && i < want.size(); ++i) {
        const double d = std::fabs(double(got[i]) - want[i]);
        // std::max(worst, NaN) would return worst and hide the NaN, so it is turned into infinity,
        // which then survives the remaining comparisons.
        worst = std::isnan(d) ? INFINITY : std::max(worst, d);  // NaN: never close
    }
    return worst;
}

}  // namespace vxg_test
