// Qwen 3.5 layer records and Qwen4 experimental block records and arena decodes, valid
// ones of tiny models bent a field at a time together with the hyper-parameters the calls
// pass beside them.
#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/qwen35_record_bending.h"
#include "fuzz/record_bending.h"
#include "graphops.h"
#include "graphops/qwen35.h"
#include "graphops/qwen4exp.h"
#include "graphops/qwen4exp_arena.h"
#include "runners/qwen4exp/q4e_arena_call.h"
#include "testing/q4e_arena_kit.h"
#include "testing/q4e_model.h"
#include "testing/qwen35_model.h"

namespace {

using vxg_fuzz::bend_qwen35_layer;
using vxg_fuzz::Bender;
using vxg_fuzz::resized;

// The model is built on first use and then shared by later inputs, so callers bend copies of its
// records and dimensions, not the model itself.
vxg_test::Q4eModel& q4e() {
    static vxg_test::Q4eModel m(9);
    return m;
}

// Bends the geometry first and the layer records second, because the caches and states of each
// record are sized from the bent geometry that the call then receives. The order in which values
// are drawn from the input is part of the format: moving a draw changes what saved inputs mean.
void run_qwen35(FuzzedDataProvider& in, Bender& b) {
    vxg_test::Qwen35Model& m = vxg_fuzz::qwen35_model();
    // The valid sizes stay in had while g is bent. Copying a buffer takes both: had says how many
    // floats the source holds, g how many the new block gets.
    const vxg_test::Qwen35Geometry had = m.geometry();
    vxg_test::Qwen35Geometry g = had;
    vxg_fuzz::bend_qwen35_geometry(b, g, true);
    std::vector<VXGgmlQwen35LayerDesc> layers = m.records();
    for (VXGgmlQwen35LayerDesc& r : layers) bend_qwen35_layer(b, r, had, g);
    // A count bent upwards falls back to the number of records, since the array behind it is no
    // longer than that. Zero and negative counts still reach the library.
    const int n_layers = std::min(b.value(int(layers.size())), int(layers.size()));
    const int kv_type = b.value(0), position = in.ConsumeIntegralInRange<int>(0, 8);
    const void* head = m.lm_head_bytes().data();
    int64_t head_bytes = int64_t(m.lm_head_bytes().size()), head_ne0 = b.value(int64_t(had.n_embd)),
            head_ne1 = b.value(int64_t(had.n_vocab));
    // The head's shape is bent on its own and does not size this memory, which follows the byte
    // count alone. A count bent below the valid one gets a block of just that size, so a shape
    // that needs more than the count must be refused.
    b.weight(head, head_bytes);
    const float* out_norm = b.pointer(m.output_norm().data());
    // A vocabulary bent to zero or below makes this null, while the call still passes the bent
    // count beside it.
    float* logits = b.floats(g.n_vocab);
    if (in.ConsumeBool()) {
        vxg_fuzz::tell("Qwen35ModelDecode",
                       VXGgml_Qwen35ModelDecode(
                           layers.data(), n_layers, 0, b.floats(g.n_embd), g.n_embd, position, 0, g.n_heads,
                           g.n_kv_heads, g.head_dim, g.kv_rows, g.n_rot, g.rope_mode, kv_type, g.d_conv, g.head_k_dim,
                           g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base, g.freq_scale, g.n_expert,
                           g.n_expert_used, g.n_ff_exp, 0, g.norm_topk, g.expert_weights_scale, logits, g.n_vocab, head,
                           g.lm_head_type, head_ne0, head_ne1, head_bytes, out_norm, 1, nullptr));
    } else {
        // The token table of F16 rows the fixture's token decode passes.
        int table_type = b.value(int(GGML_TYPE_F16));
        int64_t table_ne0 = b.value(int64_t(had.n_embd)), rows = b.value(int64_t(m.n_embedding_rows()));
        // Sized from the valid shape and type, not from the bent ones above, so the source block
        // is a whole table before its byte count is bent.
        int64_t table_bytes = vxg_fuzz::weight_bytes(GGML_TYPE_F16, had.n_embd, m.n_embedding_rows());
        const void* table = b.memory().block(table_bytes);
        b.weight(table, table_bytes);
        vxg_fuzz::tell(
            "Qwen35ModelDecodeToken",
            VXGgml_Qwen35ModelDecodeToken(
                layers.data(), n_layers, 0, b.value(3), table, table_type, table_ne0, rows, table_bytes, g.n_embd,
                position, 0, g.n_heads, g.n_kv_heads, g.head_dim, g.kv_rows, g.n_rot, g.rope_mode, kv_type, g.d_conv,
                g.head_k_dim, g.head_v_dim, g.n_k_heads, g.n_v_heads, g.eps, g.freq_base, g.freq_scale, g.n_expert,
                g.n_expert_used, g.n_ff_exp, 0, g.norm_topk, g.expert_weights_scale, logits, g.n_vocab, head,
                g.lm_head_type, head_ne0, head_ne1, head_bytes, out_norm));
    }
}

// Bends the dimensions once, then spends the input on one of three block calls. Each case works on
// its own copy of the model's record; a weight left unbent still points at the model's memory, a
// bent one at a block owned by the bender.
void run_q4e(FuzzedDataProvider& in, Bender& b) {
    vxg_test::Q4eModel& m = q4e();
    using D = vxg_test::Q4eDims;
    const D had = m.d;
    D d = had;
    b.fields(d, &D::H, &D::n, &D::M, &D::E, &D::K, &D::F, &D::S, &D::Dk, &D::Dv, &D::Hk, &D::Hv, &D::C, &D::D, &D::Hq,
             &D::Hkv, &D::R, &D::rot, &D::eps, &D::rope_base, &D::rope_scale, &D::attn_scale);
    const int T = b.value(in.ConsumeIntegralInRange<int>(1, 3));
    // The product is taken in 64 bits and checked, so large bent dimensions give a mapping or an
    // untouchable region rather than a small wrapped size.
    float* hidden = b.floats(int64_t(d.n) * d.H, T);
    const int slot = in.PickValueInArray({0, 128});
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: {
            VXGgmlQwen4ExpFfnArgs a = m.ffn;
            using A = VXGgmlQwen4ExpFfnArgs;
            b.fields(a, &A::host_experts, &A::reserved);
            // These records carry no tensor shapes, so the valid byte count stands for the
            // tensor's size. With 1000 valid bytes, a count bent to 999 gets a 999-byte copy, and
            // one bent to 1001 keeps a block of 1000.
            b.weight(a.mix_in, a.mix_in_type, a.mix_in_bytes);
            b.weight(a.mix_out, a.mix_out_type, a.mix_out_bytes);
            b.weight(a.stream_gate, a.stream_gate_type, a.stream_gate_bytes);
            b.weight(a.router, a.router_type, a.router_bytes);
            b.weight(a.expert_gate, a.expert_gate_type, a.expert_gate_bytes);
            b.weight(a.expert_up, a.expert_up_type, a.expert_up_bytes);
            b.weight(a.expert_down, a.expert_down_type, a.expert_down_bytes);
            b.weight(a.shared_gate, a.shared_gate_type, a.shared_gate_bytes);
            b.weight(a.shared_up, a.shared_up_type, a.shared_up_bytes);
            b.weight(a.shared_down, a.shared_down_type, a.shared_down_bytes);
            b.pointers(a, &A::ffn_norm, &A::shared_gate_vec);
            vxg_fuzz::tell("Qwen4ExpFfnBlock",
                           VXGgml_Qwen4ExpFfnBlock(&a, hidden, d.H, d.n, d.M, T, d.E, d.K, d.eps, d.F, d.S, slot));
            break;
        }
        case 1: {
            VXGgmlQwen4ExpGdnArgs a = m.gdn;
            // 0 (no memory) when a count is none.
            auto channels = [](const D& x) {
                // With Hk 2, Dk 4, Hv 2 and Dv 4, k is 2*2*4 = 16 and v is 2*4 = 8, so there are
                // 24 channels. An overflowing product stays kBeyond through the sum.
                const int64_t k = vxg_fuzz::product(2, x.Hk, x.Dk), v = vxg_fuzz::product(x.Hv, x.Dv);
                return k && v ? vxg_fuzz::sum(k, v) : 0;
            };
            using A = VXGgmlQwen4ExpGdnArgs;
            b.weight(a.mix_in, a.mix_in_type, a.mix_in_bytes);
            b.weight(a.mix_out, a.mix_out_type, a.mix_out_bytes);
            b.weight(a.stream_gate, a.stream_gate_type, a.stream_gate_bytes);
            b.weight(a.qkv, a.qkv_type, a.qkv_bytes);
            b.weight(a.z, a.z_type, a.z_bytes);
            b.weight(a.beta, a.beta_type, a.beta_bytes);
            b.weight(a.alpha, a.alpha_type, a.alpha_bytes);
            b.weight(a.out_proj, a.out_proj_type, a.out_proj_bytes);
            // A pointer nulled here stays null below, because resized() returns null for a null
            // source.
            b.pointers(a, &A::gdn_norm, &A::conv_weight, &A::dt_bias, &A::decay, &A::out_norm);
            // The vectors the geometry alone sizes: [C, channels], [Hv] twice and [Dv].
            a.conv_weight = resized(b, a.conv_weight, int64_t(had.C) * channels(had), d.C, channels(d));
            a.dt_bias = resized(b, a.dt_bias, had.Hv, d.Hv);
            a.decay = resized(b, a.decay, had.Hv, d.Hv);
            a.out_norm = resized(b, a.out_norm, had.Dv, d.Dv);
            // The state holds C - 1 taps: C 4 with 24 channels makes 72 floats, and C bent to 1
            // makes none, hence a null pointer. Both states are copied even when nothing is bent,
            // so what the call writes to them does not carry over into the next input.
            a.conv_state = resized(b, a.conv_state, (int64_t(had.C) - 1) * channels(had), int64_t(d.C) - 1, channels(d));
            a.delta_state = resized(b, a.delta_state, int64_t(had.Dv) * had.Dv * had.Hv, d.Dv, d.Dv, d.Hv);
            vxg_fuzz::tell("Qwen4ExpGdnBlock", VXGgml_Qwen4ExpGdnBlock(&a, hidden, d.H, d.n, d.M, T, d.Dk, d.Dv, d.eps,
                                                                       d.Hk, d.Hv, d.C, slot));
            break;
        }
        default: {
            VXGgmlQwen4ExpAttnArgs a = m.attn;
            using A = VXGgmlQwen4ExpAttnArgs;
            a.cache_type = b.value(a.cache_type);
            b.weight(a.mix_in, a.mix_in_type, a.mix_in_bytes);
            b.weight(a.mix_out, a.mix_out_type, a.mix_out_bytes);
            b.weight(a.stream_gate, a.stream_gate_type, a.stream_gate_bytes);
            b.weight(a.query_gate, a.query_gate_type, a.query_gate_bytes);
            b.weight(a.key, a.key_type, a.key_bytes);
            b.weight(a.value, a.value_type, a.value_bytes);
            b.weight(a.output, a.output_type, a.output_bytes);
            b.pointers(a, &A::attn_norm, &A::q_norm, &A::k_norm);
            // Both caches as large as the record's own count says, or as the valid ones of a
            // larger count (the library reads no more of a cache than its geometry needs).
            const int64_t cache = vxg_fuzz::wide(a.cache_bytes);
            // The valid count is saved before this line because the copies below need to know how
            // much of the source they may read.
            a.cache_bytes = b.value(a.cache_bytes);
            const int64_t now = vxg_fuzz::wide(a.cache_bytes);
            // With 512 valid bytes, a count of 100 gives two 100-byte copies and a count of 1000
            // two of 512. A count of zero or less gives pages that fault on any access.
            if (now != cache) {
                a.key_cache = b.memory().weight(a.key_cache, cache, now, cache);
                a.value_cache = b.memory().weight(a.value_cache, cache, now, cache);
            }
            a.key_cache = b.pointer(a.key_cache);
            a.value_cache = b.pointer(a.value_cache);
            const int start = b.value(in.ConsumeIntegralInRange<int>(0, 4));
            // The mask [L, T]: L the visible rows, padded to 256 (within the cache) for flash attention.
            const int visible = b.value(int(std::min<int64_t>(int64_t(start) + T, INT32_MAX)));
            // With 5 visible rows and R 64, rounding up gives 256, the cap brings it to 64, and L
            // is 64. With 100 visible rows and the same R the cap would fall short of them, so the
            // outer maximum keeps L at 100.
            const int64_t L = std::max<int64_t>(visible, std::min<int64_t>((int64_t(visible) + 255) / 256 * 256, d.R));
            // Keeps the mask to at most 4096 * 16 * 2 = 131072 bytes. Outside these bounds the
            // block size is 0 and the call gets a null mask.
            const bool sane = L > 0 && L <= 4096 && T > 0 && T <= 16;
            const uint16_t* mask = b.pointer(static_cast<const uint16_t*>(b.memory().block(sane ? L * T * 2 : 0)));
            vxg_fuzz::tell(
                "Qwen4ExpAttnBlock",
                VXGgml_Qwen4ExpAttnBlock(&a, hidden, mask, d.H, d.n, d.M, T, d.D, d.rope_base, d.rope_scale,
                                         d.attn_scale, d.eps, d.Hq, d.Hkv, d.R, visible, start, d.rot, slot));
        }
    }
}

