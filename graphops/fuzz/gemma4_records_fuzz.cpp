// Gemma 4 records, valid ones of tiny dense and mixture-of-experts models bent a field at
// a time: the dense model decode's per-layer arrays, and the expert model's layer
// records through its layer, model and verification entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/gemma4_bending.h"
#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/gemma4_moe.h"
#include "testing/gemma4_model.h"
#include "testing/gemma4_moe_model.h"

namespace {

using vxg_fuzz::Bender;

// Built on the first dense run and kept for the life of the process. Unlike the batched target's
// model it keeps the spec's own choice of separate or fused gate, so bend_dense has both forms to
// bend.
vxg_test::Gemma4Model& dense() {
    static vxg_test::Gemma4Model m(vxg_fuzz::tiny_gemma4_spec());
    return m;
}

// Turns the valid record of one decode into the bent one, in three steps: note the honest cache
// sizes, bend scalars, arrays and weights, then lay out caches and output buffers by the bent
// numbers. The order matters, since the copies at the end need both the old size and the new one.
void bend_dense(Bender& b, vxg_test::Gemma4DecodeArgs& a) {
    // Taken before n_layers is bent: the arrays are handled at their honest length even when the
    // call names fewer layers.
    const size_t L = size_t(a.n_layers);
    // The honest cache sizes, before the geometry bends.
    std::vector<int64_t> had(L);
    for (size_t l = 0; l < L; ++l)
        had[l] = a.k_caches[l] ? vxg_fuzz::kv_bytes(a.kv_rows[l], a.n_kv_heads[l], a.head_dims[l], a.kv_type) : 0;
    // The scalars go before the buffers, because n_embd, n_vocab and kv_type size the blocks made
    // further down.
    b.fields(a, &vxg_test::Gemma4DecodeArgs::n_embd, &vxg_test::Gemma4DecodeArgs::n_heads,
             &vxg_test::Gemma4DecodeArgs::position, &vxg_test::Gemma4DecodeArgs::swa_window,
             &vxg_test::Gemma4DecodeArgs::ple_dim, &vxg_test::Gemma4DecodeArgs::kv_type,
             &vxg_test::Gemma4DecodeArgs::n_vocab, &vxg_test::Gemma4DecodeArgs::token, &vxg_test::Gemma4DecodeArgs::eps,
             &vxg_test::Gemma4DecodeArgs::final_softcap);
    // Never more layers than the arrays hold.
    a.n_layers = std::min(b.value(a.n_layers), a.n_layers);
    vxg_fuzz::bend_gemma4_geometry(b, a, L);
    // Bent here and not in the shared geometry helper, because the batched record holds one entry
    // per layer and sequence instead of one per layer.
    a.kv_rows = b.array(a.kv_rows, L);
    a.attn_norm = b.array(a.attn_norm, L);
    a.attn_q_norm = b.array(a.attn_q_norm, L);
    a.attn_k_norm = b.array(a.attn_k_norm, L);
    a.attn_post_norm = b.array(a.attn_post_norm, L);
    a.ffn_norm = b.array(a.ffn_norm, L);
    a.ffn_post_norm = b.array(a.ffn_post_norm, L);
    a.ple_post_norm = b.array(a.ple_post_norm, L);
    vxg_fuzz::bend_gemma4_weights(b, a, L);
    // The shared weight helper covers only the fused gate and up matrix; this record also carries
    // the two apart.
    b.matrices(L, a.ffn_gate, a.ffn_gate_type, a.ffn_gate_ne0, a.ffn_gate_ne1, a.ffn_gate_bytes);
    b.matrices(L, a.ffn_up, a.ffn_up_type, a.ffn_up_ne0, a.ffn_up_ne1, a.ffn_up_bytes);
    a.output_norm = b.pointer(a.output_norm);
    a.ple_proj_norm = b.pointer(a.ple_proj_norm);
    b.factors(a.rope_freqs, a.n_rope_freqs);
    void** k = b.memory().items(a.k_caches, L);
    void** v = b.memory().items(a.v_caches, L);
    for (size_t l = 0; l < L; ++l) {
        if (!k[l]) continue;
        // Bent arrays may be null: their caches are then left as they were.
        const int64_t now = a.kv_rows && a.n_kv_heads && a.head_dims
                                ? vxg_fuzz::kv_bytes(a.kv_rows[l], a.n_kv_heads[l], a.head_dims[l], a.kv_type)
                                : had[l];
        // had[l] is the size of the source and now that of the new block, so a bent row count,
        // head count or head width changes the cache along with the geometry that describes it.
        k[l] = b.pointer(b.memory().copy(k[l], had[l], now));
        v[l] = b.pointer(b.memory().copy(v[l], had[l], now));
    }
    a.k_caches = k;
    a.v_caches = v;
    a.hidden = b.floats(a.n_embd);
    // A call that asked for no logits stays one without them.
    a.logits = a.logits ? b.floats(a.n_vocab) : nullptr;
}

// Bends one record in place, so the caller must pass a copy. The cache size and factor count are
// read first, as the fields they come from are bent next.
void bend_expert_layer(Bender& b, VXGgmlGemma4MoeLayerDesc& r) {
    using R = VXGgmlGemma4MoeLayerDesc;
    const int64_t had = vxg_fuzz::kv_bytes(r.kv_rows, r.n_kv_heads, r.head_dim, r.kv_type);
    const int had_freqs = r.n_rope_freqs;
    b.fields(r, &R::struct_size, &R::n_embd, &R::n_heads, &R::n_kv_heads, &R::head_dim, &R::kv_rows, &R::is_swa,
             &R::kv_shared, &R::swa_window, &R::position, &R::n_rot, &R::kv_type, &R::n_expert, &R::n_expert_used,
             &R::n_rope_freqs, &R::separate_kv, &R::host_experts, &R::eps, &R::rope_base, &R::router_scale,
             &R::layer_scale, &R::reserved);
    vxg_fuzz::bend_expert_weights(b, r);
    b.pointers(r, &R::attn_norm, &R::attn_q_norm, &R::attn_k_norm, &R::attn_post_norm, &R::ffn_norm,
               &R::ffn_post_norm_1, &R::ffn_gate_inp, &R::ffn_gate_inp_scale, &R::ffn_norm_2, &R::ffn_down_exps_scale,
               &R::ffn_post_norm_2, &R::ffn_post_norm);
    if (r.rope_freqs) r.rope_freqs = b.resized(r.rope_freqs, had_freqs, vxg_fuzz::factor_count(r.n_rope_freqs));
    const int64_t now = vxg_fuzz::kv_bytes(r.kv_rows, r.n_kv_heads, r.head_dim, r.kv_type);
    r.k_cache = b.pointer(b.memory().copy(r.k_cache, had, now));
    r.v_cache = b.pointer(b.memory().copy(r.v_cache, had, now));
    // The single-layer entry receives nothing but the record, so its hidden state must hang here,
    // as wide as this record's own bent n_embd.
    r.hidden = b.floats(r.n_embd);
}

void run_dense(FuzzedDataProvider& in, Bender& b) {
    vxg_test::Gemma4Model& m = dense();
    vxg_test::Gemma4Feed feed;
    feed.token_path = true;
    feed.args = [&](vxg_test::Gemma4DecodeArgs& a) { bend_dense(b, a); };
    std::vector<float> hidden, logits;
    // Position and token are drawn before decode is called, and the bends only once it hands its
    // record to feed.args. With the tiny spec's 8 per-layer-input rows, the token is 0 to 7
    // although the vocabulary has 16.
    const int position = in.ConsumeIntegralInRange<int>(0, 12);
    const int token = in.ConsumeIntegralInRange<int>(0, m.spec().ple_rows - 1);
    vxg_fuzz::tell("Gemma4ModelDecode", m.decode(position, hidden, token, logits, feed));
}

void run_experts(FuzzedDataProvider& in, Bender& b) {
    vxg_test::G4MoeModel& m = vxg_fuzz::gemma4_experts();
    const vxg_test::G4MoeSpec& s = m.spec();
    // A copy by value: the shared static model keeps its honest records for the next run.
    std::vector<VXGgmlGemma4MoeLayerDesc> layers = m.records();
    for (VXGgmlGemma4MoeLayerDesc& r : layers) bend_expert_layer(b, r);
    // The cap works only upwards: with 2 layers a bent 5 comes back as 2, while 0 or -1 goes
    // through to the entry.
    const int n_layers = std::min(b.value(int(layers.size())), int(layers.size()));
    // Bent apart from the records' own n_embd, so the width argument and the layers may disagree;
    // the buffers passed beside it follow the argument.
    const int n_embd = b.value(s.embd), position = in.ConsumeIntegralInRange<int>(0, 12);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            vxg_fuzz::tell(
                "Gemma4MoELayerDecode",
                VXGgml_Gemma4MoELayerDecode(&layers[in.ConsumeIntegralInRange<size_t>(0, layers.size() - 1)]));
            break;
        case 1: {
            int type = b.value(0), vocab = b.value(s.vocab);
            int64_t ne0 = b.value(int64_t(s.embd)), ne1 = b.value(int64_t(s.vocab));
            // The block has the honest size of an F32 head (type 0), while type, ne0 and ne1 may
            // already be bent, so shape and byte count can contradict each other.
            uint64_t bytes = uint64_t(vxg_fuzz::weight_bytes(0, s.embd, s.vocab));
            const void* output = b.memory().block(int64_t(bytes));
            b.weight(output, bytes);
            vxg_fuzz::tell(
                "Gemma4MoEModelDecode",
                VXGgml_Gemma4MoEModelDecode(layers.data(), n_layers, b.floats(n_embd), n_embd, position,
                                            b.floats(vocab), b.value(s.softcap), vocab, output, type, ne0,
                                            ne1, bytes, b.pointer(b.floats(n_embd)), 1, nullptr));
            break;
        }
        default: {
            // Zero rows is a case too. The optional bidir block holds one byte per row, and the
            // hidden block n_embd floats per row.
            const int rows = in.ConsumeIntegralInRange<int>(0, 4);
            const uint8_t* bidir = in.ConsumeBool() ? static_cast<const uint8_t*>(b.memory().block(rows)) : nullptr;
            vxg_fuzz::tell("Gemma4MoEModelVerify",
                           VXGgml_Gemma4MoEModelVerify(layers.data(), n_layers, b.floats(n_embd, rows),
                                                       n_embd, position, rows, bidir, 1, nullptr));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            // When the input has run out, ConsumeBool gives false and ranges give their minimum,
            // which leads to the expert layer entry with record 0.
            if (in.ConsumeBool()) {
                run_dense(in, b);
            } else {
                run_experts(in, b);
            }
        },
        [] {
            // Both caches are dropped whichever model ran, so that what one input left behind does
            // not shape the result of another.
            VXGgml_Gemma4ResetDecodeCache();
            VXGgml_Gemma4MoEResetDecodeCache();
        });
}
