/*
 * Builds, binds and feeds the ggml graph that runs one token through a Gemma 4 model. The build
 * makes the token inputs and each layer's tensors, then chains the layers on one hidden state that
 * starts at x and ends in g.out. G4DecodeGraph is the shared record: a tensor left null there
 * tells both the build and the binding that this model lacks that part. A layer that shares caches
 * takes its window from its source's entry, so the source has to be built first. A rebuilt graph
 * fits one position, while a kept one gets row and mask anew from the feed step.
 */
#include "runners/gemma4/gemma4_decode_graph.h"

#include <algorithm>
#include <cmath>

#include "runners/gemma4/gemma4_graph_parts.h"
#include "runners/gemma4/gemma4_resident_binder.h"
#include "runners/shared/layer_kv_graph.h"
#include "runtime/attention/attention_alloc.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/attention/flash_attn_mask.h"
#include "runtime/core/backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/decode_input.h"
#include "runtime/graph/kv_window.h"

namespace vxg_gemma4 {

namespace {

constexpr const char* kTag = "Gemma4 model decode";
// Passed with the resident binds below, the host-built masks included; the written caches go
// through their own call without it.
constexpr int kWeights = GGML_BACKEND_BUFFER_USAGE_WEIGHTS;


// Elements [first, first + n) of a contiguous product as a 1-D tensor.
ggml_tensor* part(ggml_context* ctx, ggml_tensor* p, int64_t first, int64_t n) {
    // The offset counts elements, so p has to be contiguous and of an unquantized type, as matrix
    // products are. The view shares p's memory and copies nothing.
    return ggml_view_1d(ctx, p, n, size_t(first) * ggml_element_size(p));
}

// Per-head norm and NeoX rotation of heads x head_dim values.
ggml_tensor* norm_rope(ggml_context* ctx, ggml_tensor* v, int64_t hd, int64_t heads, ggml_tensor* w,
                       ggml_tensor* pos, ggml_tensor* freqs, const Gemma4DecodeArgs& a, int l) {
    // One column per head, so that w with its head_dim entries applies to each head alone and not
    // across heads.
    ggml_tensor* n = g4_normed(ctx, ggml_reshape_2d(ctx, v, hd, heads), w, a.eps);
    // Rope wants one position per entry of the third dimension, hence the trailing 1 to match the
    // single value in pos. With freqs null the angles come from the layer's base alone.
    return ggml_rope_ext(ctx, ggml_reshape_3d(ctx, n, hd, heads, 1), pos, freqs, a.n_rots[l], GGML_ROPE_TYPE_NEOX, 0,
                         a.rope_bases[l], 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

// [hd, heads, 1] as the cache's [hd, 1, heads] rows.
ggml_tensor* as_row(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); }

}  // namespace

// Creates shapes only, no data. Which members stay null steers the later steps: wk selects
// separate projections, gate or gate_up the feed-forward form, k_cache marks an owner, and
// ple_gate switches on the per-layer input block.
void create_g4_layer(ggml_context* ctx, const Gemma4DecodeArgs& a, const LayerGeometry& g, int l, G4LayerTensors& t) {
    t.attn_norm = g4_vec(ctx, a.n_embd);
    t.post_attn = g4_vec(ctx, a.n_embd);
    t.ffn_norm = g4_vec(ctx, a.n_embd);
    t.post_ffn = g4_vec(ctx, a.n_embd);
    t.q_norm = g4_vec(ctx, g.head_dim);
    t.wq = g4_matrix(ctx, a.wq, l);
    // Without separate matrices wq is the fused one, whose product holds query, key and value one
    // after the other.
    if (a.separate_kv(l)) {
        t.wk = g4_matrix(ctx, a.wk, l);
        t.wv = g4_matrix(ctx, a.wv, l);
    }
    t.wo = g4_matrix(ctx, a.wo, l);
    if (a.separate_gate(l)) {
        t.gate = g4_matrix(ctx, a.ffn_gate, l);
        t.up = g4_matrix(ctx, a.ffn_up, l);
    } else {
        t.gate_up = g4_matrix(ctx, a.ffn_gate_up, l);
    }
    t.down = g4_matrix(ctx, a.ffn_down, l);
    // A sharing layer computes no keys or values, so it needs neither a key norm nor caches.
    // Values are normed without a weight, which is why only the key has one here.
    if (!g.sharing) {
        t.k_norm = g4_vec(ctx, g.head_dim);
        const ggml_type kt = ggml_type(a.kv_type);
        // One position is one row along the second dimension, repeated per key/value head. This
        // must match the caller's memory, since binding places the tensor directly on it.
        t.k_cache = ggml_new_tensor_3d(ctx, kt, g.head_dim, g.capacity, g.kv_heads);
        t.v_cache = ggml_new_tensor_3d(ctx, kt, g.head_dim, g.capacity, g.kv_heads);
        t.cache_bytes = vxg::layer_kv_bytes(a.kv_type, g.head_dim, g.capacity, g.kv_heads);
    }
    if (a.ple_block(l) && a.n_layers > 0) {
        t.ple_gate = g4_matrix(ctx, a.ple_gate, l);
        t.ple_proj = g4_matrix(ctx, a.ple_proj, l);
        t.ple_post = g4_vec(ctx, a.n_embd);
    }
}

namespace {

// The per-layer inputs of every layer, layer-major; null without them.
ggml_tensor* per_layer_inputs(ggml_context* ctx, const Gemma4DecodeArgs& a, G4DecodeGraph& g) {
    if (a.n_layers < 1) return nullptr;
    // Layer l's slice starts at l * ple_dim: with 30 layers of 256 values the width is 7680 and
    // layer 3 reads elements 768 to 1023.
    const int64_t width = int64_t(a.n_layers) * a.ple_dim;
    if (a.token_path()) {
        g.ple_table = g4_matrix(ctx, a.ple_tok_embd);
        g.tok = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_set_input(g.tok);
        ggml_tensor* rows = ggml_get_rows(ctx, g.ple_table, g.tok);
        // The lookup yields floats even from a quantized table. The factor is the square root of
        // the per-layer width, so 256 gives 16. The reshape requires a table row to hold exactly
        // width values.
        rows = ggml_reshape_1d(ctx, ggml_scale(ctx, rows, std::sqrt(float(a.ple_dim))), width);
        // The projected part is optional and needs both its matrix and its norm; with either
        // missing, the table rows alone are the per-layer inputs.
        if (!a.ple_model_proj.ptr || !a.ple_proj_norm) return rows;
        g.ple_model_proj = g4_matrix(ctx, a.ple_model_proj);
        g.ple_proj_norm = g4_vec(ctx, a.ple_dim);
        // Projects the token's input state x, not the running state, so the result is computed
        // once and serves all layers.
        ggml_tensor* p = ggml_mul_mat(ctx, g.ple_model_proj, g4_column(ctx, g.x));
        p = ggml_cont(ctx, ggml_scale(ctx, p, 1.0f / std::sqrt(float(a.n_embd))));
        // A column per layer makes the norm weight of ple_dim entries apply to each layer's slice
        // separately.
        p = g4_normed(ctx, ggml_reshape_2d(ctx, p, a.ple_dim, a.n_layers), g.ple_proj_norm, a.eps);
        // The factor is 1/sqrt(2), applied to the sum of the two parts.
        return ggml_scale(ctx, ggml_add(ctx, ggml_reshape_1d(ctx, p, width), rows), 0.70710677f);
    }
    // A null result makes build_layer skip the per-layer block even where its weight tensors were
    // created.
    if (!a.ple_given()) return nullptr;
    g.ple_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    ggml_set_input(g.ple_in);
    return g.ple_in;
}

// The token's key and value rows into an owning layer's caches, and the window it attends.
int attend_window(ggml_context* ctx, const Gemma4DecodeArgs& a, const LayerGeometry& geo, const WindowPlan& plan,
                  int l, G4BuildMode mode, ggml_tensor* k, ggml_tensor* v, G4LayerTensors& t, const char* view_failure) {
    const ggml_type kt = ggml_type(a.kv_type);
    // In a kept graph start stays 0 and rows is the planned mask length, so the graph's shape does
    // not change from token to token while that length holds.
    int32_t start = 0, rows = plan.len[size_t(l)];
    if (mode.kept) {
        // The row index is data, not part of the graph, so the next token can write elsewhere
        // without a rebuild. This branch uses k and v unconditionally, so a kept graph has to be
        // built with writes on.
        t.widx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
        ggml_set_input(t.widx);
        t.k_write = ggml_set_rows(ctx, t.k_cache, k, t.widx);
        t.v_write = ggml_set_rows(ctx, t.v_cache, v, t.widx);
        t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, rows, 1, 1, 1);
        ggml_set_input(t.mask);
    } else {
        const int64_t row = plan.row[size_t(l)];
        // Null k and v mean the layer only reads its caches; k_write then stays null and the graph
        // assembly passes the layer over.
        if (k) {
            t.k_write = vxg::write_cache_rows(ctx, t.k_cache, k, row);
            t.v_write = vxg::write_cache_rows(ctx, t.v_cache, v, row);
        }
        const TransientWindow w = transient_window(geo, a.position);
        start = w.start;
        rows = w.rows;
        // The bits go into mask_host, which lives in the layer's entry because binding hands out
        // its address; the vector must not change between binding and compute.
        if (w.masked && rows >= 1) {
            t.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, rows, 1, 1, 1);
            vxg::fill_flash_attn_mask(t.mask_host, rows, geo.attn_len);
        }
    }
    // The window views the cache itself, not the write node, so no graph edge makes the write run
    // before the read. That order comes solely from how build_g4_decode_graph expands the nodes.
    t.k_win = vxg::view_kv_cache_window(ctx, t.k_cache, geo.head_dim, geo.capacity, geo.kv_heads, start, rows, kt, 1, 0);
    t.v_win = vxg::view_kv_cache_window(ctx, t.v_cache, geo.head_dim, geo.capacity, geo.kv_heads, start, rows, kt, 1, 0);
    if (!t.k_win || !t.v_win) return vxg::fail(view_failure);
    return 1;
}

}  // namespace