// Two sequences of the arena model prefilled through the token span, made afresh for
// each input (the span's recurrent states go at the end of every input).
struct ArenaBatch {
    // The call built in run_arena takes the addresses of both sequences, so this object has to
    // outlive the call's run.
    explicit ArenaBatch(const vxg_test::Q4eDims& d) : s0(31, d), s1(31, d) {
        s0.prefill(3, 7);
        s1.prefill(3, 8);
    }
    vxg_test::Q4eArenaSeq s0, s1;
};

// One greedy step of the two sequences: the counts, per-sequence lists, geometry and token
// table bent (never more sequences than the lists hold).
void run_arena(FuzzedDataProvider& in, Bender& b) {
    // Built once for the process, dimensions first since the table is made from them. The
    // sequences are not static: a decode advances them.
    static const vxg_test::Q4eDims dims = vxg_test::q4e_arena_dims();
    static const std::vector<float> table = vxg_test::q4e_embedding_table(dims, 3);
    ArenaBatch a(dims);
    const int vocab = dims.vocab;
    // Both tokens are drawn within the vocabulary, so the call is valid until the hook bends it. A
    // braced list is evaluated left to right, which fixes which token reads the input first.
    vxg_test::Q4eArenaCall call = vxg_test::q4e_arena_call(
        {&a.s0, &a.s1}, table,
        {in.ConsumeIntegralInRange<int32_t>(0, vocab - 1), in.ConsumeIntegralInRange<int32_t>(0, vocab - 1)});
    call.want_logits = in.ConsumeBool();
    // The hook gets the valid call and bends a copy, keeping the original at hand for the true
    // list lengths and kernel width.
    call.invoke = [&](const vxg::q4e::Q4abCall& honest) {
        vxg::q4e::Q4abCall c = honest;
        using C = vxg::q4e::Q4abCall;
        // Taken before N is bent: the lists are copied at their full valid length even when the
        // call then names fewer sequences.
        const size_t N = size_t(c.N);
        c.N = std::min(b.value(c.N), c.N);
        c.layers = std::min(b.value(c.layers), c.layers);
        b.fields(c, &C::ple_layer, &C::H, &C::n, &C::M, &C::D, &C::Hq, &C::Hkv, &C::rot, &C::Dk, &C::Dv, &C::Hk,
                 &C::Hv, &C::C, &C::E, &C::K, &C::F, &C::S, &C::cache_type, &C::want_logits, &C::device,
                 &C::rope_base, &C::rope_scale, &C::attention_scale, &C::eps);
        // The convolution states hold C - 1 taps with no count of their own: a wider kernel
        // reads states longer than the tiny model's, which the call rightly reads.
        vxg_fuzz::skip_if(c.C > honest.C);
        // Kinds are bent before the layers of each kind are counted, so the list lengths below
        // follow the kinds the library will see.
        c.kinds = b.array(c.kinds, size_t(honest.layers));
        c.tokens = b.array(c.tokens, N);
        c.positions = b.array(c.positions, N);
        c.rope_positions = b.array(c.rope_positions, N);
        c.cache_rows = b.array(c.cache_rows, N);
        // The cache and state lists are layer-major over the layers of one kind: as long as
        // the bent kinds make them, null past the valid entries.
        int64_t attention = 0, layers = c.kinds ? std::clamp(c.layers, 0, honest.layers) : 0;
        // Kind 0 counts as attention and any other value as the recurrent kind. Kinds 0, 1, 0 give
        // two attention layers and one other, so with N 2 the cache lists get four entries and the
        // state lists two.
        for (int64_t l = 0; l < layers; ++l) attention += c.kinds[l] == 0;
        // Only the first N entries, one layer's worth, are copied from the source. At least one
        // layer is allocated even when the bent kinds leave none, as the copy of N entries would
        // otherwise run past the vector.
        auto list = [&](void* const* src, int64_t kind_layers) {
            std::vector<void*> all(size_t(std::max<int64_t>(kind_layers, 1)) * N, nullptr);
            std::copy(src, src + N, all.begin());
            return b.array(all.data(), all.size());
        };
        c.key_caches = list(c.key_caches, attention);
        c.value_caches = list(c.value_caches, attention);
        c.conv_states = list(c.conv_states, layers - attention);
        c.delta_states = list(c.delta_states, layers - attention);
        c.seq_attn = b.array(c.seq_attn, N);
        c.seq_gdn = b.array(c.seq_gdn, N);
        b.pointers(c, &C::ffn, &C::gdn, &C::attn, &C::head);
        // The width and row count are bent with the type. If one more row is named and the byte
        // count is left alone, the block stays at the old size, so the count no longer covers the
        // shape.
        b.weight(c.embedding, c.embedding_type, c.embedding_width, c.vocab_rows, c.embedding_bytes);
        c.tokens_out = b.pointer(c.tokens_out);
        return vxg::q4e::q4ab_decode_batched(c);
    };
    vxg_fuzz::tell("Qwen4ExpArenaDecodeBatched", call.run());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            // For evenly spread input, half the runs go to the Qwen 3.5 records, three eighths to
            // the single blocks and one eighth to the arena, which prefills two sequences each
            // time.
            if (in.ConsumeBool()) {
                run_qwen35(in, b);
            } else if (in.ConsumeIntegralInRange<int>(0, 3) != 0) {
                run_q4e(in, b);
            } else {
                run_arena(in, b);
            }
        },
        [] {
            // All four resets run whichever body was chosen, and also after a skipped call. By
            // then the body has returned and its arena sequences are gone, but the bender's memory
            // is still alive.
            VXGgml_Qwen35ResetDecodeCache();
            VXGgml_Qwen4ExpResetFfnCache();
            VXGgml_Qwen4ExpReleaseAllSeqState();
            VXGgml_Qwen4ExpArenaResetBatchedDecodeCache();
        });
}
