/*
 * Builds a ggml graph that takes a block of n_rows decoder rows through the layers, writes their
 * keys and values into caches, and ends in logits or a copy of the hidden state. build_tqs_graph
 * creates the tensors, chains the layers by handing x from one to the next, and records in
 * TqsGraph what later steps need. bind_tqs_graph then ties weights and caches to host memory, and
 * set_tqs_row_inputs writes the tokens or hidden rows, positions and write rows. Both work on
 * tensors the build has made, so the build comes first. Masks are filled here only as host
 * vectors.
 */
#include "runners/tarn_sable/tarn_sable_graph.h"

#include <algorithm>
#include <cstdint>

#include "ggml-backend.h"
#include "runners/shared/cached_host_binder.h"
#include "runners/shared/layer_kv_graph.h"
#include "runners/tarn_sable/tarn_sable_masks.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/kv_window.h"

namespace vxg_tarn_sable {

namespace {

// Goes along with each weight bind in bind_tqs_graph; the caches take a separate call without it.
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;

ggml_tensor* vec(ggml_context* ctx, int64_t n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); }

ggml_tensor* matrix(ggml_context* ctx, const vxg::LayerWeight& w) {
    return ggml_new_tensor_2d(ctx, ggml_type(w.type), w.ne0, w.ne1);
}

// ggml_mul repeats w over the higher dimensions, so one head_dim vector serves every head and row.
// A null w gives the plain RMS norm, which the token embeddings use.
ggml_tensor* normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    ggml_tensor* n = ggml_rms_norm(ctx, x, eps);
    return w ? ggml_mul(ctx, n, w) : n;
}

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, type, n);
    ggml_set_input(t);
    return t;
}

// ggml_rope_ext matches pos against dimension 2, so t must still be [head_dim, heads, rows];
// build_layer therefore rotates before it permutes.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos, const TqsForwardArgs& a) {
    return ggml_rope_ext(ctx, t, pos, nullptr, a.head_dim, 0, 0, a.rope_base, a.rope_scale, 0.0f, 1.0f, 0.0f, 0.0f);
}

// Sets types and shapes only; bind_tqs_graph later pairs each tensor with its host pointer, so a
// change here needs the matching byte size there.
void create_layer(ggml_context* ctx, const TqsForwardArgs& a, int l, TqsLayer& t) {
    const int64_t e = a.n_embd;
    t.attn_norm = vec(ctx, e);
    t.wq = matrix(ctx, a.wq.at(l));
    t.wk = matrix(ctx, a.wk.at(l));
    t.wv = matrix(ctx, a.wv.at(l));
    t.attn_gate = matrix(ctx, a.attn_gate.at(l));
    t.q_norm = vec(ctx, a.head_dim);
    t.k_norm = vec(ctx, a.head_dim);
    t.wo = matrix(ctx, a.wo.at(l));
    t.post_attn = vec(ctx, e);
    t.ffn_norm = vec(ctx, e);
    t.gate_up = matrix(ctx, a.ffn_gate_up.at(l));
    t.down = matrix(ctx, a.ffn_down.at(l));
    t.post_ffn = vec(ctx, e);
    const int64_t rows = a.cache_rows(l);
    // Keeping the rows of one head together lets a single list of row indices address the same
    // rows in each head.
    t.k_cache = ggml_new_tensor_3d(ctx, ggml_type(a.kv_type), a.head_dim, rows, a.n_kv_heads);
    t.v_cache = ggml_new_tensor_3d(ctx, ggml_type(a.kv_type), a.head_dim, rows, a.n_kv_heads);
}

ggml_tensor* mask_of_kind(ggml_context* ctx, const TqsForwardArgs& a, const TqsWindows& w, bool ring, TqsGraph& g) {
    // A reference into g: the first layer of a kind creates the tensor and fills the host mask,
    // and later layers of that kind reuse both.
    ggml_tensor*& m = ring ? g.ring_mask : g.global_mask;
    if (m) return m;
    m = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, ring ? w.ring_len : w.global_len, a.n_rows);
    ggml_set_input(m);
    if (ring)
        fill_tqs_call_ring_mask(g.ring_mask_host, a, w);
    else
        fill_tqs_global_mask(g.global_mask_host, a, w);
    return m;
}