ggml_tensor* build_g4_attention(ggml_context* ctx, const Gemma4DecodeArgs& a, const std::vector<LayerGeometry>& geo,
                                const WindowPlan& plan, G4BuildMode mode, int l, ggml_tensor* h, G4DecodeGraph& g,
                                const G4AttentionLabels& labels) {
    const LayerGeometry& geom = geo[size_t(l)];
    G4LayerTensors& t = g.layers[size_t(l)];
    const int64_t hd = geom.head_dim, qw = geom.q_width, kvw = geom.kv_width;
    // Ring layers rotate with their base alone; the frequency factors are for the global layers.
    ggml_tensor* freqs = geom.ring ? nullptr : g.freqs;
    ggml_tensor* x = g4_column(ctx, g4_normed(ctx, h, t.attn_norm, a.eps));
    ggml_tensor* q;
    if (geom.sharing) {
        // Taking the first qw values works for both weight forms: a separate wq yields exactly qw,
        // a fused one has the query in front and the rest is ignored.
        q = part(ctx, ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.wq, x), t.wq->ne[1]), 0, qw);
        const G4LayerTensors& src = g.layers[size_t(geom.source)];
        // The source's window exists only once its attention has been built, so geom.source has to
        // be an owning layer before l.
        if (!src.k_win || !src.v_win) {
            vxg::set_last_error("Shared layer has no KV data available.");
            return nullptr;
        }
        // The sharer reads the source's window, this token's new row included, and must use the
        // same mask. Its query needs the source's head_dim, or the attention's shapes do not fit.
        t.k_win = src.k_win;
        t.v_win = src.v_win;
        t.mask = src.mask;
    } else if (!mode.writes) {
        // Reads the given caches as they are: only the query is computed.
        q = part(ctx, ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.wq, x), t.wq->ne[1]), 0, qw);
        if (!attend_window(ctx, a, geom, plan, l, mode, nullptr, nullptr, t, labels.view_failure)) return nullptr;
    } else {
        ggml_tensor *k, *v;
        if (t.wk) {
            q = ggml_mul_mat(ctx, t.wq, x);
            k = ggml_mul_mat(ctx, t.wk, x);
            v = ggml_mul_mat(ctx, t.wv, x);
        } else {
            // The fused product is cut by offset. With qw 2048 and kvw 256 it has 2560 values:
            // query 0 to 2047, key 2048 to 2303, value 2304 to 2559. The reshape fails on any
            // other output width.
            ggml_tensor* p = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.wq, x), qw + 2 * kvw);
            q = part(ctx, p, 0, qw);
            k = part(ctx, p, qw, kvw);
            v = part(ctx, p, qw + kvw, kvw);
        }
        // Keys are rotated before they are stored, so cached rows already carry their positions
        // and later tokens use them unchanged.
        k = norm_rope(ctx, k, hd, geom.kv_heads, t.k_norm, g.pos, freqs, a, l);
        // Values get a norm without a learned weight and no rotation; cached rows from elsewhere
        // must follow the same rule.
        v = g4_normed(ctx, ggml_reshape_3d(ctx, v, hd, geom.kv_heads, 1), nullptr, a.eps);
        if (!attend_window(ctx, a, geom, plan, l, mode, as_row(ctx, k), as_row(ctx, v), t, labels.view_failure))
            return nullptr;
    }
    q = norm_rope(ctx, q, hd, a.n_heads, t.q_norm, g.pos, freqs, a, l);
    // The score scale is 1.0 instead of the usual 1/sqrt(head_dim), as query and key have both
    // been normed.
    ggml_tensor* o = vxg_flash_attn_ext_guarded(ctx, vxg::active_backend(), labels.tag,
                                                ggml_permute(ctx, q, 0, 2, 1, 3), t.k_win, t.v_win, t.mask, 1.0f,
                                                0.0f, 0.0f, nullptr, GGML_PREC_DEFAULT);
    // The reshape below rejects a tensor that is not contiguous, and the attention result need not
    // be.
    if (!ggml_is_contiguous(o)) o = ggml_cont(ctx, o);
    ggml_tensor* p = ggml_mul_mat(ctx, t.wo, ggml_reshape_2d(ctx, o, qw, 1));
    ggml_tensor* p1 = ggml_reshape_1d(ctx, p, a.n_embd);
    // Recorded before the post-attention norm: the norm is not linear, so the ranks' partial
    // products have to be summed first.
    if (mode.plan_mode) {
        g.boundary.push_back(p);
        g.cuts.push_back(p1);
    }
    return ggml_add(ctx, g4_normed(ctx, p1, t.post_attn, a.eps), h);
}

