/*
 * Tests the arguments of a draft pass before a graph is built, and makes the attention mask in
 * host memory. The tests run from counts and mode combinations over array pointers to the sizes of
 * single weights and the token ids, since the later ones read through pointers the earlier ones
 * have tested. The mask function tests nothing itself and relies on an empty refusal.
 */
#include <string>
#include <vector>

#include "runners/dflash/dflash_draft_args.h"
#include "runners/shared/model_arg_check.h"

namespace vxg_dflash {

namespace {

// The mask is added to the attention scores before the softmax: zero keeps a column, minus
// infinity removes it.
constexpr uint16_t kF16Zero = 0x0000, kF16MinusInf = 0xFC00;

// Tests only the arrays themselves; their entries per layer are left to check_layer().
bool layer_arrays(const DraftArgs& a) {
    for (const vxg::LayerMatrix* m : {&a.wq, &a.wk, &a.wv, &a.wo, &a.ffn_gate, &a.ffn_up, &a.ffn_down})
        if (!m->ptr || !m->shapes()) return false;
    return a.attn_norm && a.q_norm && a.k_norm && a.ffn_norm && a.k_cache && a.v_cache;
}

void check_layer(vxg::ModelArgCheck& c, const DraftArgs& a, int l) {
    // Widened to 64 bits before multiplying, so large head counts cannot overflow an int.
    const int64_t e = a.n_embd, q_width = int64_t(a.head_dim) * a.n_heads, kv_width = int64_t(a.head_dim) * a.n_kv_heads;
    c.require(a.attn_norm[l] && a.q_norm[l] && a.k_norm[l] && a.ffn_norm[l],
              "layer " + std::to_string(l) + " misses a norm weight.");
    c.weight("wq", l, a.wq.at(l), e, q_width);
    c.weight("wk", l, a.wk.at(l), e, kv_width);
    c.weight("wv", l, a.wv.at(l), e, kv_width);
    c.weight("wo", l, a.wo.at(l), q_width, e);
    // The feed-forward width is not an argument: the gate's row count sets it, and ffn_up and
    // ffn_down must agree.
    const int64_t n_ff = a.ffn_gate.ne1[l];
    c.require(n_ff >= 1, "layer " + std::to_string(l) + " ffn_gate has no rows.");
    c.weight("ffn_gate", l, a.ffn_gate.at(l), e, n_ff);
    c.weight("ffn_up", l, a.ffn_up.at(l), e, n_ff);
    c.weight("ffn_down", l, a.ffn_down.at(l), n_ff, e);
    int64_t bytes = 0;
    c.cache("k_cache", l, a.k_cache[l], a.kv_type, a.head_dim, a.ctx_rows, a.n_kv_heads, bytes);
    c.cache("v_cache", l, a.v_cache[l], a.kv_type, a.head_dim, a.ctx_rows, a.n_kv_heads, bytes);
    if (!a.conv()) return;
    // One gate value per group, tap and phase: 8 groups with 3 taps need 48 rows.
    const int64_t gate_rows = int64_t(a.conv_groups) * 2 * a.conv_taps;
    c.require(a.conv_attn_w[l] && a.conv_ffn_w[l], "layer " + std::to_string(l) + " misses a conv tap weight.");
    if (!c.require(a.conv_attn_gate.shapes() && a.conv_ffn_gate.shapes(), "invalid arguments.")) return;
    c.weight("conv_attn_gate", l, a.conv_attn_gate.at(l), e, gate_rows);
    c.weight("conv_ffn_gate", l, a.conv_ffn_gate.at(l), e, gate_rows);
}

}  // namespace

std::string df_draft_refusal(const DraftArgs& a) {
    vxg::ModelArgCheck c("DFlash draft");
    if (!c.require(a.n_block >= 1 && a.n_layers >= 1 && a.out_ids && a.out_probs, "invalid arguments.")) return c.refusal();
    // The first block row makes no proposal, so a block of one token would leave the selector
    // nothing to score.
    if (!c.require(!a.selector() || (a.n_block >= 2 && a.n_vocab >= a.sel_top_k),
                   "selector needs at least one proposal row and top_k <= vocab."))
        return c.refusal();
    if (!c.require(!a.conv() || a.n_block >= a.conv_taps, "conv_kernel_size exceeds the block width."))
        return c.refusal();
    if (!c.require(a.tokens && a.positions && a.ctx_positions && a.n_embd >= 1 && a.head_dim >= 1 &&
                       a.n_vocab >= 1 && a.ctx_rows >= 1 && a.output_norm && layer_arrays(a),
                   "invalid arguments."))
        return c.refusal();
    c.heads(-1, a.n_heads, a.n_kv_heads);
    c.require(a.head_dim % 2 == 0, "head_dim " + std::to_string(a.head_dim) + " is odd; the rotation needs pairs.");
    if (a.conv())
        c.require(int64_t(a.conv_group_width) * a.conv_groups == a.n_embd,
                  "conv_group_width x conv_groups is not n_embd.");
    for (int l = 0; l < a.n_layers && c.ok(); ++l) check_layer(c, a, l);
    c.table("tok_embd", a.tok_embd.weight(), a.n_embd, 1);
    c.weight("lm_head", -1, a.lm_head.weight(), a.n_embd, a.n_vocab);
    for (int i = 0; i < a.n_block && c.ok(); ++i) c.token("token", a.tokens[i], a.tok_embd.ne1);
    if (a.selector()) {
        c.weight("sel_proj", -1, a.sel_proj.weight(), a.n_embd, a.sel_dim);
        // Both tables are read at every candidate, so they cover the vocabulary.
        c.table("sel_prev_embd", a.sel_prev_embd.weight(), a.sel_dim, a.n_vocab);
        c.table("sel_cand_embd", a.sel_cand_embd.weight(), a.sel_dim, a.n_vocab);
        // The selector also looks up the first token in sel_prev_embd, whose row count may differ
        // from that of tok_embd.
        if (c.ok()) c.token("token", a.tokens[0], a.sel_prev_embd.ne1);
    }
    return c.refusal();
}

// With block positions 8 and 9, window 3 and cached positions 5, 6, -1 and 9, row 0 keeps only
// position 6 (8 - 5 reaches the window) and row 1 keeps no cached column.
std::vector<uint16_t> df_draft_mask(const DraftArgs& a) {
    const size_t width = size_t(a.ctx_rows) + size_t(a.n_block);
    std::vector<uint16_t> mask(width * size_t(a.n_block), kF16MinusInf);
    const int64_t first = a.positions[0];
    for (int i = 0; i < a.n_block; ++i) {
        uint16_t* row = mask.data() + size_t(i) * width;
        for (int j = 0; j < a.ctx_rows; ++j) {
            const int64_t p = a.ctx_positions[j];
            if (p < 0 || p >= first) continue;
            if (a.sliding_window > 0 && int64_t(a.positions[i]) - p >= a.sliding_window) continue;
            row[j] = kF16Zero;
        }
        // Block tokens see one another in both directions. This also leaves every row an open
        // column when the whole cache is masked, so the softmax has something finite to work on.
        for (int j = 0; j < a.n_block; ++j) row[size_t(a.ctx_rows) + size_t(j)] = kF16Zero;
    }
    return mask;
}

}  // namespace vxg_dflash
