#include "testing/gemma4_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include "ggml.h"
#include "graphops.h"
#include "testing/gemma4_reference_parts.h"
#include "testing/guarded_floats.h"
#include "testing/layer_reference.h"
#include "testing/model_weights.h"
#include "testing/moe_reference.h"

namespace vxg_test {

namespace {

void append(std::vector<float>& a, const std::vector<float>& b) { a.insert(a.end(), b.begin(), b.end()); }

Vec rms(const Vec& x, double eps, const std::vector<float>* w) { return g4_rms(x, eps, w); }

Vec matvec(const std::vector<float>& w, int64_t in, const Vec& x, int64_t first_row = 0, int64_t rows = -1) {
    return g4_matvec(w, in, x, first_row, rows);
}

double gelu(double x) { return g4_gelu(x); }
void rope(double* x, int dims, int pos, double base, const float* factors) { g4_rope(x, dims, pos, base, factors); }
double through_cache(double v, int kv_type) { return g4_through_cache(v, kv_type); }
using Block = G4HeldBlock;

}  // namespace

Gemma4Spec Gemma4Spec::standard() {
    Gemma4Spec s;
    Gemma4LayerSpec ring;
    ring.ring = true;
    Gemma4LayerSpec global;
    global.head_dim = 32;
    global.separate_kv = true;
    global.separate_gate = true;
    global.rope_base = 500000.0f;
    global.scale = 0.75f;
    global.q8_wo = true;
    Gemma4LayerSpec ring_shared = ring;
    ring_shared.source = 0;
    ring_shared.ple = false;
    Gemma4LayerSpec global_shared = global;
    global_shared.source = 1;
    global_shared.q8_wo = false;
    global_shared.separate_gate = false;
    global_shared.scale = 1.0f;
    s.layers = {ring, global, ring_shared, global_shared};
    return s;
}

struct Gemma4Model::Share {
    struct Mat {
        std::vector<const void*> ptr;
        std::vector<int> type;
        std::vector<int64_t> ne0, ne1;
        std::vector<uint64_t> bytes;
    };
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<const float*> attn_norm, q_norm, k_norm, post_attn, ffn_norm, post_ffn, ple_post;
    Mat wq, wk, wv, wo, gate_up, down, gate, up, ple_gate, ple_proj;
    std::vector<void*> k, v;
    std::vector<size_t> cache_bytes;
    std::vector<int> head_dims, kv_heads, kv_rows, swa, sources, n_rots;
    std::vector<float> bases, scales;
    int heads = 0;
    int rank_key = -1;
    const void *output = nullptr, *ple_table = nullptr, *ple_model_proj = nullptr;
    const float *output_norm = nullptr, *ple_proj_norm = nullptr, *rope_freqs = nullptr;
    std::unique_ptr<GuardedFloats> factors;
    uint64_t output_bytes = 0, ple_table_bytes = 0, ple_model_proj_bytes = 0;