ggml_tensor* build_layer(ggml_context* ctx, const TqsForwardArgs& a, const TqsWindows& w, bool plan_mode, int l,
                         ggml_tensor* x, TqsGraph& g) {
    const TqsLayer& t = g.layers[size_t(l)];
    const int64_t hd = a.head_dim, R = a.n_rows;
    const bool ring = a.ring(l);
    ggml_tensor* h = normed(ctx, x, t.attn_norm, a.eps);
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, t.wq, h), hd, a.n_heads, R);
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, t.wk, h), hd, a.n_kv_heads, R);
    ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, t.wv, h), hd, a.n_kv_heads, R);
    ggml_tensor* gate = ggml_mul_mat(ctx, t.attn_gate, h);
    q = normed(ctx, q, t.q_norm, a.eps);
    k = normed(ctx, k, t.k_norm, a.eps);
    // Global layers get no rotation, so for them position matters only through the mask and the
    // cache row.
    if (ring) {
        q = rope(ctx, q, g.positions, a);
        k = rope(ctx, k, g.positions, a);
    }
    // Brings k and v to [head_dim, R, n_kv_heads], the order of the caches. A permute only changes
    // strides, so ggml_cont lays the data out again.
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
    v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
    // Ring layers write at wrapped rows; without a ring capacity that input does not exist and
    // they share the plain rows.
    ggml_tensor* rows = ring && g.ring_write_rows ? g.ring_write_rows : g.write_rows;
    // The attention below views k_cache itself, not the result of this write, so the graph has no
    // edge between them. The list lets build_tqs_graph put the writes first; expanding layer 1's
    // key write pulls in layer 0's attention, but only after both of layer 0's writes are placed.
    g.writes.push_back(ggml_set_rows(ctx, t.k_cache, k, rows));
    g.writes.push_back(ggml_set_rows(ctx, t.v_cache, v, rows));
    ggml_tensor* mask = mask_of_kind(ctx, a, w, ring, g);
    g.layer_masks.push_back(mask);
    const int32_t start = ring ? w.ring_start : 0, len = ring ? w.ring_len : w.global_len;
    // Query heads per key/value head, for example 8 / 2 = 4; the test avoids a division by zero.
    const int32_t group = a.n_kv_heads >= 1 ? a.n_heads / a.n_kv_heads : 0;
    const int32_t cap = a.cache_rows(l);
    ggml_tensor* kv_k = vxg::view_kv_cache_window(ctx, t.k_cache, a.head_dim, cap, a.n_kv_heads, start, len,
                                                  ggml_type(a.kv_type), a.n_rows, group);
    ggml_tensor* kv_v = vxg::view_kv_cache_window(ctx, t.v_cache, a.head_dim, cap, a.n_kv_heads, start, len,
                                                  ggml_type(a.kv_type), a.n_rows, group);
    // The null return makes build_tqs_graph stop with 0, leaving g partly filled.
    if (!kv_k || !kv_v) {
        vxg::fail("Tarn-Sable forward: failed to create KV cache views.");
        return nullptr;
    }
    ggml_tensor* att = vxg_flash_attn_ext_guarded(ctx, vxg::active_backend(), "Tarn-Sable model",
                                                  ggml_permute(ctx, q, 0, 2, 1, 3), kv_k, kv_v, mask, a.attn_scale,
                                                  0.0f, 0.0f, nullptr, GGML_PREC_F32);
    // ggml_reshape_2d accepts only contiguous data.
    if (!ggml_is_contiguous(att)) att = ggml_cont(ctx, att);
    att = ggml_reshape_2d(ctx, att, int64_t(a.n_heads) * hd, R);
    // The gate comes from the layer's normed input, not from the attention result. Its sigmoid
    // keeps each factor between 0 and 1, and it acts before wo mixes the heads.
    att = ggml_mul(ctx, att, ggml_sigmoid(ctx, gate));
    ggml_tensor* o = ggml_mul_mat(ctx, t.wo, att);
    // Plan mode collects two tensors per layer, this one and the feed-forward result, both taken
    // before their post norm.
    if (plan_mode) g.boundary.push_back(o);
    // The post norm covers the branch alone; x is added back unnormed.
    ggml_tensor* x1 = ggml_add(ctx, normed(ctx, o, t.post_attn, a.post_eps), x);
    ggml_tensor* f = ggml_mul_mat(ctx, t.gate_up, normed(ctx, x1, t.ffn_norm, a.eps));
    // SwiGLU splits the first dimension in two and multiplies SiLU of the first half by the
    // second, so down takes half the width gate_up produces.
    f = ggml_glu(ctx, f, GGML_GLU_OP_SWIGLU, false);
    ggml_tensor* d = ggml_mul_mat(ctx, t.down, f);
    if (plan_mode) g.boundary.push_back(d);
    return ggml_add(ctx, normed(ctx, d, t.post_ffn, a.post_eps), x1);
}

// A copy of x [n_embd, R] marked as output.
ggml_tensor* output_copy(ggml_context* ctx, ggml_tensor* x, const TqsForwardArgs& a) {
    // A separate tensor marked as output keeps its values; the memory of a plain intermediate may
    // be reused during the run.
    ggml_tensor* c = ggml_cpy(ctx, x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, a.n_rows));
    ggml_set_output(c);
    return c;
}

