// Tarn-Sable forward arguments and DFlash drafter arguments, valid ones of tiny models
// bent a field at a time: per-layer arrays, matrices, caches and hyper-parameters.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/record_bending.h"
#include "graphops.h"
#include "testing/dflash_model.h"
#include "testing/tarn_sable_model.h"

namespace {

using vxg_fuzz::Bender;
using vxg_fuzz::count;

// Per-layer caches of n layers re-made at the sizes now(l) says, from had(l) bytes each.
template <class Had, class Now>
void* const* caches(Bender& b, void* const* src, size_t n, Had had, Now now) {
    // A record without caches keeps its null array, which the loop below could not index.
    if (!src) return nullptr;
    void** c = b.memory().items(src, n);
    // Null entries stay null. had gives the bytes the old cache of layer l holds and now the bytes
    // the bent record claims, so the copy is as large as the library is told it is.
    for (size_t l = 0; l < n; ++l)
        if (c[l]) c[l] = b.pointer(b.memory().copy(c[l], had(l), now(l)));
    return c;
}

// Built on the first call and reused by later inputs, so an input bends its own argument record
// and not the model. The ring is shorter than the full cache, 12 rows against 16, which makes a
// mix-up of the two capacities show in the cache sizes.
vxg_test::TqsModel& tarn() {
    static vxg_test::TqsModel m([] {
        vxg_test::TqsSpec s;
        s.kv_capacity = 16;
        s.ring_capacity = 12;
        return s;
    }());
    return m;
}

// The first call builds both models whichever one it asks for. They differ in the selector,
// convolution and sliding window settings, so one target reaches the code with and without these
// parts.
vxg_test::DFlashModel& dflash(bool selector) {
    static vxg_test::DFlashModel plain(vxg_test::DFlashSpec{});
    static vxg_test::DFlashModel chosen([] {
        vxg_test::DFlashSpec s;
        s.sel_dim = 8;
        s.sel_top_k = 2;
        s.conv_taps = 2;
        s.sliding_window = 4;
        return s;
    }());
    return selector ? chosen : plain;
}

// Starts from a valid record and works in a fixed order: note the true sizes, bend the scalars,
// re-make the arrays and buffers to the bent sizes, then call the library.
void run_tarn(FuzzedDataProvider& in, Bender& b) {
    vxg_test::TqsModel& m = tarn();
    const vxg_test::TqsSpec& s = m.spec();
    // At most 6 past rows and 3 new ones make 9, which fits both the 16-row cache and the 12-row
    // ring, so the record is valid before it is bent.
    const int rows = in.ConsumeIntegralInRange<int>(1, 3), n_past = in.ConsumeIntegralInRange<int>(0, 6);
    const bool embed = in.ConsumeBool(), head = in.ConsumeBool();
    std::vector<int> tokens = m.tokens(rows, 1);
    std::vector<float> hidden = m.rows(rows, 2), logits(size_t(rows) * s.vocab);
    vxg_test::TqsArgs a = m.args(n_past, rows, embed ? tokens.data() : nullptr, hidden.data(),
                                 head ? logits.data() : nullptr);
    // The true layer count, taken before n_layers is bent. The per-layer arrays have this many
    // entries whatever the record says later.
    const size_t L = size_t(a.n_layers);
    // A layer flagged in swa has ring rows if the ring has at least one, otherwise the full
    // capacity: 12 or 16 here. It reads a.swa when called, so after the bending below it follows
    // the bent flags.
    auto rows_of = [&](size_t l, int kv, int ring) { return a.swa && a.swa[l] && ring >= 1 ? ring : kv; };
    // Measured before any field is bent, because the same formula afterwards gives the claimed
    // size and not the size of the memory to copy from.
    std::vector<int64_t> had(L);
    for (size_t l = 0; l < L; ++l)
        had[l] = vxg_fuzz::kv_bytes(rows_of(l, a.kv_capacity, a.ring_capacity), a.n_kv_heads, a.head_dim, a.kv_type);
    using A = vxg_test::TqsArgs;
    // The scalars come first because the cache, row, token and logit sizes below are worked out
    // from their bent values.
    b.fields(a, &A::n_embd, &A::n_rows, &A::eps, &A::post_eps, &A::rope_base, &A::rope_scale, &A::attn_scale,
             &A::logit_scale, &A::softcap, &A::n_heads, &A::n_kv_heads, &A::head_dim, &A::kv_capacity,
             &A::ring_capacity, &A::n_past, &A::window, &A::kv_type, &A::n_vocab, &A::logits_all);
    // The count may shrink or go negative but not pass L, as the arrays have no entries beyond it:
    // with L = 2, a bent 5 becomes 2 and -1 stays -1.
    a.n_layers = std::min(b.value(a.n_layers), int(L));
    a.attn_norm = b.array(a.attn_norm, L);
    a.q_norm = b.array(a.q_norm, L);
    a.k_norm = b.array(a.k_norm, L);
    a.post_attn = b.array(a.post_attn, L);
    a.ffn_norm = b.array(a.ffn_norm, L);
    a.post_ffn = b.array(a.post_ffn, L);
    a.swa = b.array(a.swa, L);
    // Entry i has to be the matrix that type[i], ne0[i], ne1[i] and bytes[i] describe, so this
    // order must follow the record's own.
    const void* const** mats[7] = {&a.wq, &a.wk, &a.wv, &a.attn_gate, &a.wo, &a.gate_up, &a.down};
    for (size_t i = 0; i < 7; ++i) b.matrices(L, *mats[i], a.type[i], a.ne0[i], a.ne1[i], a.bytes[i]);
    b.weight(a.output, a.output_type, a.output_ne0, a.output_ne1, a.output_bytes);
    b.weight(a.table, a.table_type, a.table_ne0, a.table_ne1, a.table_bytes);
    a.output_norm = b.pointer(a.output_norm);
    // Uses the formula of had on the fields as they stand now, so a record whose sizes were left
    // alone gets caches of their old size.
    auto now = [&](size_t l) {
        return vxg_fuzz::kv_bytes(rows_of(l, a.kv_capacity, a.ring_capacity), a.n_kv_heads, a.head_dim, a.kv_type);
    };
    auto before = [&](size_t l) { return had[l]; };
    a.k_caches = caches(b, a.k_caches, L, before, now);
    a.v_caches = caches(b, a.v_caches, L, before, now);
    // Rows, tokens and logits as many as the (bent) counts say.
    const int64_t n = count(a.n_rows);
    a.hidden = b.resized(hidden.data(), int64_t(hidden.size()), vxg_fuzz::product(n, a.n_embd));
    // Null tokens and logits stay null, which keeps the choice made by embed and head.
    if (a.tokens) a.tokens = b.resized(tokens.data(), int64_t(tokens.size()), n);
    if (a.logits) a.logits = b.resized(logits.data(), int64_t(logits.size()), vxg_fuzz::product(n, a.n_vocab));
    // Rows past a tiny model's that the library computes, each attending to the others.
    vxg_fuzz::skip_if(vxg_fuzz::computed_past_tiny(a.n_rows, vxg_fuzz::product(a.n_embd, 4)));
    vxg_fuzz::tell("TarnSableModelForward", a.invoke());
}

// The argument record is reachable only in the callback given to m.inject, so all the bending is
// done there, on top of valid features, slots and positions.
void run_dflash_inject(FuzzedDataProvider& in, Bender& b, vxg_test::DFlashModel& m) {
    const int rows = in.ConsumeIntegralInRange<int>(1, 3);
    std::vector<float> features = m.features(rows, 3);
    std::vector<int64_t> slots;
    std::vector<int32_t> positions;
    // Each slot is drawn on its own within the cache's rows, so two rows of one batch may name the
    // same slot.
    for (int r = 0; r < rows; ++r) {
        slots.push_back(in.ConsumeIntegralInRange<int64_t>(0, m.s.kv_rows - 1));
        positions.push_back(in.ConsumeIntegralInRange<int32_t>(0, 16));
    }
    // Every layer's cache has this one size, taken from the model's spec because the record's
    // fields are bent by the time it is needed.
    const int64_t had = vxg_fuzz::kv_bytes(m.s.kv_rows, m.s.n_kv_heads, m.s.head_dim, 0);
    vxg_fuzz::tell("DFlashInject", m.inject(features.data(), rows, slots, positions, -1, [&](vxg_test::DFlashInjectArgs& a) {
        using A = vxg_test::DFlashInjectArgs;
        const size_t L = size_t(a.n_layers);
        b.fields(a, &A::feat_width, &A::count, &A::n_embd, &A::head_dim, &A::eps, &A::freq_base, &A::freq_scale,
                 &A::n_kv_heads, &A::kv_rows, &A::kv_type);
        // Capped at L for the same reason as in run_tarn: the arrays below are re-made with L
        // entries.
        a.n_layers = std::min(b.value(a.n_layers), int(L));
        b.weight(a.fc, a.fc_type, a.fc_ne0, a.fc_ne1, a.fc_bytes);
        a.fc_norm = b.pointer(a.fc_norm);
        b.matrices(L, a.wk, a.wk_type, a.wk_ne0, a.wk_ne1, a.wk_bytes);
        b.matrices(L, a.wv, a.wv_type, a.wv_ne0, a.wv_ne1, a.wv_bytes);
        a.k_norm = b.array(a.k_norm, L);
        auto now = [&](size_t) { return vxg_fuzz::kv_bytes(a.kv_rows, a.n_kv_heads, a.head_dim, a.kv_type); };
        auto before = [&](size_t) { return had; };
        a.k_cache = caches(b, a.k_cache, L, before, now);
        a.v_cache = caches(b, a.v_cache, L, before, now);
        // Rows past a tiny model's: the library checks and writes every one of them.
        vxg_fuzz::skip_if(a.count > vxg_fuzz::kTinyPositions);
        const int64_t n = count(a.count);
        // Sized from the bent count and width together. With 2 rows drawn and count bent to 5,
        // features holds 5 rows of feat_width, and slots and positions 5 entries each.
        a.features = b.resized(a.features, int64_t(features.size()), vxg_fuzz::product(n, a.feat_width));
        a.slots = b.resized(a.slots, rows, n);
        a.positions = b.resized(a.positions, rows, n);
    }));
}

// Drafts a block that follows a partly filled context. As with the injection, the record is bent
// inside the callback, and out lives outside it to receive the results.
void run_dflash_draft(FuzzedDataProvider& in, Bender& b, vxg_test::DFlashModel& m) {
    const int n_block = in.ConsumeIntegralInRange<int>(1, 4);
    std::vector<int32_t> tokens, positions, ctx;
    // At least one context row is filled. With first = 3 and n_block = 2, the filled rows have
    // positions 0, 1, 2 and the block takes 3 and 4; the remaining rows are marked -1.
    const int first = in.ConsumeIntegralInRange<int>(1, m.s.kv_rows);
    for (int i = 0; i < n_block; ++i) {
        tokens.push_back(in.ConsumeIntegralInRange<int32_t>(0, m.s.n_vocab - 1));
        positions.push_back(first + i);
    }
    for (int r = 0; r < m.s.kv_rows; ++r) ctx.push_back(r < first ? r : -1);
    const int64_t had = vxg_fuzz::kv_bytes(m.s.kv_rows, m.s.n_kv_heads, m.s.head_dim, 0);
    vxg_test::DFlashDraftOut out;
    vxg_fuzz::tell("DFlashDraftBlock", m.draft(tokens, positions, ctx, out, -1, [&](vxg_test::DFlashDraftArgs& a) {
        using A = vxg_test::DFlashDraftArgs;
        const size_t L = size_t(a.n_layers);
        b.fields(a, &A::n_block, &A::n_embd, &A::head_dim, &A::n_heads, &A::n_kv_heads, &A::eps, &A::freq_base,
                 &A::freq_scale, &A::attn_scale, &A::logit_scale, &A::logit_softcap, &A::ctx_rows, &A::sliding_window,
                 &A::kv_type, &A::n_vocab, &A::conv_taps, &A::conv_group_width, &A::conv_groups, &A::sel_dim,
                 &A::sel_top_k);
        a.n_layers = std::min(b.value(a.n_layers), int(L));
        a.attn_norm = b.array(a.attn_norm, L);
        a.q_norm = b.array(a.q_norm, L);
        a.k_norm = b.array(a.k_norm, L);
        a.ffn_norm = b.array(a.ffn_norm, L);
        a.conv_attn_w = b.array(a.conv_attn_w, L);
        a.conv_ffn_w = b.array(a.conv_ffn_w, L);
        b.matrices(L, a.wq, a.wq_type, a.wq_ne0, a.wq_ne1, a.wq_bytes);
        b.matrices(L, a.wk, a.wk_type, a.wk_ne0, a.wk_ne1, a.wk_bytes);
        b.matrices(L, a.wv, a.wv_type, a.wv_ne0, a.wv_ne1, a.wv_bytes);
        b.matrices(L, a.wo, a.wo_type, a.wo_ne0, a.wo_ne1, a.wo_bytes);
        b.matrices(L, a.ffn_gate, a.ffn_gate_type, a.ffn_gate_ne0, a.ffn_gate_ne1, a.ffn_gate_bytes);
        b.matrices(L, a.ffn_up, a.ffn_up_type, a.ffn_up_ne0, a.ffn_up_ne1, a.ffn_up_bytes);
        b.matrices(L, a.ffn_down, a.ffn_down_type, a.ffn_down_ne0, a.ffn_down_ne1, a.ffn_down_bytes);
        b.matrices(L, a.conv_attn_gate, a.conv_attn_gate_type, a.conv_attn_gate_ne0, a.conv_attn_gate_ne1,
                   a.conv_attn_gate_bytes);
        b.matrices(L, a.conv_ffn_gate, a.conv_ffn_gate_type, a.conv_ffn_gate_ne0, a.conv_ffn_gate_ne1,
                   a.conv_ffn_gate_bytes);
        b.weight(a.tok_embd, a.tok_embd_type, a.tok_embd_ne0, a.tok_embd_ne1, a.tok_embd_bytes);
        b.weight(a.lm_head, a.lm_head_type, a.lm_head_ne0, a.lm_head_ne1, a.lm_head_bytes);
        b.weight(a.sel_proj, a.sel_proj_type, a.sel_proj_ne0, a.sel_proj_ne1, a.sel_proj_bytes);
        b.weight(a.sel_prev_embd, a.sel_prev_embd_type, a.sel_prev_embd_ne0, a.sel_prev_embd_ne1,
                 a.sel_prev_embd_bytes);
        b.weight(a.sel_cand_embd, a.sel_cand_embd_type, a.sel_cand_embd_ne0, a.sel_cand_embd_ne1,
                 a.sel_cand_embd_bytes);
        a.output_norm = b.pointer(a.output_norm);
        // The caches hold ctx_rows rows.
        auto now = [&](size_t) { return vxg_fuzz::kv_bytes(a.ctx_rows, a.n_kv_heads, a.head_dim, a.kv_type); };
        auto before = [&](size_t) { return had; };
        a.k_cache = caches(b, a.k_cache, L, before, now);
        a.v_cache = caches(b, a.v_cache, L, before, now);
        // Block tokens or context rows past a tiny model's: the library checks every one of
        // them, then computes the block over the context.
        vxg_fuzz::skip_if(a.n_block > vxg_fuzz::kTinyPositions || a.ctx_rows > vxg_fuzz::kTinyPositions);
        const int64_t n = count(a.n_block), k = count(a.sel_top_k);
        a.tokens = b.resized(a.tokens, n_block, n);
        a.positions = b.resized(a.positions, n_block, n);
        // The old length is the model's kv_rows, one entry per cache row. The new one follows the
        // bent ctx_rows, as the caches above do.
        a.ctx_positions = b.resized(a.ctx_positions, int64_t(ctx.size()), count(a.ctx_rows));
        // Outputs have no contents to carry over, hence the old length of 0; only the room for the
        // bent counts matters.
        a.out_ids = b.resized(a.out_ids, 0, n);
        a.out_probs = b.resized(a.out_probs, 0, n);
        using vxg_fuzz::product;
        // k candidates for each block position but one: k = 2 and n = 4 need 6. A block of one
        // token needs none, and the floor of 1 still gives it a buffer.
        if (a.out_topk_ids) a.out_topk_ids = b.resized(a.out_topk_ids, 0, std::max<int64_t>(product(k, n - 1), 1));
        // k scores for one position and k by k for each of the n - 2 after it: k = 2 and n = 4
        // need 2 + 8 = 10.
        if (a.out_scores)
            a.out_scores = b.resized(a.out_scores, 0, std::max<int64_t>(vxg_fuzz::sum(k, product(k, k, n - 2)), 1));
    }));
}

}  // namespace

// libFuzzer calls this once, ahead of the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return vxg_fuzz::start_backend(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vxg_fuzz::run_input(
        data, size,
        [](FuzzedDataProvider& in, Bender& b) {
            // The first draw picks the target, and for DFlash the next one picks the model before
            // the target draws anything. Changing this order changes what a saved input means.
            switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                case 0: run_tarn(in, b); break;
                case 1: run_dflash_inject(in, b, dflash(in.ConsumeBool())); break;
                default: run_dflash_draft(in, b, dflash(in.ConsumeBool()));
            }
        },
        [] {
            // The library keeps decode state between calls, and it must not carry over from one
            // input's record to another's.
            VXGgml_TarnSableResetDecodeCache();
            VXGgml_DFlashResetCaches();
        });
}
