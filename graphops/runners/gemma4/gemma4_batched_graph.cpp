/*
 * Builds a ggml graph that advances S sequences by one row each, places its weights and caches on
 * host memory, and uploads its inputs. Projections, norms and rotations run on all S rows as one
 * matrix; attention then splits by sequence, since each has its own cache and window, and the
 * results are joined again before the output projection. Layers that share own no cache and read
 * the windows and masks of an earlier layer. Building and feeding must use the same plan, because
 * its window sizes fix the mask shapes.
 */
#include "runners/gemma4/gemma4_batched_graph.h"

#include <cmath>

#include "runners/gemma4/gemma4_graph_parts.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/kv_window.h"

namespace vxg_gemma4 {

namespace {

constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

// Sequence s of t [hd, heads, S] as [hd, 1, heads].
ggml_tensor* seq_by_head(ggml_context* ctx, ggml_tensor* t, int s) {
    // Both steps only change the view, no data moves. With t [64, 8, 3] and s = 2 the view starts
    // at 2 * nb[2] with shape [64, 8, 1], and the permute gives [64, 1, 8]: one row per head, the
    // layout of the caches.
    ggml_tensor* v = ggml_view_3d(ctx, t, t->ne[0], t->ne[1], 1, t->nb[1], t->nb[2], size_t(s) * t->nb[2]);
    return ggml_permute(ctx, v, 0, 2, 1, 3);
}

// Per-head norm and NeoX rotation of [width, S] as [hd, heads, S].
ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* v, int64_t hd, int64_t heads, ggml_tensor* w,
                       ggml_tensor* pos, ggml_tensor* freqs, const Gemma4DecodeArgs& m, int l) {
    // The reshape puts the sequences in the third dimension, where ggml's rope expects one
    // position per entry, so each sequence is rotated by its own position. A null freqs leaves the
    // rotation to the base alone.
    ggml_tensor* n = g4_normed(ctx, ggml_reshape_3d(ctx, v, hd, heads, v->ne[1]), w, m.eps);
    return ggml_rope_ext(ctx, n, pos, freqs, m.n_rots[l], GGML_ROPE_TYPE_NEOX, 0, m.rope_bases[l], 1.0f, 0.0f, 1.0f,
                         0.0f, 0.0f);
}

// Makes a layer's leaf tensors without data; bind_g4_batched_graph and feed_g4_batched_inputs fill
// them later. Optional tensors stay null, and those null pointers are what the later steps test to
// tell the layer kinds apart.
void create_layer(ggml_context* ctx, const G4BatchedArgs& a, const G4BatchedLayerPlan& p, int l, G4BatchedLayer& t) {
    const Gemma4DecodeArgs& m = a.m;
    const size_t S = size_t(a.n_seqs);
    t.attn_norm = g4_vec(ctx, m.n_embd);
    t.post_attn = g4_vec(ctx, m.n_embd);
    t.q_norm = g4_vec(ctx, p.head_dim);
    t.wq = g4_matrix(ctx, m.wq, l);
    t.wo = g4_matrix(ctx, m.wo, l);
    int n_freqs = 0;
    if (a.freqs(l, p.ring, n_freqs)) t.freqs = g4_vec(ctx, n_freqs);
    // Every list gets S entries even in a sharing layer, so that g4_batched_per_seq can flatten
    // the layers and index them as l * S + s.
    for (std::vector<ggml_tensor*>* v :
         {&t.k_cache, &t.v_cache, &t.k_write, &t.v_write, &t.row, &t.mask, &t.k_win, &t.v_win, &t.out})
        v->assign(S, nullptr);
    // A sharing layer stops here: its null caches make binding skip it, and its null masks make
    // feeding skip it.
    if (p.sharing) return;
    if (m.separate_kv(l)) {
        t.wk = g4_matrix(ctx, m.wk, l);
        t.wv = g4_matrix(ctx, m.wv, l);
    }
    t.k_norm = g4_vec(ctx, p.head_dim);
    const ggml_type kt = ggml_type(m.kv_type);
    // Capacity and window may differ between sequences, so each has its own cache pair. The mask
    // has a single row, because each sequence asks with one query.
    for (size_t s = 0; s < S; ++s) {
        const int cap = p.seq[s].capacity;
        t.k_cache[s] = ggml_new_tensor_3d(ctx, kt, p.head_dim, cap, p.kv_heads);
        t.v_cache[s] = ggml_new_tensor_3d(ctx, kt, p.head_dim, cap, p.kv_heads);
        t.mask[s] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, p.seq[s].window, 1, 1, 1);
        ggml_set_input(t.mask[s]);
    }
}