namespace {

// One layer on the running hidden state h; null (last error set) on failure.
ggml_tensor* build_layer(ggml_context* ctx, const Gemma4DecodeArgs& a, const std::vector<LayerGeometry>& geo,
                         const WindowPlan& plan, G4BuildMode mode, int l, ggml_tensor* h, ggml_tensor* ple_all,
                         G4DecodeGraph& g) {
    G4LayerTensors& t = g.layers[size_t(l)];
    h = build_g4_attention(ctx, a, geo, plan, mode, l, h, g, {kTag, "Failed to create Gemma4 KV cache views."});
    if (!h) return nullptr;

    ggml_tensor* f = g4_column(ctx, g4_normed(ctx, h, t.ffn_norm, a.eps));
    ggml_tensor *gate, *up;
    int64_t width;
    // With the fused matrix the output holds both halves: 8192 rows give a width of 4096, gate in
    // 0 to 4095 and up in 4096 to 8191.
    if (t.gate) {
        width = t.gate->ne[1];
        gate = ggml_mul_mat(ctx, t.gate, f);
        up = ggml_mul_mat(ctx, t.up, f);
    } else {
        width = t.gate_up->ne[1] / 2;
        ggml_tensor* gu = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.gate_up, f), t.gate_up->ne[1]);
        gate = part(ctx, gu, 0, width);
        up = part(ctx, gu, width, width);
    }
    ggml_tensor* act = ggml_mul(ctx, ggml_gelu(ctx, gate), up);
    ggml_tensor* d = ggml_mul_mat(ctx, t.down, ggml_reshape_2d(ctx, act, width, 1));
    ggml_tensor* d1 = ggml_reshape_1d(ctx, d, a.n_embd);
    // Each layer adds its attention product first and this one second, so layer l owns entries 2l
    // and 2l + 1 of both lists.
    if (mode.plan_mode) {
        g.boundary.push_back(d);
        g.cuts.push_back(d1);
    }
    h = ggml_add(ctx, g4_normed(ctx, d1, t.post_ffn, a.eps), h);

    // Gates the state down to ple_dim values, multiplies them by this layer's slice and projects
    // back to n_embd as a further residual. It follows the feed-forward residual and so sees its
    // result.
    if (t.ple_gate && ple_all) {
        ggml_tensor* e = part(ctx, ple_all, int64_t(l) * a.ple_dim, a.ple_dim);
        ggml_tensor* gl = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.ple_gate, g4_column(ctx, h)), a.ple_dim);
        gl = ggml_mul(ctx, ggml_gelu(ctx, gl), e);
        ggml_tensor* back = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, t.ple_proj, g4_column(ctx, gl)), a.n_embd);
        h = ggml_add(ctx, g4_normed(ctx, back, t.ple_post, a.eps), h);
    }
    const float scale = a.layer_scales[l];
    // Scales the whole state, residual included. A factor within 1e-6 of 1 adds no node.
    if (std::fabs(scale - 1.0f) > 1e-6f) h = ggml_scale(ctx, h, scale);
    return h;
}

}  // namespace

