/*
 * Turns an array of layer records into one array per field, the form in which the dense decoder's
 * arguments name a model. The constructor fills the vectors layer by layer and then points args_
 * at them, so entry l of each array belongs to layer l. geometry() later reads both args_ and the
 * original records, which must therefore outlive the view.
 */
#include "runners/gemma4/gemma4_moe_view.h"

#include <algorithm>

namespace vxg_gemma4 {

// The five arrays grow together, null pointers included, so one index means the same layer in
// each.
void MoeModelView::Mat::add(const void* p, int t, int64_t n0, int64_t n1, uint64_t b) {
    ptr.push_back(p);
    type.push_back(t);
    ne0.push_back(n0);
    ne1.push_back(n1);
    bytes.push_back(b);
}

const MoeDesc* moe_freqs_record(const MoeDesc* records, int n) {
    for (int l = 0; l < n; ++l)
        if (records[l].rope_freqs && records[l].n_rope_freqs > 0) return &records[l];
    return nullptr;
}

// Needs at least one record, since records[0] is read whatever n is.
MoeModelView::MoeModelView(const MoeDesc* records, int n, const MoeCallValues& call) : records_(records) {
    for (int l = 0; l < n; ++l) {
        const MoeDesc& d = records[l];
        attn_norm_.push_back(d.attn_norm);
        q_norm_.push_back(d.attn_q_norm);
        k_norm_.push_back(d.attn_k_norm);
        post_attn_.push_back(d.attn_post_norm);
        ffn_norm_.push_back(d.ffn_norm);
        post_ffn_.push_back(d.ffn_post_norm_1);
        wq_.add(d.wq, d.wq_type, d.wq_ne0, d.wq_ne1, d.wq_bytes);
        const bool sep = d.separate_kv != 0;
        // A layer with a combined projection, or one marked as shared, gets null wk and wv; their
        // types and sizes are still entered.
        const bool own_kv = sep && !d.kv_shared;
        wk_.add(own_kv ? d.wk : nullptr, d.wk_type, d.wk_ne0, d.wk_ne1, d.wk_bytes);
        wv_.add(own_kv ? d.wv : nullptr, d.wv_type, d.wv_ne0, d.wv_ne1, d.wv_bytes);
        wo_.add(d.wo, d.wo_type, d.wo_ne0, d.wo_ne1, d.wo_bytes);
        gate_up_.add(d.ffn_gate_up, d.ffn_gate_up_type, d.ffn_gate_up_ne0, d.ffn_gate_up_ne1, d.ffn_gate_up_bytes);
        down_.add(d.ffn_down, d.ffn_down_type, d.ffn_down_ne0, d.ffn_down_ne1, d.ffn_down_bytes);
        k_.push_back(d.k_cache);
        v_.push_back(d.v_cache);
        head_dims_.push_back(d.head_dim);
        kv_heads_.push_back(d.n_kv_heads);
        kv_rows_.push_back(d.kv_rows);
        swa_.push_back(d.is_swa);
        sources_.push_back(l);
        n_rots_.push_back(d.n_rot);
        bases_.push_back(d.rope_base);
        scales_.push_back(d.layer_scale);
    }
    const MoeDesc& first = records[0];
    const MoeDesc* freqs = moe_freqs_record(records, n);
    // Pointers are taken only after the loop because push_back may move a vector's storage.
    // Copying is deleted for a like reason: a copied args_ would still point into the old object.
    Gemma4DecodeArgs& a = args_;
    a.hidden = call.hidden;
    a.n_embd = call.n_embd;
    a.n_layers = n;
    a.attn_norm = attn_norm_.data();
    a.wq = wq_.matrix();
    a.attn_q_norm = q_norm_.data();
    a.attn_k_norm = k_norm_.data();
    a.wo = wo_.matrix();
    a.attn_post_norm = post_attn_.data();
    a.ffn_norm = ffn_norm_.data();
    a.ffn_gate_up = gate_up_.matrix();
    a.ffn_down = down_.matrix();
    a.ffn_post_norm = post_ffn_.data();
    a.k_caches = k_.data();
    a.v_caches = v_.data();
    a.head_dims = head_dims_.data();
    a.n_kv_heads = kv_heads_.data();
    a.kv_rows = kv_rows_.data();
    a.swa_layers = swa_.data();
    a.kv_sources = sources_.data();
    a.rope_bases = bases_.data();
    a.layer_scales = scales_.data();
    a.n_heads = first.n_heads;
    a.position = call.position;
    a.swa_window = first.swa_window;
    // The factors may come from a later record than the other model-wide values, as the first
    // layer may carry none.
    a.rope_freqs = freqs ? freqs->rope_freqs : nullptr;
    a.n_rope_freqs = freqs ? freqs->n_rope_freqs : 0;
    a.n_rots = n_rots_.data();
    a.kv_type = first.kv_type;
    a.wk = wk_.matrix();
    a.wv = wv_.matrix();
    a.logits = call.logits;
    a.n_vocab = call.n_vocab;
    a.output = call.output;
    a.output_norm = call.output_norm;
    a.token = -1;
    a.tp_degree = 1;
    a.eps = first.eps;
    a.final_softcap = call.final_softcap;
}

std::vector<LayerGeometry> MoeModelView::geometry() const {
    const Gemma4DecodeArgs& a = args_;
    std::vector<LayerGeometry> geo = layer_geometry({a.n_layers, a.head_dims, a.n_kv_heads, a.kv_rows, a.swa_layers,
                                                     a.kv_sources, a.n_heads, a.position, a.swa_window});
    // layer_geometry got only the first record's window, so ring layers take their own here:
    // position 9 with a window of 8 attends 8 rows, position 2 attends 3.
    for (int l = 0; l < a.n_layers; ++l)
        if (geo[size_t(l)].ring) geo[size_t(l)].attn_len = std::min(a.position + 1, records_[l].swa_window);
    return geo;
}

}  // namespace vxg_gemma4