ggml_tensor* head(ggml_context* ctx, const TqsForwardArgs& a, ggml_tensor* x, TqsGraph& g) {
    g.head = matrix(ctx, a.output.weight());
    g.out_norm = vec(ctx, a.n_embd);
    // Without logits_all only the last row is kept, before the costly head product. With 5 rows
    // the view starts at 4 * nb[1].
    if (a.n_rows > 1 && !a.logits_all)
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, a.n_embd, 1, x->nb[1], size_t(a.n_rows - 1) * x->nb[1]));
    ggml_tensor* y = ggml_mul_mat(ctx, g.head, normed(ctx, x, g.out_norm, a.eps));
    // A scale of zero or less counts as unset, and 1 would change nothing, so neither adds a node.
    if (a.logit_scale > 0.0f && a.logit_scale != 1.0f) y = ggml_scale(ctx, y, a.logit_scale);
    // Bounds logits smoothly to plus or minus the cap: with a cap of 30, a logit of 60 becomes 30
    // * tanh(2), about 28.9.
    if (a.final_softcap > 0.0f)
        y = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, y, 1.0f / a.final_softcap)), a.final_softcap);
    // ggml_cpy needs equal element counts, so out_rows() must agree with the rows kept above.
    ggml_tensor* out = ggml_cpy(ctx, y, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t(a.out_rows()) * a.n_vocab));
    ggml_set_output(out);
    return out;
}

}  // namespace

void fill_tqs_global_mask(std::vector<uint16_t>& mask, const TqsForwardArgs& a, const TqsWindows& w) {
    // Window 0 and base 0 mean no lower limit and no shift, which leaves a plain causal mask.
    fill_tqs_mask(mask, w.global_len, a.n_rows, a.n_past, a.n_past + a.n_rows, 0, 0);
}

// Ring mode lays rows out ring_capacity wide while mask_of_kind shapes the tensor by ring_len, so
// the two must be equal in that mode.
void fill_tqs_call_ring_mask(std::vector<uint16_t>& mask, const TqsForwardArgs& a, const TqsWindows& w) {
    if (w.ring_mode)
        fill_tqs_ring_mask(mask, a.ring_capacity, a.n_rows, a.n_past, a.sliding_window);
    else
        fill_tqs_mask(mask, w.ring_len, a.n_rows, a.n_past, a.n_past + a.n_rows, a.sliding_window, w.ring_start);
}

size_t tqs_graph_nodes(const TqsForwardArgs& a, bool traced) {
    // A trace copies the state before every layer and after the last; every capture is a copy.
    const size_t layers = size_t(std::max(a.n_layers, 0)), trace = traced ? layers + 1 : 0;
    // Each copy counts twice, for its target and the copy itself. Two traced layers with one
    // capture give 256 + 6 + 2 + 512 = 776. Extra operations in build_layer must stay within the
    // 128 per layer.
    return layers * 128 + 2 * trace + 2 * size_t(a.capture_count()) + 512;
}

int build_tqs_graph(ggml_context* ctx, const TqsForwardArgs& a, const TqsWindows& w, bool plan_mode, bool traced,
                    TqsGraph& g) {
    const int64_t R = a.n_rows;
    ggml_tensor* x;
    if (a.embed_in_graph()) {
        g.table = matrix(ctx, a.tok_embd.weight());
        g.input = input(ctx, GGML_TYPE_I32, R);
        x = normed(ctx, ggml_get_rows(ctx, g.table, g.input), nullptr, a.eps);
    } else {
        g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, R);
        ggml_set_input(g.input);
        x = g.input;
    }
    g.positions = input(ctx, GGML_TYPE_I32, R);
    g.write_rows = input(ctx, GGML_TYPE_I64, R);
    // Stays null without a ring, which build_layer and set_tqs_row_inputs both test.
    if (a.ring_capacity >= 1) g.ring_write_rows = input(ctx, GGML_TYPE_I64, R);
    g.layers.assign(size_t(a.n_layers), TqsLayer{});
    for (int l = 0; l < a.n_layers; ++l) create_layer(ctx, a, l, g.layers[size_t(l)]);
    const int n_capture = a.capture_count();
    g.captures.assign(size_t(n_capture), nullptr);
    for (int l = 0; l < a.n_layers; ++l) {
        // A capture holds the state entering layer l, not leaving it. A layer listed twice gets
        // two copies, and an index outside the layers leaves its slot null, which the expansion
        // below skips.
        for (int i = 0; i < n_capture; ++i)
            if (a.capture_layers[i] == l) g.captures[size_t(i)] = output_copy(ctx, x, a);
        if (traced) g.trace.push_back(output_copy(ctx, x, a));
        x = build_layer(ctx, a, w, plan_mode, l, x, g);
        if (!x) return 0;
    }
    if (traced) g.trace.push_back(output_copy(ctx, x, a));
    g.output = a.head_in_graph() ? head(ctx, a, x, g) : output_copy(ctx, x, a);
    g.graph = ggml_new_graph_custom(ctx, tqs_graph_nodes(a, traced), false);
    // Every cache write runs before the attention that reads its cache through a view.
    for (ggml_tensor* wr : g.writes) ggml_build_forward_expand(g.graph, wr);
    for (ggml_tensor* c : g.captures)
        if (c) ggml_build_forward_expand(g.graph, c);
    for (ggml_tensor* t : g.trace) ggml_build_forward_expand(g.graph, t);
    ggml_build_forward_expand(g.graph, g.output);
    return 1;
}