void create_g4_token_inputs(ggml_context* ctx, const Gemma4DecodeArgs& a, G4DecodeGraph& g) {
    g.x = g4_vec(ctx, a.n_embd);
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_set_input(g.x);
    ggml_set_input(g.pos);
    // Not every model reads factors, so g.freqs may stay null. The per-token feed does not cover
    // it; its values have to be set separately.
    if (a.freqs_read() > 0) {
        g.freqs = g4_vec(ctx, a.freqs_read());
        ggml_set_input(g.freqs);
    }
}

// ggml's allocator leaves out tensors that already have data, so whatever should live on caller
// memory has to be bound before this runs.
ggml_backend_buffer_t alloc_g4_own_buffer(ggml_context* ctx, ggml_cgraph* graph) {
    ggml_backend_t backend = vxg::active_backend();
    if (vxg::g_backend_type.load() == vxg::kBackendMetal)
        return vxg::alloc_ctx_tensors_with_attention_reuse(ctx, graph, backend, {});
    return ggml_backend_alloc_ctx_tensors(ctx, backend);
}

ggml_tensor* build_g4_output(ggml_context* ctx, const Gemma4DecodeArgs& a, ggml_tensor* h, G4DecodeGraph& g) {
    // Without a head in the graph the raw final state goes out, with no output norm. The copy
    // below needs equal element counts, so out_count() has to match whichever result is chosen.
    ggml_tensor* result = h;
    if (a.head_in_graph()) {
        g.head = g4_matrix(ctx, a.output);
        g.out_norm = g4_vec(ctx, a.n_embd);
        ggml_tensor* z = ggml_mul_mat(ctx, g.head, g4_column(ctx, g4_normed(ctx, h, g.out_norm, a.eps)));
        // Soft cap: cap * tanh(z / cap). With a cap of 30, a logit of 3 stays near 2.99 while 60
        // becomes about 28.9. The test for a positive cap also avoids dividing by zero.
        if (a.final_softcap > 0.0f)
            z = ggml_scale(ctx, ggml_tanh(ctx, ggml_scale(ctx, z, 1.0f / a.final_softcap)), a.final_softcap);
        result = ggml_reshape_1d(ctx, z, a.n_vocab);
    }
    g.out = g4_vec(ctx, a.out_count());
    // g.out is a plain leaf that no operation leads to; the graph has to be expanded from this
    // copy node, or nothing would fill it.
    ggml_tensor* copy = ggml_cpy(ctx, result, g.out);
    ggml_set_output(g.out);
    return copy;
}

