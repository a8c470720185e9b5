/*
 * Holds a small draft model with random weights and computes one draft step in two ways: reference
 * does it naively in double, and step hands the same weights and caches to VXGgml_Gemma4DraftStep.
 * The constructor draws the caches and weights from one seeded generator, so both ways share a
 * repeatable model. step gathers per-layer pointers and sizes in local arrays, lets an Edit and
 * then a callback change the arguments, and calls invoke, which unpacks the named fields into the
 * positional call.
 */
#include "testing/gemma4_draft_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml.h"
#include "graphops.h"
#include "testing/gemma4_reference_parts.h"
#include "testing/guarded_floats.h"
#include "testing/model_weights.h"

namespace vxg_test {

int Gemma4DraftArgs::invoke() const {
    // The order must follow the library's parameter list. Many neighbours share a type, so a
    // swapped pair would still compile.
    return VXGgml_Gemma4DraftStep(
        token, target_hidden, position, n_embd_target, n_embd, n_layers, n_heads, n_vocab, kv_type, rope_freqs,
        n_rope_freqs, tok_embd, tok_embd_type, tok_embd_ne0, tok_embd_ne1, tok_embd_bytes, pre_proj, pre_proj_type,
        pre_proj_ne0, pre_proj_ne1, pre_proj_bytes, post_proj, post_proj_type, post_proj_ne0, post_proj_ne1,
        post_proj_bytes, output, output_type, output_ne0, output_ne1, output_bytes, output_norm, attn_norm, wq,
        wq_type, wq_ne0, wq_ne1, wq_bytes, attn_q_norm, wo, wo_type, wo_ne0, wo_ne1, wo_bytes, attn_post_norm,
        ffn_norm, ffn_gate, ffn_gate_type, ffn_gate_ne0, ffn_gate_ne1, ffn_gate_bytes, ffn_up, ffn_up_type,
        ffn_up_ne0, ffn_up_ne1, ffn_up_bytes, ffn_down, ffn_down_type, ffn_down_ne0, ffn_down_ne1, ffn_down_bytes,
        ffn_post_norm, layer_scales, head_dims, n_kv_heads, swa_layers, rope_bases, n_rots, k_caches, v_caches,
        kv_rows, logits, hidden_out, eps);
}

Vec Gemma4Draft::Mat::apply(const Vec& x) const { return mat_vec(w, in, out, x); }

std::vector<float> Gemma4Draft::rnd(size_t n, float s, float off) { return random_values(rng_, n, s, off); }

Gemma4Draft::Mat Gemma4Draft::mat(int64_t in, int64_t out) {
    // The scale falls with the root of the input width, so sums over more inputs do not grow: the
    // 64 inputs of pre_ give 0.125.
    return {rnd(size_t(in * out), 1.0f / std::sqrt(float(in))), in, out};
}

Gemma4Draft::Gemma4Draft(std::vector<Gemma4TargetCache> c, std::vector<Gemma4DraftLayerSpec> l)
    : caches_(std::move(c)), layers_(std::move(l)) {
    // The draws come from one generator in sequence, so moving, adding or resizing one changes the
    // values drawn after it.
    for (Gemma4TargetCache& t : caches_) {
        t.k = rnd(size_t(nkv) * t.rows * hd, 1.0f);
        t.v = rnd(size_t(nkv) * t.rows * hd, 1.0f);
    }
    tok_embd_ = rnd(size_t(vocab) * et, 1.0f);
    output_norm_ = rnd(e, 0.2f, 1.0f);
    pre_ = mat(2 * et, e);
    post_ = mat(e, et);
    out_ = mat(e, vocab);
    // A braced list is evaluated left to right, so the draws follow the field order of Layer: five
    // norms, then wq, wo, gate, up and down.
    for (size_t i = 0; i < layers_.size(); ++i)
        w_.push_back({rnd(e, 0.2f, 1.0f), rnd(hd, 0.2f, 1.0f), rnd(e, 0.2f, 1.0f), rnd(e, 0.2f, 1.0f),
                      rnd(e, 0.2f, 1.0f), mat(e, heads * hd), mat(heads * hd, e), mat(e, ffn), mat(e, ffn),
                      mat(ffn, e)});
}

Gemma4Draft::Out Gemma4Draft::reference(int token, const std::vector<float>& th, int position) const {
    Vec in(size_t(2 * et));
    for (int i = 0; i < et; ++i) {
        // Only the token embedding is scaled, by sqrt(32), about 5.66. The target's hidden state
        // fills the second half as it is, so th needs at least et values.
        in[size_t(i)] = tok_embd_[size_t(token * et + i)] * std::sqrt(double(et));
        in[size_t(et + i)] = th[size_t(i)];
    }
    Vec x = pre_.apply(in);
    for (size_t l = 0; l < layers_.size(); ++l) {
        const Layer& L = w_[l];
        const Gemma4TargetCache& c = caches_[size_t(layers_[l].cache)];
        Vec q = L.wq.apply(rms_norm(x.data(), e, eps, L.attn_norm.data()));
        // The rows seen are those before position; the draft adds none of its own. A ring holds at
        // most its last c.rows positions: with 8 rows at position 11, p runs from 3 to 10. Without
        // a ring, position must not exceed c.rows, or the reads leave the head's rows.
        const int n = c.ring ? std::min(c.rows, position) : position;
        Vec o;
        for (int h = 0; h < heads; ++h) {
            // Each head's slice of the query is normalised on its own, with the same hd gains for
            // all heads. Only the query is then rotated; keys are used as they sit in the cache.
            Vec qh = rms_norm(q.data() + h * hd, hd, eps, L.q_norm.data());
            if (!c.ring && !factors.empty())
                g4_rope(qh.data(), n_rot, position, base, factors.data());
            else
                rope_neox(qh.data(), n_rot, position, base, 1.0);
            // Query heads share cache heads in runs: with 4 and 2, heads 0 and 1 read cache head
            // 0, and heads 2 and 3 read cache head 1.
            const int kvh = h / (heads / nkv);
            std::vector<Vec> ks, vs;
            for (int p = position - n; p < position; ++p) {
                // A ring stores position p in slot p % rows, so with 8 rows position 10 is in slot
                // 2. Walking p upwards keeps the rows in time order across the wrap.
                const int r = c.ring ? p % c.rows : p;
                // The cache is head-major: head 1, row 3 of a 10-row cache starts at float (10 +
                // 3) * 8 = 104.
                const size_t at = (size_t(kvh) * c.rows + r) * hd;
                ks.emplace_back(c.k.begin() + at, c.k.begin() + at + hd);
                vs.emplace_back(c.v.begin() + at, c.v.begin() + at + hd);
            }
            const Vec a = attend(qh, ks, vs, 1.0);
            // The head results are joined in head order, which makes the heads * hd = 32 inputs
            // that wo expects.
            o.insert(o.end(), a.begin(), a.end());
        }
        Vec p = L.wo.apply(o);
        Vec pn = rms_norm(p.data(), e, eps, L.post_attn.data());
        // The attention output is normalised before it joins the residual, and the feed-forward
        // output below is treated the same way.
        for (int i = 0; i < e; ++i) x[size_t(i)] += pn[size_t(i)];
        Vec y = rms_norm(x.data(), e, eps, L.ffn_norm.data());
        Vec g = L.gate.apply(y), u = L.up.apply(y);
        for (size_t i = 0; i < g.size(); ++i) g[i] = g4_gelu(g[i]) * u[i];
        Vec d = L.down.apply(g);
        Vec dn = rms_norm(d.data(), e, eps, L.post_ffn.data());
        for (int i = 0; i < e; ++i) x[size_t(i)] += dn[size_t(i)];
        // The scale acts on the whole running state after both additions, so it also scales what
        // earlier layers contributed.
        if (std::fabs(layers_[l].scale - 1.0f) > 1e-6f)
            for (double& v : x) v *= layers_[l].scale;
    }
    Vec h = rms_norm(x.data(), e, eps, output_norm_.data());
    // Logits and the hidden state both come from the normalised state, the latter projected back
    // to the target's width.
    return {out_.apply(h), post_.apply(h)};
}

int Gemma4Draft::step(int token, const std::vector<float>& th, int position, std::vector<float>& logits,
                      std::vector<float>& hidden, const Edit* edit,
                      const std::function<void(Gemma4DraftArgs&)>& args) {
    // The argument struct only points into these local arrays, so its pointers end with this call
    // and a callback must not keep them.
    const int L = int(layers_.size());
    std::vector<const float*> an, qn, pa, fn, pf;
    std::vector<const void*> wq, wo, gate, up, down;
    std::vector<int> t32(size_t(L), GGML_TYPE_F32), hds(size_t(L), hd), kvh(size_t(L), nkv), swa,
        rots(size_t(L), n_rot);
    std::vector<int64_t> wq0, wq1, wo0, wo1, g0, g1, d0, d1;
    std::vector<uint64_t> wqb, wob, gb, db;
    std::vector<float> scales, bases(size_t(L), base);
    std::vector<void*> kc, vc;
    std::vector<int> rows;
    for (int l = 0; l < L; ++l) {
        Layer& W = w_[size_t(l)];
        Gemma4TargetCache& c = caches_[size_t(layers_[size_t(l)].cache)];
        an.push_back(W.attn_norm.data());
        qn.push_back(W.q_norm.data());
        pa.push_back(W.post_attn.data());
        fn.push_back(W.ffn_norm.data());
        pf.push_back(W.post_ffn.data());
        wq.push_back(W.wq.w.data());
        wo.push_back(W.wo.w.data());
        gate.push_back(W.gate.w.data());
        up.push_back(W.up.w.data());
        down.push_back(W.down.w.data());
        // ne0 is the input width and ne1 the output width, with 4 bytes per F32 value: wq is 24 by
        // 32, 3072 bytes.
        wq0.push_back(e), wq1.push_back(heads * hd), wqb.push_back(W.wq.w.size() * 4);
        wo0.push_back(heads * hd), wo1.push_back(e), wob.push_back(W.wo.w.size() * 4);
        // gate and up have the same shape, so these sizes serve both arguments below.
        g0.push_back(e), g1.push_back(ffn), gb.push_back(W.gate.w.size() * 4);
        d0.push_back(ffn), d1.push_back(e), db.push_back(W.down.w.size() * 4);
        scales.push_back(layers_[size_t(l)].scale);
        swa.push_back(c.ring ? 1 : 0);
        // The library gets the cache memory itself, not a copy, and layers that name the same
        // cache get the same pointer.
        kc.push_back(c.k.data());
        vc.push_back(c.v.data());
        rows.push_back(c.rows);
    }
    int n_heads = heads;
    if (edit) {
        // This is taken from any Edit, even one made for another field; its default equals heads,
        // so it then changes nothing. The lists count as unset when empty and otherwise replace
        // the whole per-layer array.
        n_heads = edit->n_heads;
        if (!edit->kv_rows.empty()) rows = edit->kv_rows;
        if (!edit->n_kv_heads.empty()) kvh = edit->n_kv_heads;
        // Only layer 0 gets the changed size, so the model must have at least one layer here.
        if (edit->wq_bytes) wqb[0] = edit->wq_bytes;
    }
    // NaN: an output the step does not write shows.
    logits.assign(vocab, std::numeric_limits<float>::quiet_NaN());
    hidden.assign(et, std::numeric_limits<float>::quiet_NaN());
    // The factors end at an unreadable page: a read past them faults.
    const GuardedFloats guarded(factors);
    Gemma4DraftArgs a;
    a.token = token;
    a.target_hidden = th.data();
    a.position = position;
    a.n_embd_target = et;
    a.n_embd = e;
    a.n_layers = L;
    a.n_heads = n_heads;
    a.n_vocab = vocab;
    a.kv_type = GGML_TYPE_F32;
    a.rope_freqs = guarded.data();
    // A non-zero factors_named lets the call claim a count other than the array's real length.
    a.n_rope_freqs = factors_named ? factors_named : int(factors.size());
    a.tok_embd = tok_embd_.data();
    a.tok_embd_type = GGML_TYPE_F32;
    a.tok_embd_ne0 = et;
    a.tok_embd_ne1 = vocab;
    a.tok_embd_bytes = tok_embd_.size() * 4;
    a.pre_proj = pre_.w.data();
    a.pre_proj_type = GGML_TYPE_F32;
    a.pre_proj_ne0 = 2 * et;
    a.pre_proj_ne1 = e;
    a.pre_proj_bytes = pre_.w.size() * 4;
    a.post_proj = post_.w.data();
    a.post_proj_type = GGML_TYPE_F32;
    a.post_proj_ne0 = e;
    a.post_proj_ne1 = et;
    a.post_proj_bytes = post_.w.size() * 4;
    a.output = out_.w.data();
    a.output_type = GGML_TYPE_F32;
    a.output_ne0 = e;
    a.output_ne1 = vocab;
    a.output_bytes = out_.w.size() * 4;
    a.output_norm = output_norm_.data();
    a.attn_norm = an.data();
    a.wq = wq.data();
    a.wq_type = t32.data();
    a.wq_ne0 = wq0.data();
    a.wq_ne1 = wq1.data();
    a.wq_bytes = wqb.data();
    a.attn_q_norm = qn.data();
    a.wo = wo.data();
    a.wo_type = t32.data();
    a.wo_ne0 = wo0.data();
    a.wo_ne1 = wo1.data();
    a.wo_bytes = wob.data();
    a.attn_post_norm = pa.data();
    a.ffn_norm = fn.data();
    a.ffn_gate = gate.data();
    a.ffn_gate_type = t32.data();
    a.ffn_gate_ne0 = g0.data();
    a.ffn_gate_ne1 = g1.data();
    a.ffn_gate_bytes = gb.data();
    a.ffn_up = up.data();
    a.ffn_up_type = t32.data();
    a.ffn_up_ne0 = g0.data();
    a.ffn_up_ne1 = g1.data();
    a.ffn_up_bytes = gb.data();
    a.ffn_down = down.data();
    a.ffn_down_type = t32.data();
    a.ffn_down_ne0 = d0.data();
    a.ffn_down_ne1 = d1.data();
    a.ffn_down_bytes = db.data();
    a.ffn_post_norm = pf.data();
    a.layer_scales = scales.data();
    a.head_dims = hds.data();
    a.n_kv_heads = kvh.data();
    a.swa_layers = swa.data();
    a.rope_bases = bases.data();
    a.n_rots = rots.data();
    a.k_caches = kc.data();
    a.v_caches = vc.data();
    a.kv_rows = rows.data();
    a.logits = logits.data();
    a.hidden_out = hidden.data();
    a.eps = eps;
    // The callback runs last, so it overrides both the values set above and those from the Edit.
    if (args) args(a);
    return a.invoke();
}

}  // namespace vxg_test