// The per-layer inputs [L x ple_dim, S] of the call's mode; null without them.
ggml_tensor* per_layer_inputs(ggml_context* ctx, const G4BatchedArgs& a, G4BatchedGraph& g) {
    const Gemma4DecodeArgs& m = a.m;
    const int64_t width = int64_t(m.n_layers) * m.ple_dim, S = a.n_seqs;
    // The leaf tensors are kept in g so that they can be bound and fed. At most one of g.tok and
    // g.ple_in is set, and feed_g4_batched_inputs picks its upload by that.
    if (m.token_path()) {
        G4PleTokenTensors t;
        ggml_tensor* ple = g4_token_ple(ctx, m, g.inp, S, t);
        g.ple_table = t.table;
        g.tok = t.tok;
        g.ple_model_proj = t.model_proj;
        g.ple_proj_norm = t.proj_norm;
        return ple;
    }
    if (!m.ple_given()) return nullptr;
    g.ple_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, S);
    ggml_set_input(g.ple_in);
    return g.ple_in;
}

// Sequence s's key and value rows into an owning layer's caches, and its window.
int write_and_view(ggml_context* ctx, const G4BatchedArgs& a, const G4BatchedLayerPlan& p, bool kept, size_t s,
                   ggml_tensor* k, ggml_tensor* v, G4BatchedLayer& t, const G4BatchedMessages& msg) {
    const G4SeqWindow& w = p.seq[s];
    ggml_tensor* ks = ggml_cont(ctx, seq_by_head(ctx, k, int(s)));
    ggml_tensor* vs = ggml_cont(ctx, seq_by_head(ctx, v, int(s)));
    // In the kept variant the row index is an input, so the same graph can write to another row on
    // the next call. In the rebuilt variant w.row is fixed in the graph, which then fits this call
    // only.
    if (kept) {
        t.row[s] = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
        ggml_set_input(t.row[s]);
        t.k_write[s] = ggml_set_rows(ctx, t.k_cache[s], ks, t.row[s]);
        t.v_write[s] = ggml_set_rows(ctx, t.v_cache[s], vs, t.row[s]);
    } else {
        t.k_write[s] = vxg::write_cache_rows(ctx, t.k_cache[s], ks, w.row);
        t.v_write[s] = vxg::write_cache_rows(ctx, t.v_cache[s], vs, w.row);
    }
    const ggml_type kt = ggml_type(a.m.kv_type);
    // The windows are views of the cache tensor, not of the write's result, so the graph has no
    // edge from the write to the read. The order in which build_g4_batched_graph expands the nodes
    // has to supply it.
    t.k_win[s] = vxg::view_kv_cache_window(ctx, t.k_cache[s], p.head_dim, w.capacity, p.kv_heads, 0, w.window, kt, 1, 0);
    t.v_win[s] = vxg::view_kv_cache_window(ctx, t.v_cache[s], p.head_dim, w.capacity, p.kv_heads, 0, w.window, kt, 1, 0);
    if (!t.k_win[s] || !t.v_win[s]) return vxg::fail(msg.view_failure);
    return 1;
}