// An upper bound, not a count: 30 layers give 4352. ggml aborts when a graph outgrows its size, so
// raise the factor if a layer gains many nodes.
size_t g4_decode_graph_nodes(int n_layers) { return size_t(std::max(n_layers, 0)) * 128 + 512; }

int build_g4_decode_graph(ggml_context* ctx, const Gemma4DecodeArgs& a, const std::vector<LayerGeometry>& geo,
                          const WindowPlan& plan, G4BuildMode mode, G4DecodeGraph& g) {
    create_g4_token_inputs(ctx, a, g);
    ggml_tensor* ple_all = per_layer_inputs(ctx, a, g);

    // Sized once, before any layer is built, because the builders hold references into this
    // vector. It also clears entries of an earlier build.
    g.layers.assign(size_t(a.n_layers), G4LayerTensors{});
    for (int l = 0; l < a.n_layers; ++l) create_g4_layer(ctx, a, geo[size_t(l)], l, g.layers[size_t(l)]);
    ggml_tensor* h = g.x;
    for (int l = 0; l < a.n_layers; ++l) {
        h = build_layer(ctx, a, geo, plan, mode, l, h, ple_all, g);
        if (!h) return 0;
    }

    ggml_tensor* copy = build_g4_output(ctx, a, h, g);

    g.graph = ggml_new_graph_custom(ctx, g4_decode_graph_nodes(a.n_layers), false);
    // The order matters. A layer's writes depend only on its input state, so expanding them first
    // puts them ahead of its own attention. Going up the layers, expanding layer 1's writes pulls
    // in layer 0's attention, which by then follows layer 0's writes.
    for (const G4LayerTensors& t : g.layers) {
        if (!t.k_write) continue;
        ggml_build_forward_expand(g.graph, t.k_write);
        ggml_build_forward_expand(g.graph, t.v_write);
    }
    ggml_build_forward_expand(g.graph, copy);
    return 1;
}

