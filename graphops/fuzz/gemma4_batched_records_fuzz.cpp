// Gemma 4 records of the entries that take several sequences or another model's caches,
// valid ones of tiny models bent a field at a time: the draft step over target caches,
// and the dense and mixture-of-experts decodes of several sequences in one graph.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "fuzz/gemma4_bending.h"
#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/gemma4_batched.h"
#include "graphops/gemma4_moe.h"
#include "testing/gemma4_draft_model.h"
#include "testing/gemma4_model.h"
#include "testing/gemma4_moe_model.h"

namespace {

using vxg_fuzz::Bender;
using vxg_fuzz::count;

vxg_test::Gemma4Model& dense() {
    static vxg_test::Gemma4Model m([] {
        vxg_test::Gemma4Spec s = vxg_fuzz::tiny_gemma4_spec();
        // The batched decode takes fused gate and up projections only.
        for (vxg_test::Gemma4LayerSpec& l : s.layers) l.separate_gate = false;
        return s;
    }());
    return m;
}

vxg_test::Gemma4Draft& draft() {
    // A ring and a global target cache, read by three layers; factors on the global one.
    static vxg_test::Gemma4Draft d = [] {
        vxg_test::Gemma4Draft m({{true, 8, {}, {}}, {false, 16, {}, {}}}, {{0, 1.0f}, {1, 0.75f}, {0, 1.0f}});
        m.factors.assign(size_t(vxg_test::Gemma4Draft::n_rot / 2), 1.25f);
        return m;
    }();
    return d;
}

// Per-layer vectors, each a copy in a block of the width the bent record gives its layer
// (null entries stay null).
const float* const* vectors(Bender& b, const float* const* src, size_t n, const std::function<int64_t(size_t)>& had,
                            const std::function<int64_t(size_t)>& now) {
    if (!src) return nullptr;
    const float** p = b.memory().items(src, n);
    for (size_t l = 0; l < n; ++l) p[l] = src[l] ? b.resized(src[l], had(l), count(now(l))) : nullptr;
    return b.pointer(p);
}

// A copy of the caches of n entries, each in a block of the size its bent geometry gives.
void* const* caches(Bender& b, void* const* src, size_t n, const std::vector<int64_t>& had,
                    const std::function<int64_t(size_t)>& now) {
    void** p = b.memory().items(src, n);
    for (size_t i = 0; i < n; ++i)
        if (p[i]) p[i] = b.pointer(b.memory().copy(src[i], had[i], now(i)));
    return b.pointer(p);
}

void bend_draft(Bender& b, vxg_test::Gemma4DraftArgs& a) {
    using A = vxg_test::Gemma4DraftArgs;
    const size_t L = size_t(a.n_layers);
    const int e = a.n_embd, hd = vxg_test::Gemma4Draft::hd;
    std::vector<int64_t> had(L);
    for (size_t l = 0; l < L; ++l)
        had[l] = vxg_fuzz::kv_bytes(a.kv_rows[l], a.n_kv_heads[l], a.head_dims[l], a.kv_type);
    b.fields(a, &A::token, &A::position, &A::n_embd_target, &A::n_embd, &A::n_heads, &A::n_vocab, &A::kv_type,
             &A::eps);
    a.n_layers = std::min(b.value(a.n_layers), a.n_layers);
    b.weight(a.tok_embd, a.tok_embd_type, a.tok_embd_ne0, a.tok_embd_ne1, a.tok_embd_bytes);
    b.weight(a.pre_proj, a.pre_proj_type, a.pre_proj_ne0, a.pre_proj_ne1, a.pre_proj_bytes);
    b.weight(a.post_proj, a.post_proj_type, a.post_proj_ne0, a.post_proj_ne1, a.post_proj_bytes);
    b.weight(a.output, a.output_type, a.output_ne0, a.output_ne1, a.output_bytes);
    a.head_dims = b.array(a.head_dims, L);
    a.n_kv_heads = b.array(a.n_kv_heads, L);
    a.swa_layers = b.array(a.swa_layers, L);
    a.rope_bases = b.array(a.rope_bases, L);
    a.layer_scales = b.array(a.layer_scales, L);
    a.n_rots = b.array(a.n_rots, L);
    a.kv_rows = b.array(a.kv_rows, L);
    b.matrices(L, a.wq, a.wq_type, a.wq_ne0, a.wq_ne1, a.wq_bytes);
    b.matrices(L, a.wo, a.wo_type, a.wo_ne0, a.wo_ne1, a.wo_bytes);
    b.matrices(L, a.ffn_gate, a.ffn_gate_type, a.ffn_gate_ne0, a.ffn_gate_ne1, a.ffn_gate_bytes);
    b.matrices(L, a.ffn_up, a.ffn_up_type, a.ffn_up_ne0, a.ffn_up_ne1, a.ffn_up_bytes);
    b.matrices(L, a.ffn_down, a.ffn_down_type, a.ffn_down_ne0, a.ffn_down_ne1, a.ffn_down_bytes);
    // Vectors as wide as the bent widths say (bent arrays may be null: then as they were).
    const int now_e = a.n_embd;
    auto embd = [e](size_t) { return int64_t(e); };
    auto now_embd = [now_e](size_t) { return int64_t(now_e); };
    auto head = [&a, hd](size_t l) { return int64_t(a.head_dims ? a.head_dims[l] : hd); };
    a.output_norm = b.resized(a.output_norm, e, count(now_e));
    a.attn_norm = vectors(b, a.attn_norm, L, embd, now_embd);
    a.attn_q_norm = vectors(b, a.attn_q_norm, L, [hd](size_t) { return int64_t(hd); }, head);
    a.attn_post_norm = vectors(b, a.attn_post_norm, L, embd, now_embd);
    a.ffn_norm = vectors(b, a.ffn_norm, L, embd, now_embd);
    a.ffn_post_norm = vectors(b, a.ffn_post_norm, L, embd, now_embd);
    b.factors(a.rope_freqs, a.n_rope_freqs);
    auto now = [&a, &had](size_t l) {
        return a.kv_rows && a.n_kv_heads && a.head_dims
                   ? vxg_fuzz::kv_bytes(a.kv_rows[l], a.n_kv_heads[l], a.head_dims[l], a.kv_type)
                   : had[l];
    };
    a.k_caches = caches(b, a.k_caches, L, had, now);
    a.v_caches = caches(b, a.v_caches, L, had, now);
    a.target_hidden = b.pointer(b.floats(a.n_embd_target));
    a.logits = b.pointer(b.floats(a.n_vocab));
    a.hidden_out = b.pointer(b.floats(a.n_embd_target));
}

void run_draft(FuzzedDataProvider& in, Bender& b) {
    vxg_test::Gemma4Draft& d = draft();
    std::vector<float> th(size_t(vxg_test::Gemma4Draft::et), 0.25f), logits, hidden;
    // Positions up to the global cache's rows, past the ring's wrap.
    const int position = in.ConsumeIntegralInRange<int>(1, 16);
    const int token = in.ConsumeIntegralInRange<int>(0, vxg_test::Gemma4Draft::vocab - 1);
    vxg_fuzz::tell("Gemma4DraftStep", d.step(token, th, position, logits, hidden, nullptr,
                                             [&](vxg_test::Gemma4DraftArgs& a) { bend_draft(b, a); }));
}

void bend_batched(Bender& b, vxg_test::Gemma4BatchedArgs& a) {
    using A = vxg_test::Gemma4BatchedArgs;
    const size_t L = size_t(a.n_layers), had_seqs = size_t(a.n_seqs);
    const int e = a.n_embd, pd = a.ple_dim;
    const std::vector<int> hd(a.head_dims, a.head_dims + L);
    // Never more layers or sequences than the arrays hold.
    a.n_layers = std::min(b.value(a.n_layers), a.n_layers);
    a.n_seqs = std::min(b.value(a.n_seqs), a.n_seqs);
    // The entries of each layer and sequence laid out again by the sequences the call now
    // names (layer-major), with their honest cache sizes before the geometry bends.
    const size_t S = size_t(std::max(a.n_seqs, 0));
    std::vector<int> rows;
    std::vector<void*> k, v;
    std::vector<int64_t> had;
    for (size_t l = 0; l < L; ++l)
        for (size_t s = 0; s < S; ++s) {
            const size_t i = l * had_seqs + s;
            rows.push_back(a.kv_rows[i]);
            k.push_back(a.k_caches[i]);
            v.push_back(a.v_caches[i]);
            had.push_back(vxg_fuzz::kv_bytes(a.kv_rows[i], a.n_kv_heads[l], a.head_dims[l], a.kv_type));
        }
    b.fields(a, &A::n_embd, &A::n_heads, &A::eps, &A::reserved, &A::kv_type, &A::n_vocab, &A::final_softcap,
             &A::ple_dim);
    vxg_fuzz::bend_gemma4_geometry(b, a, L);
    a.kv_rows = b.array(rows.data(), L * S);
    a.positions = b.array(a.positions, S);
    a.tokens = b.array(a.tokens, S);
    vxg_fuzz::bend_gemma4_weights(b, a, L);
    // Vectors as wide as the bent widths say (bent arrays may be null: then as they were).
    const int now_e = a.n_embd;
    auto embd = [e](size_t) { return int64_t(e); };
    auto now_embd = [now_e](size_t) { return int64_t(now_e); };
    auto head = [&hd](size_t l) { return int64_t(hd[l]); };
    auto now_head = [&a, &hd](size_t l) { return int64_t(a.head_dims ? a.head_dims[l] : hd[l]); };
    a.attn_norm = vectors(b, a.attn_norm, L, embd, now_embd);
    a.attn_q_norm = vectors(b, a.attn_q_norm, L, head, now_head);
    a.attn_k_norm = vectors(b, a.attn_k_norm, L, head, now_head);
    a.attn_post_norm = vectors(b, a.attn_post_norm, L, embd, now_embd);
    a.ffn_norm = vectors(b, a.ffn_norm, L, embd, now_embd);
    a.ffn_post_norm = vectors(b, a.ffn_post_norm, L, embd, now_embd);
    a.ple_post_norm = vectors(b, a.ple_post_norm, L, embd, now_embd);
    a.output_norm = b.resized(a.output_norm, e, count(now_e));
    a.ple_proj_norm = b.resized(a.ple_proj_norm, pd, count(a.ple_dim));
    b.factors(a.rope_freqs, a.n_rope_freqs);
    auto now = [&a, &had, S](size_t i) {
        return a.kv_rows && a.n_kv_heads && a.head_dims
                   ? vxg_fuzz::kv_bytes(a.kv_rows[i], a.n_kv_heads[i / S], a.head_dims[i / S], a.kv_type)
                   : had[i];
    };
    a.k_caches = caches(b, k.data(), L * S, had, now);
    a.v_caches = caches(b, v.data(), L * S, had, now);
    // Rows per sequence as the bent counts say; now and then the precomputed inputs.
    if (b.input().ConsumeBool()) {
        a.ple_tok_embd = nullptr;
        a.tokens = nullptr;
        a.ple_inputs = b.floats(a.n_seqs, vxg_fuzz::product(a.n_layers, a.ple_dim));
    }
    a.hidden = b.pointer(b.floats(a.n_seqs, a.n_embd));
    a.logits = b.pointer(b.floats(a.n_seqs, a.n_vocab));
}

void run_batched(FuzzedDataProvider& in, Bender& b) {
    vxg_test::Gemma4Model& m = dense();
    const int S = in.ConsumeIntegralInRange<int>(1, 3);
    std::vector<int> positions, tokens;
    for (int s = 0; s < S; ++s) {
        positions.push_back(in.ConsumeIntegralInRange<int>(0, 12));
        tokens.push_back(in.ConsumeIntegralInRange<int>(0, m.spec().ple_rows - 1));
    }
    vxg_test::Gemma4BatchedFeed feed;
    feed.args = [&](vxg_test::Gemma4BatchedArgs& a) { bend_batched(b, a); };
    std::vector<float> hidden(size_t(S) * size_t(m.spec().embd)), logits;
    const std::vector<vxg_test::Gemma4Model*> seqs(size_t(S), &m);
    vxg_fuzz::tell("Gemma4ModelDecodeBatched", m.decode_batched(seqs, positions, hidden, tokens, logits, feed));
}

// A layer record of the batched decode: its own caches, position and hidden are not read.
void bend_expert_record(Bender& b, VXGgmlGemma4MoeLayerDesc& r) {
    using R = VXGgmlGemma4MoeLayerDesc;
    const int had_freqs = r.n_rope_freqs;
    b.fields(r, &R::struct_size, &R::n_embd, &R::n_heads, &R::n_kv_heads, &R::head_dim, &R::kv_rows, &R::is_swa,
             &R::kv_shared, &R::swa_window, &R::n_rot, &R::kv_type, &R::n_expert, &R::n_expert_used,
             &R::n_rope_freqs, &R::separate_kv, &R::host_experts, &R::eps, &R::rope_base, &R::router_scale,
             &R::layer_scale, &R::reserved);
    vxg_fuzz::bend_expert_weights(b, r);
    if (r.rope_freqs) r.rope_freqs = b.resized(r.rope_freqs, had_freqs, vxg_fuzz::factor_count(r.n_rope_freqs));
}

// The vectors of a bent record as wide as the call reads them: of the model width (the
// first record's), of its own head width and of its own expert count.
void size_expert_vectors(Bender& b, VXGgmlGemma4MoeLayerDesc& r, const VXGgmlGemma4MoeLayerDesc& honest,
                         int n_embd) {
    const int e = honest.n_embd, hd = honest.head_dim, experts = honest.n_expert;
    for (const float** v : {&r.attn_norm, &r.attn_post_norm, &r.ffn_norm, &r.ffn_post_norm_1, &r.ffn_gate_inp_scale,
                            &r.ffn_norm_2, &r.ffn_post_norm_2, &r.ffn_post_norm})
        if (*v) *v = b.resized(*v, e, count(n_embd));
    for (const float** v : {&r.attn_q_norm, &r.attn_k_norm})
        if (*v) *v = b.resized(*v, hd, count(r.head_dim));
    if (r.ffn_gate_inp)
        r.ffn_gate_inp = b.resized(r.ffn_gate_inp, int64_t(e) * experts, vxg_fuzz::product(n_embd, r.n_expert));
    if (r.ffn_down_exps_scale) r.ffn_down_exps_scale = b.resized(r.ffn_down_exps_scale, experts, count(r.n_expert));
}

void run_experts(FuzzedDataProvider& in, Bender& b) {
    vxg_test::G4MoeModel& m = vxg_fuzz::gemma4_experts();
    const vxg_test::G4MoeSpec& s = m.spec();
    const std::vector<VXGgmlGemma4MoeLayerDesc>& honest = m.records();
    std::vector<VXGgmlGemma4MoeLayerDesc> layers = honest;
    for (VXGgmlGemma4MoeLayerDesc& r : layers) bend_expert_record(b, r);
    const size_t L = layers.size();
    for (size_t l = 0; l < L; ++l) size_expert_vectors(b, layers[l], honest[l], layers[0].n_embd);
    const int S = in.ConsumeIntegralInRange<int>(1, 3);
    // Positions inside the ring's 8 rows: no wrap, which the entry refuses.
    std::vector<int> positions;
    for (int i = 0; i < S; ++i) positions.push_back(in.ConsumeIntegralInRange<int>(0, s.window - 1));
    const int n_layers = std::min(b.value(int(L)), int(L)), n_seqs = std::min(b.value(S), S);
    // A cache for each layer and sequence the call names, layer-major, as large as the bent
    // record says.
    std::vector<void*> k, v;
    for (size_t l = 0; l < L; ++l) {
        const VXGgmlGemma4MoeLayerDesc &h = honest[l], &r = layers[l];
        const int64_t had = vxg_fuzz::kv_bytes(h.kv_rows, h.n_kv_heads, h.head_dim, h.kv_type);
        const int64_t now = vxg_fuzz::kv_bytes(r.kv_rows, r.n_kv_heads, r.head_dim, r.kv_type);
        for (int i = 0; i < n_seqs; ++i) {
            k.push_back(b.pointer(b.memory().copy(h.k_cache, had, now)));
            v.push_back(b.pointer(b.memory().copy(h.v_cache, had, now)));
        }
    }
    const int n_embd = layers[0].n_embd, vocab = b.value(s.vocab), type = b.value(0);
    int64_t ne0 = b.value(int64_t(s.embd)), ne1 = b.value(int64_t(s.vocab));
    int64_t bytes = vxg_fuzz::weight_bytes(0, s.embd, s.vocab);
    const void* output = b.memory().block(bytes);
    b.weight(output, bytes);
    vxg_fuzz::tell("Gemma4MoEModelDecodeBatched",
                   VXGgml_Gemma4MoEModelDecodeBatched(
                       layers.data(), n_layers, n_seqs, b.pointer(b.floats(n_seqs, n_embd)), b.pointer(k.data()),
                       b.pointer(v.data()), b.array(positions.data(), size_t(S)), b.pointer(b.floats(n_seqs, vocab)),
                       b.value(s.softcap), vocab, output, type, ne0, ne1, bytes, b.pointer(b.floats(n_embd))));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                case 0:
                    run_draft(in, b);
                    break;
                case 1:
                    run_batched(in, b);
                    break;
                default:
                    run_experts(in, b);
            }
        },
        [] {
            VXGgml_Gemma4ResetBatchedDecodeCache();
            VXGgml_Gemma4ResetMoEBatchedDecodeCache();
        });
}