    void* hold(const void* src, size_t bytes, size_t offset = 0) {
        blocks.push_back(std::make_unique<Block>(src, bytes, offset));
        return blocks.back()->p;
    }
    const float* hold(const std::vector<float>& v) {
        return static_cast<const float*>(hold(v.data(), v.size() * sizeof(float)));
    }
    // A matrix [out][in] of values in a ggml type; empty values give a null entry.
    void matrix(Mat& m, const std::vector<float>& values, int64_t in, int type = GGML_TYPE_F32) {
        if (values.empty()) {
            m.ptr.push_back(nullptr);
            m.type.push_back(0);
            m.ne0.push_back(0);
            m.ne1.push_back(0);
            m.bytes.push_back(0);
            return;
        }
        const std::vector<uint8_t> bytes = encode_weights(values, type, in);
        m.ptr.push_back(hold(bytes.data(), bytes.size()));
        m.type.push_back(type);
        m.ne0.push_back(in);
        m.ne1.push_back(int64_t(values.size()) / in);
        m.bytes.push_back(bytes.size());
    }
};

Gemma4Model::Gemma4Model(const Gemma4Spec& spec) : spec_(spec) {
    std::mt19937 rng(spec.seed);
    const int e = spec.embd, L = int(spec.layers.size());
    for (int l = 0; l < L; ++l) {
        const Gemma4LayerSpec& s = spec.layers[size_t(l)];
        Gemma4LayerWeights w;
        const int hd = s.head_dim, qw = hd * spec.heads, kvw = hd * s.kv_heads;
        const bool owner = source(l) == l;
        const float ws = 1.0f / std::sqrt(float(e));
        w.attn_norm = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.q_norm = random_values(rng, size_t(hd), 0.2f, 1.0f);
        w.post_attn = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.ffn_norm = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.post_ffn = random_values(rng, size_t(e), 0.2f, 1.0f);
        w.wq = random_values(rng, size_t(qw) * e, ws);
        if (owner) {
            w.k_norm = random_values(rng, size_t(hd), 0.2f, 1.0f);
            w.wk = random_values(rng, size_t(kvw) * e, ws);
            w.wv = random_values(rng, size_t(kvw) * e, ws);
        }
        w.wo = as_stored(random_values(rng, size_t(e) * qw, 1.0f / std::sqrt(float(qw))),
                         s.q8_wo ? GGML_TYPE_Q8_0 : GGML_TYPE_F32, qw);
        w.gate = random_values(rng, size_t(s.ffn) * e, ws);
        w.up = random_values(rng, size_t(s.ffn) * e, ws);
        w.down = random_values(rng, size_t(e) * s.ffn, 1.0f / std::sqrt(float(s.ffn)));
        if (s.ple) {
            w.ple_gate = random_values(rng, size_t(spec.ple_dim) * e, ws);
            w.ple_proj = random_values(rng, size_t(e) * spec.ple_dim, 1.0f / std::sqrt(float(spec.ple_dim)));
            w.ple_post = random_values(rng, size_t(e), 0.2f, 1.0f);
        }
        weights_.push_back(std::move(w));
    }
    output_ = random_values(rng, size_t(spec.vocab) * e, 1.0f / std::sqrt(float(e)));
    output_norm_ = random_values(rng, size_t(e), 0.2f, 1.0f);
    ple_table_ = random_values(rng, size_t(spec.ple_rows) * L * spec.ple_dim, 0.5f);
    ple_model_proj_ = random_values(rng, size_t(L) * spec.ple_dim * e, 1.0f);
    ple_proj_norm_ = random_values(rng, size_t(spec.ple_dim), 0.2f, 1.0f);
    rope_freqs_ = random_values(rng, size_t(std::max(spec.n_rope_freqs, 0)), 0.5f, 1.5f);
}

Gemma4Model::~Gemma4Model() = default;

int Gemma4Model::source(int l) const {
    const int s = spec_.layers[size_t(l)].source;
    return s < 0 ? l : s;
}

int Gemma4Model::capacity(int l) const {
    const Gemma4LayerSpec& s = spec_.layers[size_t(l)];
    if (s.capacity > 0) return s.capacity;
    return s.ring ? spec_.window : 32;
}

Gemma4Model::Share& Gemma4Model::share(int rank, int degree) {
    for (auto& s : shares_)
        if (s->rank_key == rank * 100 + degree) return *s;
    auto sh = std::make_unique<Share>();
    Share& s = *sh;
    s.rank_key = rank * 100 + degree;
    const int e = spec_.embd, H = spec_.heads / degree;
    s.heads = H;
    for (int l = 0; l < int(spec_.layers.size()); ++l) {
        const Gemma4LayerSpec& ls = spec_.layers[size_t(l)];
        const Gemma4LayerWeights& w = weights_[size_t(l)];
        const int hd = ls.head_dim, K = ls.kv_heads / degree, F = ls.ffn / degree;
        const int q0 = rank * H * hd, qn = H * hd, k0 = rank * K * hd, kn = K * hd;
        const bool owner = source(l) == l;
        s.attn_norm.push_back(s.hold(w.attn_norm));
        s.q_norm.push_back(s.hold(w.q_norm));
        s.k_norm.push_back(owner ? s.hold(w.k_norm) : nullptr);
        s.post_attn.push_back(s.hold(w.post_attn));
        s.ffn_norm.push_back(s.hold(w.ffn_norm));
        s.post_ffn.push_back(s.hold(w.post_ffn));
        s.ple_post.push_back(ls.ple ? s.hold(w.ple_post) : nullptr);
        const std::vector<float> q = rows_of(w.wq, e, q0, qn);
        if (!owner) {
            s.matrix(s.wq, q, e);
            s.matrix(s.wk, {}, e);
            s.matrix(s.wv, {}, e);
        } else if (ls.separate_kv) {
            s.matrix(s.wq, q, e);
            s.matrix(s.wk, rows_of(w.wk, e, k0, kn), e);
            s.matrix(s.wv, rows_of(w.wv, e, k0, kn), e);
        } else {
            std::vector<float> fused = q;
            append(fused, rows_of(w.wk, e, k0, kn));
            append(fused, rows_of(w.wv, e, k0, kn));
            s.matrix(s.wq, fused, e);
            s.matrix(s.wk, {}, e);
            s.matrix(s.wv, {}, e);
        }
        s.matrix(s.wo, columns_of(w.wo, spec_.heads * hd, q0, qn), qn, ls.q8_wo ? GGML_TYPE_Q8_0 : GGML_TYPE_F32);
        const std::vector<float> gate = rows_of(w.gate, e, rank * F, F), up = rows_of(w.up, e, rank * F, F);
        if (ls.separate_gate) {
            s.matrix(s.gate, gate, e);
            s.matrix(s.up, up, e);
            s.matrix(s.gate_up, {}, e);
        } else {
            std::vector<float> fused = gate;
            append(fused, up);
            s.matrix(s.gate_up, fused, e);
            s.matrix(s.gate, {}, e);
            s.matrix(s.up, {}, e);
        }
        s.matrix(s.down, columns_of(w.down, ls.ffn, rank * F, F), F);
        s.matrix(s.ple_gate, ls.ple ? w.ple_gate : std::vector<float>{}, e);
        s.matrix(s.ple_proj, ls.ple ? w.ple_proj : std::vector<float>{}, spec_.ple_dim);
        const size_t row = ggml_row_size(spec_.kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32, hd);
        const size_t bytes = owner ? row * size_t(capacity(l)) * size_t(K) : 0;
        s.cache_bytes.push_back(bytes);
        const size_t off = size_t(spec_.cache_offset);
        s.k.push_back(owner ? s.hold(nullptr, bytes, off) : nullptr);
        s.v.push_back(owner ? s.hold(nullptr, bytes, off) : nullptr);
        s.head_dims.push_back(hd);
        s.kv_heads.push_back(K);
        s.kv_rows.push_back(capacity(l));
        s.swa.push_back(ls.ring ? 1 : 0);
        s.sources.push_back(source(l));
        s.n_rots.push_back(ls.n_rot);
        s.bases.push_back(ls.rope_base);
        s.scales.push_back(ls.scale);
    }
    std::vector<uint8_t> bytes = encode_weights(output_, GGML_TYPE_F32, e);
    s.output = s.hold(bytes.data(), bytes.size());
    s.output_bytes = bytes.size();
    s.output_norm = s.hold(output_norm_);
    s.ple_table = s.hold(ple_table_);
    s.ple_table_bytes = ple_table_.size() * sizeof(float);
    s.ple_model_proj = s.hold(ple_model_proj_);
    s.ple_model_proj_bytes = ple_model_proj_.size() * sizeof(float);
    s.ple_proj_norm = s.hold(ple_proj_norm_);
    s.factors = std::make_unique<GuardedFloats>(rope_freqs_);
    s.rope_freqs = s.factors->data();
    shares_.push_back(std::move(sh));
    return *shares_.back();
}

int Gemma4DecodeArgs::invoke() const {
    return VXGgml_Gemma4ModelDecode(
        hidden, n_embd, n_layers, attn_norm, wq, attn_q_norm, attn_k_norm, wo, attn_post_norm, ffn_norm, ffn_gate_up,
        ffn_down, ffn_post_norm, k_caches, v_caches, head_dims, n_kv_heads, kv_rows, swa_layers, kv_sources, rope_bases,
        layer_scales, wq_type, wq_ne0, wq_ne1, wq_bytes, wo_type, wo_ne0, wo_ne1, wo_bytes, ffn_gate_up_type,
        ffn_gate_up_ne0, ffn_gate_up_ne1, ffn_gate_up_bytes, ffn_down_type, ffn_down_ne0, ffn_down_ne1, ffn_down_bytes,
        n_heads, position, swa_window, rope_freqs, n_rope_freqs, n_rots, ple_inputs, ple_dim, ple_gate, ple_gate_type,
        ple_gate_ne0, ple_gate_ne1, ple_gate_bytes, ple_proj, ple_proj_type, ple_proj_ne0, ple_proj_ne1, ple_proj_bytes,
        ple_post_norm, kv_type, wk, wk_type, wk_ne0, wk_ne1, wk_bytes, wv, wv_type, wv_ne0, wv_ne1, wv_bytes, logits,
        n_vocab, output, output_type, output_ne0, output_ne1, output_bytes, output_norm, ple_tok_embd,
        ple_tok_embd_type, ple_tok_embd_ne0, ple_tok_embd_ne1, ple_tok_embd_bytes, token, ple_model_proj,
        ple_model_proj_type, ple_model_proj_ne0, ple_model_proj_ne1, ple_model_proj_bytes, ple_proj_norm, tp_degree,
        tp_plan_out, ffn_gate, ffn_gate_type, ffn_gate_ne0, ffn_gate_ne1, ffn_gate_bytes, ffn_up, ffn_up_type,
        ffn_up_ne0, ffn_up_ne1, ffn_up_bytes, eps, final_softcap);
}

int Gemma4Model::decode(int position, std::vector<float>& hidden, int token, std::vector<float>& logits,
                        const Gemma4Feed& f, int rank, int degree) {
    Share& s = share(rank, degree);
    const int L = int(spec_.layers.size()), e = spec_.embd;
    const int vocab = f.n_vocab >= 0 ? f.n_vocab : spec_.vocab;
    hidden.resize(size_t(e));
    logits.assign(size_t(std::max(vocab, 0)), std::numeric_limits<float>::quiet_NaN());  // NaN: an unwritten logit shows
    const int64_t ple_width = int64_t(L) * spec_.ple_dim;
    using M = Share::Mat;
    auto P = [](const M& m) { return m.ptr.data(); };
    Gemma4Edit ed{L, s.heads, position, f.token_path ? token : -1, s.sources, s.kv_rows, s.kv_heads, s.wq.ne0,
                  s.wq.bytes};
    if (f.edit) f.edit(ed);
    Gemma4DecodeArgs a;
    a.hidden = hidden.data();
    a.n_embd = e;
    a.n_layers = ed.n_layers;
    a.attn_norm = s.attn_norm.data();
    a.wq = P(s.wq);
    a.attn_q_norm = s.q_norm.data();
    a.attn_k_norm = s.k_norm.data();
    a.wo = P(s.wo);
    a.attn_post_norm = s.post_attn.data();
    a.ffn_norm = s.ffn_norm.data();
    a.ffn_gate_up = P(s.gate_up);
    a.ffn_down = P(s.down);
    a.ffn_post_norm = s.post_ffn.data();
    a.k_caches = s.k.data();
    a.v_caches = s.v.data();
    a.head_dims = s.head_dims.data();
    a.n_kv_heads = ed.n_kv_heads.data();
    a.kv_rows = ed.kv_rows.data();
    a.swa_layers = s.swa.data();
    a.kv_sources = ed.kv_sources.data();
    a.rope_bases = s.bases.data();
    a.layer_scales = s.scales.data();
    a.wq_type = s.wq.type.data();
    a.wq_ne0 = ed.wq_ne0.data();
    a.wq_ne1 = s.wq.ne1.data();
    a.wq_bytes = ed.wq_bytes.data();
    a.wo_type = s.wo.type.data();
    a.wo_ne0 = s.wo.ne0.data();
    a.wo_ne1 = s.wo.ne1.data();
    a.wo_bytes = s.wo.bytes.data();
    a.ffn_gate_up_type = s.gate_up.type.data();
    a.ffn_gate_up_ne0 = s.gate_up.ne0.data();
    a.ffn_gate_up_ne1 = s.gate_up.ne1.data();
    a.ffn_gate_up_bytes = s.gate_up.bytes.data();
    a.ffn_down_type = s.down.type.data();
    a.ffn_down_ne0 = s.down.ne0.data();
    a.ffn_down_ne1 = s.down.ne1.data();
    a.ffn_down_bytes = s.down.bytes.data();
    a.n_heads = ed.n_heads;
    a.position = ed.position;
    a.swa_window = spec_.window;
    a.rope_freqs = s.rope_freqs;
    a.n_rope_freqs = spec_.freqs_named();
    a.n_rots = s.n_rots.data();
    a.ple_inputs = f.token_path ? nullptr : f.ple_inputs->data();
    a.ple_dim = spec_.ple_dim;
    a.ple_gate = P(s.ple_gate);
    a.ple_gate_type = s.ple_gate.type.data();
    a.ple_gate_ne0 = s.ple_gate.ne0.data();
    a.ple_gate_ne1 = s.ple_gate.ne1.data();
    a.ple_gate_bytes = s.ple_gate.bytes.data();
    a.ple_proj = P(s.ple_proj);
    a.ple_proj_type = s.ple_proj.type.data();
    a.ple_proj_ne0 = s.ple_proj.ne0.data();
    a.ple_proj_ne1 = s.ple_proj.ne1.data();
    a.ple_proj_bytes = s.ple_proj.bytes.data();
    a.ple_post_norm = s.ple_post.data();
    a.kv_type = spec_.kv_type;
    a.wk = P(s.wk);
    a.wk_type = s.wk.type.data();
    a.wk_ne0 = s.wk.ne0.data();
    a.wk_ne1 = s.wk.ne1.data();
    a.wk_bytes = s.wk.bytes.data();
    a.wv = P(s.wv);
    a.wv_type = s.wv.type.data();
    a.wv_ne0 = s.wv.ne0.data();
    a.wv_ne1 = s.wv.ne1.data();
    a.wv_bytes = s.wv.bytes.data();
    a.logits = logits.data();
    a.n_vocab = vocab;
    a.output = s.output;
    a.output_type = GGML_TYPE_F32;
    a.output_ne0 = e;
    a.output_ne1 = spec_.vocab;
    a.output_bytes = s.output_bytes;
    a.output_norm = s.output_norm;
    a.ple_tok_embd = f.token_path ? s.ple_table : nullptr;
    a.ple_tok_embd_type = GGML_TYPE_F32;
    a.ple_tok_embd_ne0 = ple_width;
    a.ple_tok_embd_ne1 = spec_.ple_rows;
    a.ple_tok_embd_bytes = s.ple_table_bytes;
    a.token = ed.token;
    a.ple_model_proj = spec_.model_proj ? s.ple_model_proj : nullptr;
    a.ple_model_proj_type = GGML_TYPE_F32;
    a.ple_model_proj_ne0 = e;
    a.ple_model_proj_ne1 = ple_width;
    a.ple_model_proj_bytes = s.ple_model_proj_bytes;
    a.ple_proj_norm = s.ple_proj_norm;
    a.tp_degree = f.tp_degree;
    a.tp_plan_out = f.plan_out;
    a.ffn_gate = P(s.gate);
    a.ffn_gate_type = s.gate.type.data();
    a.ffn_gate_ne0 = s.gate.ne0.data();
    a.ffn_gate_ne1 = s.gate.ne1.data();
    a.ffn_gate_bytes = s.gate.bytes.data();
    a.ffn_up = P(s.up);
    a.ffn_up_type = s.up.type.data();
    a.ffn_up_ne0 = s.up.ne0.data();
    a.ffn_up_ne1 = s.up.ne1.data();
    a.ffn_up_bytes = s.up.bytes.data();
    a.eps = spec_.eps;
    a.final_softcap = spec_.softcap;
    if (f.args) f.args(a);
    return a.invoke();
}

int Gemma4Model::verify(int position, int n, std::vector<float>& hidden, const std::vector<int>& tokens,
                        std::vector<float>& logits, const Gemma4VerifyFeed& f, int rank, int degree) {
    Share& s = share(rank, degree);
    const int L = int(spec_.layers.size()), e = spec_.embd;
    hidden.resize(size_t(std::max(n, 0)) * size_t(e));
    logits.assign(size_t(std::max(n, 0)) * size_t(spec_.vocab), std::numeric_limits<float>::quiet_NaN());
    const int64_t ple_width = int64_t(L) * spec_.ple_dim;
    using M = Share::Mat;
    auto P = [](const M& m) { return m.ptr.data(); };
    Gemma4Edit ed{L, s.heads, position, 0, s.sources, s.kv_rows, s.kv_heads, s.wq.ne0, s.wq.bytes};
    if (f.edit) f.edit(ed);
    return VXGgml_Gemma4ModelVerify(
        hidden.data(), e, ed.n_layers, n, s.attn_norm.data(), P(s.wq), s.q_norm.data(), s.k_norm.data(), P(s.wo),
        s.post_attn.data(), s.ffn_norm.data(), P(s.gate_up), P(s.down), s.post_ffn.data(), s.k.data(), s.v.data(),
        s.head_dims.data(), ed.n_kv_heads.data(), ed.kv_rows.data(), s.swa.data(), s.bases.data(), s.scales.data(),
        s.wq.type.data(), ed.wq_ne0.data(), s.wq.ne1.data(), ed.wq_bytes.data(), s.wo.type.data(), s.wo.ne0.data(),
        s.wo.ne1.data(), s.wo.bytes.data(), s.gate_up.type.data(), s.gate_up.ne0.data(), s.gate_up.ne1.data(),
        s.gate_up.bytes.data(), s.down.type.data(), s.down.ne0.data(), s.down.ne1.data(), s.down.bytes.data(),
        ed.n_heads, ed.position, s.rope_freqs, spec_.freqs_named(), s.n_rots.data(), spec_.kv_type, P(s.wk),
        s.wk.type.data(), s.wk.ne0.data(), s.wk.ne1.data(), s.wk.bytes.data(), P(s.wv), s.wv.type.data(),
        s.wv.ne0.data(), s.wv.ne1.data(), s.wv.bytes.data(), ed.kv_sources.data(),
        f.token_path ? nullptr : f.ple_inputs->data(), spec_.ple_dim, P(s.ple_gate), s.ple_gate.type.data(),
        s.ple_gate.ne0.data(), s.ple_gate.ne1.data(), s.ple_gate.bytes.data(), P(s.ple_proj), s.ple_proj.type.data(),
        s.ple_proj.ne0.data(), s.ple_proj.ne1.data(), s.ple_proj.bytes.data(), s.ple_post.data(), f.bidir_rows,
        f.token_path ? s.ple_table : nullptr, GGML_TYPE_F32, ple_width, spec_.ple_rows, int64_t(s.ple_table_bytes),
        f.token_path ? tokens.data() : nullptr, spec_.model_proj ? s.ple_model_proj : nullptr, GGML_TYPE_F32, e,
        ple_width, int64_t(s.ple_model_proj_bytes), s.ple_proj_norm, f.tp_degree, f.plan_out, P(s.gate),
        s.gate.type.data(), s.gate.ne0.data(), s.gate.ne1.data(), s.gate.bytes.data(), P(s.up), s.up.type.data(),
        s.up.ne0.data(), s.up.ne1.data(), s.up.bytes.data(), f.head ? logits.data() : nullptr, spec_.vocab,
        f.head ? s.output : nullptr, GGML_TYPE_F32, e, spec_.vocab, int64_t(s.output_bytes),
        f.head ? s.output_norm : nullptr, spec_.eps, spec_.softcap);
}

int Gemma4BatchedArgs::invoke() const {
    return VXGgml_Gemma4ModelDecodeBatched(
        hidden, n_embd, n_layers, n_seqs, attn_norm, wq, attn_q_norm, attn_k_norm, wo, attn_post_norm, ffn_norm,
        ffn_gate_up, ffn_down, ffn_post_norm, k_caches, v_caches, head_dims, n_kv_heads, kv_rows, swa_layers,
        rope_bases, layer_scales, wq_type, wq_ne0, wq_ne1, wq_bytes, wo_type, wo_ne0, wo_ne1, wo_bytes,
        ffn_gate_up_type, ffn_gate_up_ne0, ffn_gate_up_ne1, ffn_gate_up_bytes, ffn_down_type, ffn_down_ne0,
        ffn_down_ne1, ffn_down_bytes, n_heads, positions, eps, reserved, rope_freqs, n_rope_freqs, n_rots, kv_type,
        wk, wk_type, wk_ne0, wk_ne1, wk_bytes, wv, wv_type, wv_ne0, wv_ne1, wv_bytes, logits, n_vocab, output,
        output_type, output_ne0, output_ne1, output_bytes, output_norm, final_softcap, kv_sources, ple_inputs,
        ple_dim, ple_gate, ple_gate_type, ple_gate_ne0, ple_gate_ne1, ple_gate_bytes, ple_proj, ple_proj_type,
        ple_proj_ne0, ple_proj_ne1, ple_proj_bytes, ple_post_norm, ple_tok_embd, ple_tok_embd_type,
        ple_tok_embd_ne0, ple_tok_embd_ne1, ple_tok_embd_bytes, tokens, ple_model_proj, ple_model_proj_type,
        ple_model_proj_ne0, ple_model_proj_ne1, ple_model_proj_bytes, ple_proj_norm);
}

int Gemma4Model::decode_batched(const std::vector<Gemma4Model*>& seqs, const std::vector<int>& positions,
                                const std::vector<float>& hidden, const std::vector<int>& tokens,
                                std::vector<float>& logits, const Gemma4BatchedFeed& f) {
    Share& s = share(0, 1);
    const int L = int(spec_.layers.size()), e = spec_.embd, S = int(seqs.size());
    const int64_t ple_width = int64_t(L) * spec_.ple_dim;
    std::vector<void*> k, v;
    std::vector<int> rows;
    for (int l = 0; l < L; ++l)
        for (Gemma4Model* m : seqs) {
            Share& q = m->share(0, 1);
            k.push_back(q.k[size_t(l)]);
            v.push_back(q.v[size_t(l)]);
            rows.push_back(q.kv_rows[size_t(l)]);
        }
    // Byte sizes travel signed here.
    auto sbytes = [](const Share::Mat& m) {
        return std::vector<int64_t>(m.bytes.begin(), m.bytes.end());
    };
    const std::vector<int64_t> wo_b = sbytes(s.wo), gu_b = sbytes(s.gate_up), dn_b = sbytes(s.down),
                               wk_b = sbytes(s.wk), wv_b = sbytes(s.wv), pg_b = sbytes(s.ple_gate),
                               pp_b = sbytes(s.ple_proj);
    Gemma4BatchedEdit ed{L, S, s.heads, spec_.vocab, positions, s.sources, rows, tokens, sbytes(s.wq)};
    if (f.edit) f.edit(ed);
    logits.assign(size_t(std::max(ed.n_seqs, 0)) * size_t(std::max(spec_.vocab, 0)), std::numeric_limits<float>::quiet_NaN());
    auto P = [](const Share::Mat& m) { return m.ptr.data(); };
    Gemma4BatchedArgs a;
    a.hidden = ed.hidden ? hidden.data() : nullptr;
    a.n_embd = e;
    a.n_layers = ed.n_layers;
    a.n_seqs = ed.n_seqs;
    a.attn_norm = s.attn_norm.data();
    a.wq = P(s.wq);
    a.attn_q_norm = s.q_norm.data();
    a.attn_k_norm = s.k_norm.data();
    a.wo = P(s.wo);
    a.attn_post_norm = s.post_attn.data();
    a.ffn_norm = s.ffn_norm.data();
    a.ffn_gate_up = P(s.gate_up);
    a.ffn_down = P(s.down);
    a.ffn_post_norm = s.post_ffn.data();
    a.k_caches = k.data();
    a.v_caches = v.data();
    a.head_dims = s.head_dims.data();
    a.n_kv_heads = s.kv_heads.data();
    a.kv_rows = ed.kv_rows.data();
    a.swa_layers = s.swa.data();
    a.rope_bases = s.bases.data();
    a.layer_scales = s.scales.data();
    a.wq_type = s.wq.type.data();
    a.wq_ne0 = s.wq.ne0.data();
    a.wq_ne1 = s.wq.ne1.data();
    a.wq_bytes = ed.wq_bytes.data();
    a.wo_type = s.wo.type.data();
    a.wo_ne0 = s.wo.ne0.data();
    a.wo_ne1 = s.wo.ne1.data();
    a.wo_bytes = wo_b.data();
    a.ffn_gate_up_type = s.gate_up.type.data();
    a.ffn_gate_up_ne0 = s.gate_up.ne0.data();
    a.ffn_gate_up_ne1 = s.gate_up.ne1.data();
    a.ffn_gate_up_bytes = gu_b.data();
    a.ffn_down_type = s.down.type.data();
    a.ffn_down_ne0 = s.down.ne0.data();
    a.ffn_down_ne1 = s.down.ne1.data();
    a.ffn_down_bytes = dn_b.data();
    a.n_heads = ed.n_heads;
    a.positions = ed.positions.data();
    a.eps = spec_.eps;
    a.rope_freqs = s.rope_freqs;
    a.n_rope_freqs = spec_.freqs_named();
    a.n_rots = s.n_rots.data();
    a.kv_type = spec_.kv_type;
    a.wk = P(s.wk);
    a.wk_type = s.wk.type.data();
    a.wk_ne0 = s.wk.ne0.data();
    a.wk_ne1 = s.wk.ne1.data();
    a.wk_bytes = wk_b.data();
    a.wv = P(s.wv);
    a.wv_type = s.wv.type.data();
    a.wv_ne0 = s.wv.ne0.data();
    a.wv_ne1 = s.wv.ne1.data();
    a.wv_bytes = wv_b.data();
    a.logits = logits.data();
    a.n_vocab = ed.n_vocab;
    a.output = ed.output ? s.output : nullptr;
    a.output_type = GGML_TYPE_F32;
    a.output_ne0 = e;
    a.output_ne1 = spec_.vocab;
    a.output_bytes = int64_t(s.output_bytes);
    a.output_norm = s.output_norm;
    a.final_softcap = spec_.softcap;
    a.kv_sources = ed.kv_sources.data();
    a.ple_inputs = f.token_path ? nullptr : f.ple_inputs->data();
    a.ple_dim = spec_.ple_dim;
    a.ple_gate = P(s.ple_gate);
    a.ple_gate_type = s.ple_gate.type.data();
    a.ple_gate_ne0 = s.ple_gate.ne0.data();
    a.ple_gate_ne1 = s.ple_gate.ne1.data();
    a.ple_gate_bytes = pg_b.data();
    a.ple_proj = P(s.ple_proj);
    a.ple_proj_type = s.ple_proj.type.data();
    a.ple_proj_ne0 = s.ple_proj.ne0.data();
    a.ple_proj_ne1 = s.ple_proj.ne1.data();
    a.ple_proj_bytes = pp_b.data();
    a.ple_post_norm = ed.ple_post_norm ? s.ple_post.data() : nullptr;
    a.ple_tok_embd = f.token_path ? s.ple_table : nullptr;
    a.ple_tok_embd_type = GGML_TYPE_F32;
    a.ple_tok_embd_ne0 = ple_width;
    a.ple_tok_embd_ne1 = spec_.ple_rows;
    a.ple_tok_embd_bytes = int64_t(s.ple_table_bytes);
    a.tokens = f.token_path ? ed.tokens.data() : nullptr;
    a.ple_model_proj = spec_.model_proj ? s.ple_model_proj : nullptr;
    a.ple_model_proj_type = GGML_TYPE_F32;
    a.ple_model_proj_ne0 = e;
    a.ple_model_proj_ne1 = ple_width;
    a.ple_model_proj_bytes = int64_t(s.ple_model_proj_bytes);
    a.ple_proj_norm = s.ple_proj_norm;
    if (f.args) f.args(a);
    return a.invoke();
}

uint8_t* Gemma4Model::cache_data(int layer, bool values, int rank, int degree) {
    Share& s = share(rank, degree);
    return static_cast<uint8_t*>(values ? s.v[size_t(layer)] : s.k[size_t(layer)]);
}

size_t Gemma4Model::cache_bytes(int layer, int rank, int degree) const {
    return const_cast<Gemma4Model*>(this)->share(rank, degree).cache_bytes[size_t(layer)];
}

std::vector<uint8_t> Gemma4Model::cache(int layer, bool values, int rank, int degree) {
    const uint8_t* p = cache_data(layer, values, rank, degree);
    return std::vector<uint8_t>(p, p + cache_bytes(layer, rank, degree));
}

std::vector<std::vector<float>> Gemma4Model::inputs(int n, unsigned seed) const {
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> out;
    for (int i = 0; i < n; ++i) out.push_back(random_values(rng, size_t(spec_.embd), 1.0f));
    return out;
}

std::vector<int> Gemma4Model::tokens(int n, unsigned seed) const {
    std::mt19937 rng(seed);
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(int(rng() % unsigned(spec_.ple_rows)));
    return out;
}

Gemma4Reference::Gemma4Reference(const Gemma4Model& m) : m_(m) {
    k_.resize(m.spec().layers.size());
    v_.resize(m.spec().layers.size());
}

Gemma4Reference::~Gemma4Reference() = default;

Gemma4Reference::Step Gemma4Reference::step(int p, const std::vector<float>& x, int token,
                                            const std::vector<float>* ple_inputs) {
    const Gemma4Spec& sp = m_.spec();
    const int e = sp.embd, L = int(sp.layers.size()), pd = sp.ple_dim, H = sp.heads;
    const double eps = sp.eps;
    Step out;
    Vec h(x.begin(), x.end());
    // Per-layer inputs.
    Vec ple(size_t(L) * pd, 0.0);
    if (ple_inputs) {
        ple.assign(ple_inputs->begin(), ple_inputs->end());
    } else {
        for (int i = 0; i < L * pd; ++i)
            ple[size_t(i)] = double(m_.ple_table_[size_t(token) * L * pd + i]) * std::sqrt(double(pd));
        if (sp.model_proj) {
            Vec pr = matvec(m_.ple_model_proj_, e, h);
            for (double& v : pr) v /= std::sqrt(double(e));
            for (int l = 0; l < L; ++l) {
                const Vec n = rms_norm(pr.data() + l * pd, pd, eps, m_.ple_proj_norm_.data());
                for (int i = 0; i < pd; ++i)
                    ple[size_t(l * pd + i)] = (n[size_t(i)] + ple[size_t(l * pd + i)]) * 0.70710678118654752;
            }
        }
    }
    out.ple_all = ple;
    out.k.resize(size_t(L));
    out.v.resize(size_t(L));
    for (int l = 0; l < L; ++l) {
        const Gemma4LayerSpec& ls = sp.layers[size_t(l)];
        const Gemma4LayerWeights& w = m_.weights_[size_t(l)];
        const int hd = ls.head_dim, src = m_.source(l);
        const Gemma4LayerSpec& ss = sp.layers[size_t(src)];
        const int K = ss.kv_heads;
        const float* factors = (!ss.ring && sp.n_rope_freqs > 0) ? m_.rope_freqs_.data() : nullptr;
        const Vec a = rms(h, eps, &w.attn_norm);
        Vec q = matvec(w.wq, e, a, 0, int64_t(H) * hd);
        for (int hh = 0; hh < H; ++hh) {
            Vec n = rms_norm(q.data() + hh * hd, hd, eps, w.q_norm.data());
            rope(n.data(), ls.n_rot, p, ls.rope_base, factors);
            std::copy(n.begin(), n.end(), q.begin() + hh * hd);
        }
        if (src == l) {
            Vec k = matvec(w.wk, e, a), v = matvec(w.wv, e, a);
            for (int kh = 0; kh < K; ++kh) {
                Vec nk = rms_norm(k.data() + kh * hd, hd, eps, w.k_norm.data());
                rope(nk.data(), ls.n_rot, p, ls.rope_base, factors);
                const Vec nv = rms_norm(v.data() + kh * hd, hd, eps, nullptr);
                for (int d = 0; d < hd; ++d) {
                    k[size_t(kh * hd + d)] = through_cache(nk[size_t(d)], sp.kv_type);
                    v[size_t(kh * hd + d)] = through_cache(nv[size_t(d)], sp.kv_type);
                }
            }
            k_[size_t(l)].resize(size_t(p) + 1);
            v_[size_t(l)].resize(size_t(p) + 1);
            k_[size_t(l)][size_t(p)] = k;
            v_[size_t(l)][size_t(p)] = v;
            out.k[size_t(l)] = k;
            out.v[size_t(l)] = v;
        }
        const int first = ss.ring ? std::max(0, p + 1 - sp.window) : 0;
        Vec o = g4_attend(q, H, K, hd, k_[size_t(src)], v_[size_t(src)], first, p);
        if (ls.q8_wo) {
            // The quantized product multiplies with the activations quantized to the same type.
            const std::vector<float> q8 = as_stored(std::vector<float>(o.begin(), o.end()), GGML_TYPE_Q8_0, H * hd);
            o.assign(q8.begin(), q8.end());
        }
        const Vec proj = matvec(w.wo, int64_t(H) * hd, o);
        Vec n = rms(proj, eps, &w.post_attn);
        for (int i = 0; i < e; ++i) h[size_t(i)] += n[size_t(i)];
        const Vec f = rms(h, eps, &w.ffn_norm);
        const Vec g = matvec(w.gate, e, f), u = matvec(w.up, e, f);
        Vec act(g.size());
        for (size_t i = 0; i < g.size(); ++i) act[i] = gelu(g[i]) * u[i];
        n = rms(matvec(w.down, ls.ffn, act), eps, &w.post_ffn);
        for (int i = 0; i < e; ++i) h[size_t(i)] += n[size_t(i)];
        if (ls.ple) {
            Vec gl = matvec(w.ple_gate, e, h);
            for (int i = 0; i < pd; ++i) gl[size_t(i)] = gelu(gl[size_t(i)]) * ple[size_t(l * pd + i)];
            n = rms(matvec(w.ple_proj, pd, gl), eps, &w.ple_post);
            for (int i = 0; i < e; ++i) h[size_t(i)] += n[size_t(i)];
        }
        if (std::fabs(ls.scale - 1.0f) > 1e-6f)
            for (double& v : h) v *= double(ls.scale);
    }
    out.hidden = h;
    const Vec z = matvec(m_.output_, e, rms(h, eps, &m_.output_norm_));
    out.logits = z;
    if (sp.softcap > 0)
        for (double& v : out.logits) v = sp.softcap * std::tanh(v / sp.softcap);
    return out;
}

std::vector<uint8_t> Gemma4Reference::cache_bytes(int layer, bool values) const {
    const Gemma4Spec& sp = m_.spec();
    const Gemma4LayerSpec& ls = sp.layers[size_t(layer)];
    const int hd = ls.head_dim, cap = m_.capacity(layer);
    return g4_cache_image(values ? v_[size_t(layer)] : k_[size_t(layer)], ls.ring, cap, ls.kv_heads, hd, sp.kv_type);
}

double max_scaled_diff(const std::vector<float>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return INFINITY;
    double scale = 1.0, worst = 0.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < got.size(); ++i) {
        // std::max would pass over a NaN: an output never written must not compare as close.
        if (!std::isfinite(got[i])) return INFINITY;
        worst = std::max(worst, std::fabs(double(got[i]) - want[i]) / scale);
    }
    return worst;
}