void bind_g4_decode_graph(vxg::HostBindContext& bc, const Gemma4DecodeArgs& a, G4DecodeGraph& g) {
    auto weight = [&](ggml_tensor* t, const LayerMatrix& m, int l) {
        // Null tensors are passed over, so the forms chosen at creation decide what gets bound and
        // the unused weight arrays are not touched.
        if (t) vxg::bind_host_tensor_resident(bc, t, m.ptr[l], size_t(m.bytes[l]), true, kWeights);
    };
    auto norm = [&](ggml_tensor* t, const float* host) {
        // Norm arrays come without a byte count; the size is that of the tensor, which the host
        // array has to cover.
        if (t) vxg::bind_host_tensor_resident(bc, t, host, size_t(ggml_nbytes(t)), true, kWeights);
    };
    for (int l = 0; l < a.n_layers; ++l) {
        G4LayerTensors& t = g.layers[size_t(l)];
        weight(t.wq, a.wq, l);
        weight(t.wk, a.wk, l);
        weight(t.wv, a.wv, l);
        weight(t.wo, a.wo, l);
        weight(t.gate, a.ffn_gate, l);
        weight(t.up, a.ffn_up, l);
        weight(t.gate_up, a.ffn_gate_up, l);
        weight(t.down, a.ffn_down, l);
        norm(t.attn_norm, a.attn_norm[l]);
        norm(t.post_attn, a.attn_post_norm[l]);
        norm(t.ffn_norm, a.ffn_norm[l]);
        norm(t.post_ffn, a.ffn_post_norm[l]);
        norm(t.q_norm, a.attn_q_norm[l]);
        // Only owners bind caches and masks. A sharer's mask pointer is the owner's tensor, so
        // binding it there would repeat the work.
        if (t.k_cache) {
            norm(t.k_norm, a.attn_k_norm[l]);
            // Written caches stay with their host pointer (or come back to it after the compute).
            vxg::bind_written_cache(bc, t.k_cache, a.k_caches[l], size_t(t.cache_bytes));
            vxg::bind_written_cache(bc, t.v_cache, a.v_caches[l], size_t(t.cache_bytes));
            // Filled only in the rebuilt variant; a kept graph's mask is an input written for each
            // token.
            if (!t.mask_host.empty())
                vxg::bind_host_tensor_resident(bc, t.mask, t.mask_host.data(), t.mask_host.size() * sizeof(uint16_t),
                                               false, kWeights);
        }
        if (t.ple_gate) {
            weight(t.ple_gate, a.ple_gate, l);
            weight(t.ple_proj, a.ple_proj, l);
            norm(t.ple_post, a.ple_post_norm[l]);
        }
    }
    if (g.head) {
        vxg::bind_host_tensor_resident(bc, g.head, a.output.ptr, size_t(a.output.bytes), true, kWeights);
        norm(g.out_norm, a.output_norm);
    }
    if (g.ple_table) {
        vxg::bind_host_tensor_resident(bc, g.ple_table, a.ple_tok_embd.ptr, size_t(a.ple_tok_embd.bytes), true,
                                       kWeights);
        if (g.ple_model_proj)
            vxg::bind_host_tensor_resident(bc, g.ple_model_proj, a.ple_model_proj.ptr, size_t(a.ple_model_proj.bytes),
                                           true, kWeights);
        norm(g.ple_proj_norm, a.ple_proj_norm);
    }
}