// Layer l's attention on x [n_embd, S]: the state with the post-attention residual
// added, null (last error set) on failure.
ggml_tensor* attention(ggml_context* ctx, const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan,
                       bool kept, int l, ggml_tensor* x, G4BatchedGraph& g, const G4BatchedMessages& msg) {
    const Gemma4DecodeArgs& m = a.m;
    const G4BatchedLayerPlan& p = plan[size_t(l)];
    G4BatchedLayer& t = g.layers[size_t(l)];
    const int64_t hd = p.head_dim, qw = p.q_width, kvw = p.kv_width;
    ggml_tensor* h = g4_normed(ctx, x, t.attn_norm, m.eps);
    ggml_tensor *q, *k = nullptr, *v = nullptr;
    // Three layouts of wq: a sharing layer uses only the first qw rows of its product, a layer
    // with wk has separate matrices, and otherwise one product holds q, k and v stacked. With qw =
    // 2048 and kvw = 512, q is rows 0 to 2047, k 2048 to 2559 and v 2560 to 3071.
    if (p.sharing) {
        q = g4_rows(ctx, ggml_mul_mat(ctx, t.wq, h), 0, qw);
    } else if (t.wk) {
        q = ggml_mul_mat(ctx, t.wq, h);
        k = ggml_mul_mat(ctx, t.wk, h);
        v = ggml_mul_mat(ctx, t.wv, h);
    } else {
        ggml_tensor* qkv = ggml_mul_mat(ctx, t.wq, h);
        q = g4_rows(ctx, qkv, 0, qw);
        k = g4_rows(ctx, qkv, qw, kvw);
        v = g4_rows(ctx, qkv, qw + kvw, kvw);
    }
    q = norm_rope(ctx, q, hd, m.n_heads, t.q_norm, g.pos, t.freqs, m, l);
    // Values are normed without a weight tensor and are not rotated; position enters through q and
    // k only.
    if (k) {
        k = norm_rope(ctx, k, hd, p.kv_heads, t.k_norm, g.pos, t.freqs, m, l);
        v = g4_normed(ctx, ggml_reshape_3d(ctx, v, hd, p.kv_heads, a.n_seqs), nullptr, m.eps);
    }
    ggml_tensor* o = nullptr;
    for (size_t s = 0; s < size_t(a.n_seqs); ++s) {
        ggml_tensor *kw, *vw, *mask;
        if (p.sharing) {
            const G4BatchedLayer& src = g.layers[size_t(p.source)];
            // The windows are set while the source layer's attention is built, so the source must
            // be an owning layer with a lower index. A later layer, or one that shares itself,
            // still has null entries here and ends the build.
            if (!src.k_win[s] || !src.v_win[s]) {
                vxg::fail(msg.no_donor);
                return nullptr;
            }
            kw = src.k_win[s];
            vw = src.v_win[s];
            mask = src.mask[s];
        } else {
            if (!write_and_view(ctx, a, p, kept, s, k, v, t, msg)) return nullptr;
            kw = t.k_win[s];
            vw = t.v_win[s];
            mask = t.mask[s];
        }
        ggml_tensor* r = vxg_flash_attn_ext_guarded(ctx, vxg::active_backend(), msg.tag, seq_by_head(ctx, q, int(s)),
                                                    kw, vw, mask, 1.0f, 0.0f, 0.0f, nullptr, GGML_PREC_F32);
        // ggml_reshape_2d needs contiguous data, hence the copy when the attention result is not.
        if (!ggml_is_contiguous(r)) r = ggml_cont(ctx, r);
        t.out[s] = ggml_reshape_2d(ctx, r, qw, 1);
        // Joins along the second dimension in sequence order, so column s again belongs to
        // sequence s: three [qw, 1] results become [qw, 3].
        o = o ? ggml_concat(ctx, o, t.out[s], 1) : t.out[s];
    }
    // The post-attention norm applies to the projected output before x is added, so the residual
    // itself stays unnormed.
    return ggml_add(ctx, g4_normed(ctx, ggml_mul_mat(ctx, t.wo, o), t.post_attn, m.eps), x);
}

}  // namespace

