// Diffusion language-model layer records, valid ones of a tiny model bent a field at a
// time, through the layer entry, the whole-model decode and the output head.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/diffusion.h"
#include "testing/diffusion_model.h"

namespace {

using vxg_test::DiffusionLayerSpec;
using vxg_test::DiffusionModel;
using vxg_test::DiffusionSpec;
using R = VXGgmlDiffusionLayerDesc;

// A block of two committed rows and four new ones; a sliding layer with host experts
// and shared values after a plain one.
DiffusionModel& model() {
    static DiffusionModel m([] {
        DiffusionSpec s;
        s.embd = 32;
        s.vocab = 16;
        s.n_past = 2;
        s.n_tokens = 4;
        DiffusionLayerSpec plain;
        plain.heads = 2;
        plain.kv_heads = 1;
        plain.head_dim = 16;
        plain.ffn = 16;
        plain.width = 8;
        plain.n_freqs = 8;
        DiffusionLayerSpec ring = plain;
        ring.swa = true;
        ring.window = 3;
        ring.has_wv = false;
        ring.host = true;
        ring.in_scale = true;
        ring.exp_scale = true;
        s.layers = {plain, ring};
        return s;
    }());
    return m;
}

// The prefix caches are F32.
int64_t cache_bytes(const R& r) { return vxg_fuzz::kv_bytes(r.n_past, r.n_kv_heads, r.head_dim, 0); }

void bend_layer(vxg_fuzz::Bender& b, R& r) {
    const int64_t had = cache_bytes(r);
    const int had_freqs = r.n_rope_freqs;
    b.fields(r, &R::size, &R::n_embd, &R::n_tokens, &R::n_past, &R::n_heads, &R::n_kv_heads, &R::head_dim, &R::is_swa,
             &R::has_wv, &R::swa_window, &R::n_rot, &R::n_expert, &R::n_expert_used, &R::n_rope_freqs,
             &R::experts_on_host, &R::eps, &R::rope_base, &R::router_scale, &R::layer_scale);
    b.weight(r.wq, r.wq_type, r.wq_ne0, r.wq_ne1, r.wq_bytes);
    b.weight(r.wk, r.wk_type, r.wk_ne0, r.wk_ne1, r.wk_bytes);
    b.weight(r.wv, r.wv_type, r.wv_ne0, r.wv_ne1, r.wv_bytes);
    b.weight(r.wo, r.wo_type, r.wo_ne0, r.wo_ne1, r.wo_bytes);
    b.weight(r.ffn_gate, r.ffn_gate_type, r.ffn_gate_ne0, r.ffn_gate_ne1, r.ffn_gate_bytes);
    b.weight(r.ffn_up, r.ffn_up_type, r.ffn_up_ne0, r.ffn_up_ne1, r.ffn_up_bytes);
    b.weight(r.ffn_down, r.ffn_down_type, r.ffn_down_ne0, r.ffn_down_ne1, r.ffn_down_bytes);
    b.weight(r.ffn_gate_up_exps, r.ffn_gate_up_exps_type, r.ffn_gate_up_exps_ne0, r.ffn_gate_up_exps_ne1,
             r.ffn_gate_up_exps_bytes);
    b.weight(r.ffn_down_exps, r.ffn_down_exps_type, r.ffn_down_exps_ne0, r.ffn_down_exps_ne1, r.ffn_down_exps_bytes);
    b.pointers(r, &R::attn_norm, &R::attn_q_norm, &R::attn_k_norm, &R::attn_post_norm, &R::rope_freqs, &R::ffn_norm,
               &R::ffn_post_norm_1, &R::ffn_gate_inp, &R::ffn_gate_inp_scale, &R::ffn_pre_norm_2, &R::ffn_exp_scale,
               &R::ffn_post_norm_2, &R::ffn_post_norm);
    // The factors, caches and rows are as large as the (bent) geometry says.
    if (r.rope_freqs) r.rope_freqs = b.resized(r.rope_freqs, had_freqs, vxg_fuzz::factor_count(r.n_rope_freqs));
    const int64_t cache = cache_bytes(r);
    r.k_cache = b.resized(r.k_cache, had / 4, cache / 4);
    r.v_cache = b.resized(r.v_cache, had / 4, cache / 4);
}

// Tokens or prefix rows past a tiny model's that the library computes: every token
// attends to the prefix and the block.
bool computed(int64_t tokens, int64_t past, int64_t embd, const R& r) {
    using vxg_fuzz::computed_past_tiny;
    using vxg_fuzz::product;
    return computed_past_tiny(tokens, product(embd, 4)) ||
           computed_past_tiny(past, product(r.n_kv_heads, r.head_dim, 4));
}

void run(FuzzedDataProvider& in, vxg_fuzz::Bender& b) {
    DiffusionModel& m = model();
    const DiffusionSpec& s = m.spec();
    const std::vector<R> honest = m.records();
    std::vector<R> layers = honest;
    for (R& r : layers) {
        bend_layer(b, r);
        r.hidden = b.floats(r.n_tokens, r.n_embd);
    }
    const int n_embd = b.value(s.embd), n_tokens = b.value(s.n_tokens), n_past = b.value(s.n_past);
    int vocab = b.value(s.vocab), out_type = 0;
    // The head's type, shape and count bent together, so that its memory follows its shape.
    int64_t out_ne0 = s.embd, out_ne1 = s.vocab;
    int64_t out_bytes = int64_t(m.output.size() * sizeof(float));
    const void* output = m.output.data();
    b.weight(output, out_type, out_ne0, out_ne1, out_bytes);
    // The norm has no count of its own: it is as long as the (bent) width says.
    const float* out_norm = b.resized(m.output_norm.data(), s.embd, n_embd);
    const float eps = b.value(s.eps), softcap = b.value(s.softcap);
    float* hidden = b.floats(n_tokens, n_embd);
    // Never more records than the array holds.
    const int n_layers = std::min(b.value(int(layers.size())), int(layers.size()));
    float* logits = b.floats(n_tokens, vocab);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            const R& r = layers[in.ConsumeIntegralInRange<size_t>(0, layers.size() - 1)];
            vxg_fuzz::skip_if(computed(r.n_tokens, r.n_past, r.n_embd, r));
            vxg_fuzz::tell("DiffusionDecodeLayer", VXGgml_DiffusionDecodeLayer(&r));
            break;
        }
        case 1:
            // The model decode reads every prefix cache at the call's prefix length.
            for (size_t i = 0; i < layers.size(); ++i) {
                R& r = layers[i];
                const int64_t had = cache_bytes(honest[i]), now = vxg_fuzz::kv_bytes(n_past, r.n_kv_heads, r.head_dim, 0);
                if (r.k_cache) r.k_cache = static_cast<const float*>(b.memory().copy(honest[i].k_cache, had, now));
                if (r.v_cache) r.v_cache = static_cast<const float*>(b.memory().copy(honest[i].v_cache, had, now));
            }
            for (const R& r : layers) vxg_fuzz::skip_if(computed(n_tokens, n_past, n_embd, r));
            vxg_fuzz::tell(
                "DiffusionModelDecode",
                VXGgml_DiffusionModelDecode(layers.data(), n_layers, hidden, n_embd, n_tokens, n_past, out_norm, output,
                                            softcap, out_type, out_ne0, out_ne1, out_bytes, logits, vocab));
            break;
        default:
            // Rows past a tiny model's the head computes one by one.
            vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(n_tokens, vxg_fuzz::product(n_embd, 4)));
            vxg_fuzz::tell("DiffusionLmHead",
                           VXGgml_DiffusionLmHead(hidden, n_embd, n_tokens, out_norm, output, out_type, out_ne0,
                                                  out_ne1, eps, softcap, out_bytes, logits, vocab));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(data, size, run, [] {});
}