void feed_g4_token_inputs(const Gemma4DecodeArgs& a, const WindowPlan& plan, const G4TokenInputs& in,
                          G4TokenValues& values) {
    // The asynchronous writes may read their source after this function returns, so scalars are
    // first copied into values. The hidden state and the per-layer inputs are read straight from
    // the caller's arrays, which have to stay valid as long.
    values.pos = a.position;
    values.tok = a.token;
    vxg::decode_input_set_async(in.x, a.hidden, size_t(a.n_embd) * sizeof(float));
    vxg::decode_input_set_async(in.pos, &values.pos, sizeof(int32_t));
    // A token id takes precedence: the graph then looks up the per-layer inputs itself.
    if (in.tok)
        vxg::decode_input_set_async(in.tok, &values.tok, sizeof(int32_t));
    else if (in.ple_in && a.ple_inputs)
        vxg::decode_input_set_async(in.ple_in, a.ple_inputs, size_t(a.n_layers) * size_t(a.ple_dim) * sizeof(float));
    if (!in.widx) return;
    const size_t n = in.widx->size();
    // Both vectors get their full size before the loop. Growing them inside it would move rows
    // whose addresses were already handed to a pending write.
    values.rows.assign(n, 0);
    values.masks.resize(n);
    for (size_t l = 0; l < n; ++l) {
        ggml_tensor* row = (*in.widx)[l];
        // Layers without a row input, such as sharers, need nothing: they read the owner's mask.
        if (!row) continue;
        values.rows[l] = plan.row[l];
        vxg::decode_input_set_async(row, &values.rows[l], sizeof(int64_t));
        vxg::fill_flash_attn_mask(values.masks[l], plan.len[l], plan.valid[l]);
        vxg::decode_input_set_async((*in.mask)[l], values.masks[l].data(), values.masks[l].size() * sizeof(uint16_t));
    }
}

}  // namespace vxg_gemma4