int build_g4_batched_graph(ggml_context* ctx, const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan,
                           bool kept, const G4BatchedMessages& msg, const G4BatchedFamily& family, G4BatchedGraph& g) {
    const Gemma4DecodeArgs& m = a.m;
    const int64_t S = a.n_seqs;
    g.inp = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.n_embd, S);
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S);
    ggml_set_input(g.inp);
    ggml_set_input(g.pos);
    ggml_tensor* ple = per_layer_inputs(ctx, a, g);
    g.layers.assign(size_t(m.n_layers), G4BatchedLayer{});
    for (int l = 0; l < m.n_layers; ++l) create_layer(ctx, a, plan[size_t(l)], l, g.layers[size_t(l)]);
    // Must come before the layer loop, which calls family.ffn.
    family.create(ctx);

    ggml_tensor* x = g.inp;
    for (int l = 0; l < m.n_layers; ++l) {
        ggml_tensor* h = attention(ctx, a, plan, kept, l, x, g, msg);
        if (!h) return 0;
        x = family.ffn(ctx, l, h, ple);
    }

    g.head = g4_matrix(ctx, m.output);
    g.out_norm = g4_vec(ctx, m.n_embd);
    ggml_tensor* y = ggml_mul_mat(ctx, g.head, g4_normed(ctx, x, g.out_norm, m.eps));
    // Limits the logits smoothly to (-cap, cap) and keeps their order: with a cap of 30, a logit
    // of 60 becomes 30 * tanh(2), about 28.9. A cap of zero or less turns this off and so also
    // avoids the division by zero.
    if (m.final_softcap > 0.0f)
        y = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, y, 1.0f / m.final_softcap)), m.final_softcap);
    g.logits = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.n_vocab, S);
    // g.logits is a leaf that the copy writes into, so the graph must be expanded from copy;
    // expanding g.logits would pull in no computation.
    ggml_tensor* copy = ggml_cpy(ctx, y, g.logits);
    ggml_set_output(g.logits);

    // Every cache write precedes the attention that reads its window.
    g.graph = ggml_new_graph_custom(ctx, family.nodes, false);
    // No later node takes k_write or v_write as input, so without these calls the writes would be
    // missing from the graph. The order per layer is key write, value write, attention for
    // sequence 0, then for sequence 1, and so on; sharing layers come after their source and see
    // its new rows. family.nodes must have room for all nodes, as the graph does not grow.
    for (const G4BatchedLayer& t : g.layers)
        for (size_t s = 0; s < size_t(S); ++s) {
            if (t.k_write[s]) ggml_build_forward_expand(g.graph, t.k_write[s]);
            if (t.v_write[s]) ggml_build_forward_expand(g.graph, t.v_write[s]);
            ggml_build_forward_expand(g.graph, t.out[s]);
        }
    ggml_build_forward_expand(g.graph, copy);
    return 1;
}

void bind_g4_batched_graph(vxg::HostBindContext& bc, const G4BatchedArgs& a, G4BatchedGraph& g) {
    const Gemma4DecodeArgs& m = a.m;
    auto bind = [&](ggml_tensor* t, const void* host, size_t bytes) {
        vxg::bind_host_tensor(bc, t, host, bytes, true, kWeights);
    };
    // The null test covers layers without separate wk and wv; the one in norm covers the missing
    // k_norm of sharing layers.
    auto weight = [&](ggml_tensor* t, const LayerMatrix& w, int l) {
        if (t) bind(t, w.ptr[l], size_t(w.bytes[l]));
    };
    auto norm = [&](ggml_tensor* t, const float* host) {
        if (t) bind(t, host, ggml_nbytes(t));
    };
    for (int l = 0; l < m.n_layers; ++l) {
        G4BatchedLayer& t = g.layers[size_t(l)];
        weight(t.wq, m.wq, l);
        weight(t.wk, m.wk, l);
        weight(t.wv, m.wv, l);
        weight(t.wo, m.wo, l);
        norm(t.attn_norm, m.attn_norm[l]);
        norm(t.post_attn, m.attn_post_norm[l]);
        norm(t.q_norm, m.attn_q_norm[l]);
        norm(t.k_norm, m.attn_k_norm[l]);
        int n_freqs = 0;
        if (t.freqs) norm(t.freqs, a.freqs(l, false, n_freqs));
        for (int s = 0; s < a.n_seqs; ++s) {
            // Null in sharing layers, so only the owning layer binds a cache. Key and value caches
            // have the same type and shape, which is why one byte count serves both.
            if (!t.k_cache[size_t(s)]) continue;
            // Written caches stay with their host pointer (or come back to it after the compute).
            const size_t bytes = ggml_nbytes(t.k_cache[size_t(s)]);
            vxg::bind_written_cache(bc, t.k_cache[size_t(s)], a.k_caches[a.at(l, s)], bytes);
            vxg::bind_written_cache(bc, t.v_cache[size_t(s)], a.v_caches[a.at(l, s)], bytes);
        }
    }
    bind(g.head, m.output.ptr, size_t(m.output.bytes));
    norm(g.out_norm, m.output_norm);
    if (g.ple_table) bind(g.ple_table, m.ple_tok_embd.ptr, size_t(m.ple_tok_embd.bytes));
    if (g.ple_model_proj) bind(g.ple_model_proj, m.ple_model_proj.ptr, size_t(m.ple_model_proj.bytes));
    norm(g.ple_proj_norm, m.ple_proj_norm);
}