void bind_tqs_graph(vxg::HostBindContext& bc, const TqsForwardArgs& a, const TqsGraph& g) {
    auto bind = [&](ggml_tensor* t, const void* host, size_t bytes) {
        vxg::bind_host_tensor_try_cached(bc, vxg::kCachedBindThreshold, t, host, bytes, kWeights);
    };
    auto weight = [&](ggml_tensor* t, const TqsMatrix& m, int l) { bind(t, m.ptr[l], size_t(m.bytes[l])); };
    const size_t embd = size_t(a.n_embd) * sizeof(float), hd = size_t(a.head_dim) * sizeof(float);
    for (int l = 0; l < a.n_layers; ++l) {
        const TqsLayer& t = g.layers[size_t(l)];
        weight(t.wq, a.wq, l);
        weight(t.wk, a.wk, l);
        weight(t.wv, a.wv, l);
        weight(t.attn_gate, a.attn_gate, l);
        weight(t.wo, a.wo, l);
        weight(t.gate_up, a.ffn_gate_up, l);
        weight(t.down, a.ffn_down, l);
        bind(t.attn_norm, a.attn_norm[l], embd);
        bind(t.post_attn, a.attn_post_norm[l], embd);
        bind(t.ffn_norm, a.ffn_norm[l], embd);
        bind(t.post_ffn, a.ffn_post_norm[l], embd);
        bind(t.q_norm, a.attn_q_norm[l], hd);
        bind(t.k_norm, a.attn_k_norm[l], hd);
        // Must describe the same type and shape as the cache tensors made in create_layer.
        const size_t cache = size_t(vxg::layer_kv_bytes(a.kv_type, a.head_dim, a.cache_rows(l), a.n_kv_heads));
        // A cache only uploaded would lose the rows this graph writes into it.
        vxg::bind_written_cache(bc, t.k_cache, a.k_caches[l], cache);
        vxg::bind_written_cache(bc, t.v_cache, a.v_caches[l], cache);
    }
    // The head and table exist only if the build put them in the graph, so null means there is
    // nothing to bind.
    if (g.head) {
        bind(g.head, a.output.ptr, size_t(a.output.bytes));
        bind(g.out_norm, a.output_norm, embd);
    }
    if (g.table) bind(g.table, a.tok_embd.ptr, size_t(a.tok_embd.bytes));
}

void set_tqs_row_inputs(const TqsForwardArgs& a, ggml_tensor* input, ggml_tensor* positions,
                        ggml_tensor* write_rows, ggml_tensor* ring_write_rows, bool set_async) {
    auto set = [&](ggml_tensor* t, const void* data, size_t bytes) {
        if (!t) return;
        if (set_async)
            vxg::decode_input_set_async(t, data, bytes);
        else
            ggml_backend_tensor_set(t, data, 0, bytes);
    };
    const size_t R = size_t(a.n_rows);
    if (a.embed_in_graph())
        set(input, a.token_ids, R * sizeof(int32_t));
    else
        set(input, a.hidden, R * size_t(a.n_embd) * sizeof(float));
    std::vector<int32_t> pos(R);
    std::vector<int64_t> rows(R), ring(R);
    // Positions keep counting while ring rows wrap: with n_past 6, capacity 8 and 4 rows,
    // positions are 6, 7, 8, 9 and ring rows 6, 7, 0, 1.
    for (size_t j = 0; j < R; ++j) {
        pos[j] = a.n_past + int32_t(j);
        rows[j] = int64_t(a.n_past) + int64_t(j);
        ring[j] = a.ring_capacity >= 1 ? rows[j] % a.ring_capacity : rows[j];
    }
    set(positions, pos.data(), R * sizeof(int32_t));
    set(write_rows, rows.data(), R * sizeof(int64_t));
    set(ring_write_rows, ring.data(), R * sizeof(int64_t));
}

}  // namespace vxg_tarn_sable