std::vector<uint8_t> library_cache(Gemma4Model& m, int layer, bool values) {
    if (VXGgml_SyncHostBuffer(m.cache_data(layer, values), m.cache_bytes(layer)) != 1) return {};
    return m.cache(layer, values);
}

double max_cache_diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int kv_type) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0;
    const size_t es = kv_type == 1 ? 2 : 4, n = got.size() / es;
    for (size_t i = 0; i < n; ++i) {
        float a, b;
        if (es == 4) {
            std::memcpy(&a, &got[i * 4], 4);
            std::memcpy(&b, &want[i * 4], 4);
        } else {
            uint16_t ha, hb;
            std::memcpy(&ha, &got[i * 2], 2);
            std::memcpy(&hb, &want[i * 2], 2);
            a = ggml_fp16_to_fp32(ha);
            b = ggml_fp16_to_fp32(hb);
        }
        if (!std::isfinite(a)) return INFINITY;
        worst = std::max(worst, double(std::fabs(a - b)));
    }
    return worst;
}

std::vector<int> changed_rows(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int capacity,
                              size_t row_bytes) {
    std::vector<bool> changed(size_t(capacity), false);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) changed[i / row_bytes % size_t(capacity)] = true;
    std::vector<int> rows;
    for (int r = 0; r < capacity; ++r)
        if (changed[size_t(r)]) rows.push_back(r);
    return rows;
}

}  // namespace vxg_test