void feed_g4_batched_inputs(const G4BatchedArgs& a, const std::vector<G4BatchedLayerPlan>& plan,
                            const G4BatchedInputs& in, G4BatchedValues& values) {
    const Gemma4DecodeArgs& m = a.m;
    const size_t S = size_t(a.n_seqs);
    // Positions, tokens, rows and masks are staged in values because the uploads are asynchronous:
    // values must stay alive and unchanged until they are done. The hidden rows and per-layer
    // inputs are sent straight from the caller's memory, which must last as long.
    values.positions.assign(a.positions, a.positions + S);
    vxg::decode_input_set_async(in.inp, a.hidden, S * size_t(m.n_embd) * sizeof(float));
    vxg::decode_input_set_async(in.pos, values.positions.data(), S * sizeof(int32_t));
    if (in.tok) {
        values.tokens.assign(a.tokens, a.tokens + S);
        vxg::decode_input_set_async(in.tok, values.tokens.data(), S * sizeof(int32_t));
    } else if (in.ple_in) {
        vxg::decode_input_set_async(in.ple_in, a.ple_inputs,
                                    S * size_t(m.n_layers) * size_t(m.ple_dim) * sizeof(float));
    }
    const size_t n = plan.size() * S;
    // Sized once before the loop, because the uploads take addresses of its elements and a later
    // reallocation would invalidate them.
    values.rows.assign(n, 0);
    values.masks.resize(n);
    for (size_t l = 0; l < plan.size(); ++l)
        for (size_t s = 0; s < S; ++s) {
            // Layer-major, as g4_batched_per_seq lays it out: with S = 4, layer 2 and sequence 1
            // give 9.
            const size_t i = l * S + s;
            ggml_tensor* mask = (*in.masks)[i];
            if (!mask) continue;
            const G4SeqWindow& w = plan[l].seq[s];
            if (in.rows && (*in.rows)[i]) {
                values.rows[i] = w.row;
                vxg::decode_input_set_async((*in.rows)[i], &values.rows[i], sizeof(int64_t));
            }
            vxg::fill_flash_attn_mask(values.masks[i], w.window, w.valid);
            vxg::decode_input_set_async(mask, values.masks[i].data(), values.masks[i].size() * sizeof(uint16_t));
        }
}

// The member pointer selects which list to collect. Null entries are kept, since dropping them
// would shift the index of every later layer.
std::vector<ggml_tensor*> g4_batched_per_seq(const G4BatchedGraph& g, std::vector<ggml_tensor*> G4BatchedLayer::*field) {
    std::vector<ggml_tensor*> out;
    for (const G4BatchedLayer& t : g.layers) out.insert(out.end(), (t.*field).begin(), (t.*field).end());
    return out;
}

}  // namespace vxg_gemma4
