/*
 * Describes one forward pass of n_rows candidate rows through the whole model as a ggml graph;
 * nothing here binds memory or computes. create_q35_verify_tensors must run first, since
 * build_q35_verify_graph reads the inputs, layer tensors and recurrent records it leaves in
 * Q35VerifyGraph. The build then walks the layers, and its Builder adds an attention or delta-net
 * block and a feed-forward block to the residual of each. Cache writes, state writes and snapshots
 * feed no later node, so they are expanded into the graph explicitly. The mask, its fill function
 * and the cache views must agree on one window.
 */
#include "runners/qwen35/qwen35_verify_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runners/qwen35/qwen35_host_experts.h"
#include "runners/qwen35/qwen35_layer_parts.h"
#include "runners/shared/hybrid_graph.h"
#include "runtime/bonsai/hadamard_transform.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "runtime/graph/kv_window.h"
#include "runtime/ops/ssm_conv.h"

namespace vxg_q35 {

namespace {

constexpr const char* kTag = "Qwen3.5 model verify";

// RMS normalisation runs along the first dimension, and the weight vector w is then broadcast over
// the remaining ones.
ggml_tensor* normed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Holds references to the caller's structures, so it must not outlive the build call that creates
// it. The blocks take the normalised residual and return what is to be added back to it.
struct Builder {
    ggml_context* ctx;
    const Q35VerifyArgs& va;
    const Q35DecodeArgs& a;
    const Q35VerifyMode& mode;
    Q35VerifyGraph& g;
    int64_t n;

    // ggml keeps nodes in the order they are expanded, and a node that no expanded result depends
    // on would be missing from the graph.
    void expand(ggml_tensor* t) { ggml_build_forward_expand(g.graph, t); }

    // w x in ([*, N]) times its sidecar scale when the layer has one.
    ggml_tensor* product(Q35LayerTensors& t, ggml_tensor* w, const void* host, ggml_tensor* in, int scale) {
        return q35_scaled_product(ctx, t, w, host, in, scale);
    }

    // In plan mode the tensor is recorded before the residual addition, because the ranks' partial
    // outputs have to be summed first. The list gets two entries per layer, the attention or
    // delta-net block and then the feed-forward block.
    ggml_tensor* block_output(ggml_tensor* b) {
        if (mode.plan_mode) g.sums.push_back(b);
        return b;
    }

    // Stores the n new key and value rows, shaped [head_dim, n, n_kv_heads], at their cache
    // positions. With a row tensor the target rows are input data, so the same graph can serve
    // another position; without it the position is fixed in the view offsets.
    void write_rows(Q35LayerTensors& t, ggml_tensor* k, ggml_tensor* v) {
        for (bool values : {false, true}) {
            ggml_tensor* cache = values ? t.v_cache : t.k_cache;
            ggml_tensor* src = values ? v : k;
            if (!g.row) {
                // One view covers all heads: each head's block starts at its row a.position, so
                // position + n must not exceed the cache's rows.
                ggml_tensor* dst = ggml_view_3d(ctx, cache, a.head_dim, n, a.n_kv_heads, cache->nb[1], cache->nb[2],
                                                size_t(a.position) * cache->nb[1]);
                expand(ggml_cpy(ctx, src, dst));
                continue;
            }
            // The single list of row indices serves every head, so each head gets its own 2-D view
            // of cache and source and its own set_rows node.
            for (int h = 0; h < a.n_kv_heads; ++h) {
                ggml_tensor* dst =
                    ggml_view_2d(ctx, cache, a.head_dim, a.kv_rows, cache->nb[1], size_t(h) * cache->nb[2]);
                ggml_tensor* part = ggml_view_2d(ctx, src, a.head_dim, n, src->nb[1], size_t(h) * src->nb[2]);
                expand(ggml_set_rows(ctx, dst, part, g.row));
            }
        }
    }

    // Brings x to [head_dim, heads, n], because ggml matches the positions to the third dimension.
    // The multi-section form reads four position values per row, which is why g.pos is four times
    // as long in that case.
    ggml_tensor* rope(ggml_tensor* x, int64_t heads) {
        x = ggml_reshape_3d(ctx, x, a.head_dim, heads, n);
        if (va.mrope()) {
            int sections[4];
            // The caller's sections are const while ggml takes a mutable array, hence the local
            // copy.
            for (int i = 0; i < 4; ++i) sections[i] = va.mrope_sections[i];
            return ggml_rope_multi(ctx, x, g.pos, nullptr, a.n_rot, sections, 40, 0, a.freq_base, a.freq_scale, 0.0f,
                                   1.0f, 0.0f, 0.0f);
        }
        return ggml_rope_ext(ctx, x, g.pos, nullptr, a.n_rot, a.rope_mode, 0, a.freq_base, a.freq_scale, 0.0f, 1.0f,
                             0.0f, 0.0f);
    }

    // Gated self-attention over the cache window. The result is null if the cache views cannot be
    // made, and the build then fails.
    ggml_tensor* attention(int l, ggml_tensor* h) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        const int64_t hd = a.head_dim, qw = a.q_width();
        const Q35AttentionInputs in = q35_attention_inputs(ctx, a, l, t, h);
        ggml_tensor *qg = in.qg, *k = in.k, *v = in.v;
        // Query and gate are interleaved per head: head_dim query values, then head_dim gate
        // values. The two views below share their strides and differ in the start offset, 0 for
        // the query and nb[1] for the gate.
        qg = ggml_reshape_4d(ctx, ggml_cont(ctx, qg), hd, 2, a.n_heads, n);
        ggml_tensor* q = ggml_cont(ctx, ggml_view_3d(ctx, qg, hd, a.n_heads, n, qg->nb[2], qg->nb[3], 0));
        ggml_tensor* gate = ggml_cont(ctx, ggml_view_3d(ctx, qg, hd, a.n_heads, n, qg->nb[2], qg->nb[3], qg->nb[1]));
        q = normed(ctx, q, t.q_norm, a.eps);
        k = normed(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, k), hd, a.n_kv_heads, n), t.k_norm, a.eps);
        q = ggml_permute(ctx, rope(q, a.n_heads), 0, 2, 1, 3);
        // Keys and values are permuted to [head_dim, n, heads], the cache's own layout, and made
        // contiguous so that write_rows can view them by head.
        k = ggml_cont(ctx, ggml_permute(ctx, rope(k, a.n_kv_heads), 0, 2, 1, 3));
        v = ggml_cont(ctx,
                      ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, v), hd, a.n_kv_heads, n), 0, 2, 1, 3));
        // The writes must enter the graph before the attention node. The windows below are views
        // of the cache tensors and not of the write results, so ggml sees no dependency, and node
        // order alone makes the new rows visible to the reads.
        write_rows(t, k, v);

        const ggml_type kt = ggml_type(a.kv_type);
        // The window starts at row 0 and covers mode.window rows, the same count as the mask's
        // first dimension.
        ggml_tensor* kw = vxg::view_kv_cache_window(ctx, t.k_cache, a.head_dim, a.kv_rows, a.n_kv_heads, 0,
                                                    mode.window, kt, 1, int32_t(n));
        ggml_tensor* vw = vxg::view_kv_cache_window(ctx, t.v_cache, a.head_dim, a.kv_rows, a.n_kv_heads, 0,
                                                    mode.window, kt, 1, int32_t(n));
        if (!kw || !vw) return nullptr;
        const float scale = 1.0f / std::sqrt(float(hd));
        ggml_tensor* o =
            vxg::flash_attn_ext_guarded(ctx, kTag, q, kw, vw, g.mask, scale, 0.0f, 0.0f, nullptr, GGML_PREC_F32);
        o = ggml_reshape_3d(ctx, ggml_cont(ctx, o), hd, a.n_heads, n);
        // The gate scales each head's values element by element before the output projection mixes
        // the heads.
        o = ggml_mul(ctx, o, ggml_sigmoid(ctx, gate));
        return product(t, t.wo, d.wo, ggml_reshape_2d(ctx, o, qw, n), kWo);
    }

    // Runs the recurrent block over all rows at once from the live state. It also adds the nodes
    // that store the state after the last row and, for K of 2 or more, the states after each of
    // the last K rows.
    ggml_tensor* delta_net(int l, ggml_tensor* h, Q35VerifyLayer& s) {
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        const int64_t cc = a.conv_channels(), dout = a.delta_out(), nv = a.n_v_heads, nk = a.n_k_heads;
        const int64_t hk = a.head_k_dim, hv = a.head_v_dim, dc = a.d_conv - 1;
        const Q35DeltaInputs in = q35_delta_inputs(ctx, a, l, t, h);
        ggml_tensor *qkv = in.qkv, *z = in.z, *beta = in.beta, *alpha = in.alpha;
        beta = ggml_reshape_4d(ctx, ggml_sigmoid(ctx, beta), 1, nv, n, 1);
        ggml_tensor* gdec = ggml_mul(ctx, ggml_softplus(ctx, ggml_add(ctx, alpha, t.dt_bias)), t.ssm_a);
        gdec = ggml_reshape_4d(ctx, gdec, 1, nv, n, 1);

        // [d_conv - 1 + N, cc]: the old state's columns, then one column per row.
        ggml_tensor* c = ggml_concat(ctx, s.live_conv, ggml_cont(ctx, ggml_transpose(ctx, qkv)), 0);
        // The d_conv - 1 old columns in front give the first rows their history, so the
        // convolution yields exactly one output per new row.
        ggml_tensor* y = vxg::ssm_conv_any(ctx, ggml_reshape_3d(ctx, c, dc + n, cc, 1), t.conv1d);
        y = ggml_reshape_2d(ctx, ggml_silu(ctx, y), cc, n);
        // The state after row N - 1 - k starts at column N - k.
        auto conv_after = [&](int64_t k) {
            // With d_conv 4 and N 3 there are 6 columns: k = 0 takes columns 3 to 5, the state
            // after the last row, and k = 2 takes columns 1 to 3, two old ones and row 0. A k
            // above N would start before the tensor.
            return ggml_view_2d(ctx, c, dc, cc, c->nb[1], size_t(n - k) * sizeof(float));
        };
        // In place, the result overwrites the tensor that fed the concatenation. That is sound
        // because the write depends on the concatenation and so runs after it.
        ggml_tensor* conv_dst = mode.in_place ? s.live_conv : s.conv_result;
        ggml_tensor* conv_write = ggml_cpy(ctx, ggml_cont(ctx, conv_after(0)), conv_dst);
        // Column k holds the state after row N - 1 - k, so column 0 repeats the final state and
        // higher columns go back one row each. With K = 1 the final state is enough and no
        // snapshot is made.
        if (mode.k >= 2) {
            s.conv_snap = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dc * cc, mode.k);
            ggml_set_output(s.conv_snap);
            for (int64_t k = 0; k < mode.k; ++k) {
                ggml_tensor* col = ggml_view_2d(ctx, s.conv_snap, dc, cc, size_t(dc) * sizeof(float),
                                                size_t(k) * s.conv_snap->nb[1]);
                s.conv_views.push_back(col);
                // Nothing reads the snapshot tensor inside the graph, so each copy has to be
                // expanded here to run.
                expand(ggml_cpy(ctx, conv_after(k), col));
            }
        }

        // Splits a channel range into heads of hk values, giving one column per head and row, so
        // the normalisation works on each head separately. With 4 heads of 8 and 3 rows, count is
        // 32 and there are 32 / 8 * 3 = 12 columns.
        auto head_rows = [&](int64_t first, int64_t count) {
            return ggml_reshape_2d(ctx, q35_rows(ctx, y, first, count), hk, count / hk * n);
        };
        // The channels of y lie in series: nk * hk for the query, as many for the key, then dout
        // for the value.
        ggml_tensor* q = vxg::build_gdn_l2_norm(ctx, head_rows(0, nk * hk), a.eps);
        ggml_tensor* k = vxg::build_gdn_l2_norm(ctx, head_rows(nk * hk, nk * hk), a.eps);
        q = ggml_reshape_4d(ctx, q, hk, nk, n, 1);
        k = ggml_reshape_4d(ctx, k, hk, nk, n, 1);
        ggml_tensor* v = ggml_reshape_4d(ctx, q35_rows(ctx, y, 2 * nk * hk, dout), hv, nv, n, 1);
        // The result packs two things in one tensor: dout * n output floats, then mode.k states of
        // hv * hv * nv floats, the newest first.
        ggml_tensor* o = ggml_gated_delta_net(ctx, q, k, v, gdec, beta,
                                              ggml_reshape_4d(ctx, s.live_state, hv, hv, nv, 1), mode.k);
        const size_t state_floats = size_t(hv * hv * nv);
        auto state_after = [&](int64_t k) {
            // With hv 2, nv 2 and N 3, dout is 4, so the outputs fill 12 floats and a state takes
            // 8. State 0 then starts at float 12 and state 1 at float 20.
            return ggml_view_3d(ctx, o, hv, hv, nv, size_t(hv) * sizeof(float), size_t(hv * hv) * sizeof(float),
                                (size_t(dout * n) + size_t(k) * state_floats) * sizeof(float));
        };
        ggml_tensor* state_dst = mode.in_place ? s.live_state : s.state_result;
        ggml_tensor* state_write = ggml_cpy(ctx, state_after(0), state_dst);
        if (mode.k >= 2) {
            // Unlike the convolution snapshots this is a view into o and not a copy, so o itself
            // is marked as an output too; otherwise its memory could be reused by later nodes.
            s.state_snap = ggml_view_2d(ctx, o, int64_t(state_floats), mode.k, state_floats * sizeof(float),
                                        size_t(dout * n) * sizeof(float));
            ggml_set_output(s.state_snap);
            ggml_set_output(o);
            for (int64_t j = 0; j < mode.k; ++j) s.state_views.push_back(state_after(j));
            expand(s.state_snap);
        }

        // Takes the output part in front of the states, normalises it per head and gates it with
        // the SiLU of z.
        ggml_tensor* out = ggml_reshape_3d(ctx, ggml_view_1d(ctx, o, dout * n, 0), hv, nv, n);
        out = ggml_mul(ctx, normed(ctx, out, t.ssm_norm, a.eps),
                       ggml_silu(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, z), hv, nv, n)));
        ggml_tensor* r = product(t, t.ssm_out, d.ssm_out, ggml_reshape_2d(ctx, out, dout, n), kSsmOut);
        // Later nodes do not read the two state writes, so they are marked as outputs and expanded
        // by hand. Each depends on the node that consumed the old state, which keeps an in-place
        // overwrite behind that read.
        ggml_set_output(conv_write);
        ggml_set_output(state_write);
        expand(conv_write);
        expand(state_write);
        return r;
    }

    // Routes every row to its k experts, sums their weighted outputs on the device or the CPU, and
    // adds the shared part.
    ggml_tensor* moe(int l, ggml_tensor* h2) {
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        const int64_t k = a.n_expert_used;
        const Q35Routing r = q35_routing(ctx, a, l, t, h2);
        ggml_tensor *w = r.weights, *sel = r.selected;
        if (g.w.remap) {
            // Experts of other ranks map to local 0 with weight 0.
            ggml_tensor* flat = ggml_reshape_1d(ctx, sel, k * n);
            // Both lookups go through flat, which holds the global expert ids; sel is replaced by
            // local ids afterwards.
            ggml_tensor* keep = ggml_get_rows(ctx, g.w.keep, flat);
            w = ggml_mul(ctx, w, ggml_reshape_3d(ctx, keep, 1, k, n));
            sel = ggml_reshape_2d(ctx, ggml_get_rows(ctx, g.w.remap, flat), k, n);
        }
        ggml_tensor* sum;
        if (a.layer(l).experts_on_host) {
            // The CPU fills the sum between the graph's parts; its inputs go in now so the
            // part ends before anything reads the sum.
            ggml_tensor* reference = t.gate_exps ? q35_device_expert_sum(ctx, a, t, h2, sel, w) : nullptr;
            // If the layer has gate_exps, a device sum over the same inputs goes along as the
            // segment's reference; otherwise the reference is null, and the loop below skips it.
            g.segments.push_back(q35_host_expert_segment(ctx, a, l, h2, sel, w, n, reference, false));
            // This refers into the vector, so it is valid only until the next segment is pushed.
            const vxg::HostMoeSegment& s = g.segments.back();
            for (ggml_tensor* p : {s.input, s.ids, s.weights, s.reference})
                if (p) expand(p);
            sum = s.output;
        } else {
            sum = q35_device_expert_sum(ctx, a, t, h2, sel, w);
        }
        return q35_with_shared_expert(ctx, a, l, t, h2, sum);
    }

    ggml_tensor* dense(int l, ggml_tensor* h2) { return q35_dense_ffn(ctx, a, l, t_of(l), h2); }
    Q35LayerTensors& t_of(int l) { return g.w.layers[size_t(l)]; }
};

}  // namespace

// Rounding up to 256 keeps the window, and with it the graph's shapes, unchanged over many
// positions. Position 250 with 10 rows needs 260 and gets 512, or 400 if the cache has 400 rows.
// The 64-bit sum cannot overflow.
int q35_verify_window(int position, int n_rows, int kv_rows) {
    const int64_t w = (int64_t(position) + n_rows + 255) / 256 * 256;
    return int(w < kv_rows ? w : kv_rows);
}

// Writes every cell, so a reused vector keeps no old values. The mask is added to the attention
// scores: zero leaves a score alone and minus infinity removes it. With position 3 and 2 rows, row
// 0 sees cache rows 0 to 3 and row 1 sees 0 to 4.
void fill_verify_causal_mask(std::vector<uint16_t>& mask, int window, int n_rows, int position) {
    mask.resize(size_t(window) * size_t(n_rows));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t minus_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const int end = position + n_rows;
    for (int j = 0; j < n_rows; ++j)
        for (int c = 0; c < window; ++c)
            mask[size_t(j) * size_t(window) + size_t(c)] = (c < end && c <= position + j) ? zero : minus_inf;
}

void create_q35_verify_tensors(ggml_context* ctx, const Q35VerifyArgs& va, const Q35VerifyMode& mode,
                               const Q35BuildMode& layers, Q35VerifyGraph& g) {
    const Q35DecodeArgs& a = va.d;
    const int64_t n = va.n_rows;
    g.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, n);
    ggml_set_input(g.x);
    g.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, va.mrope() ? 4 * n : n);
    ggml_set_input(g.pos);
    // A one-shot Metal graph goes without row indices and writes through fixed views. A persistent
    // graph needs them, as its position changes between runs.
    if (mode.backend_type != vxg::kBackendMetal || mode.persistent) {
        g.row = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n);
        ggml_set_input(g.row);
    }
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, mode.window, n, 1, 1);
    ggml_set_input(g.mask);
    create_q35_layer_tensors(ctx, a, layers, g.w);
    g.w.first_expert = layers.plan_mode ? layers.rank_first_expert : 0;
    if (layers.plan_mode && a.n_expert >= 1) {
        // The tables depend on the rank and not on the layer, so the loop stops once the first
        // expert layer has created them.
        for (int l = 0; l < a.n_layers && !g.w.remap; ++l) {
            if (!a.layer(l).is_moe) continue;
            g.w.remap = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, a.n_expert);
            g.w.keep = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, a.n_expert);
            ggml_set_input(g.w.remap);
            ggml_set_input(g.w.keep);
            g.w.remap_host.assign(size_t(a.n_expert), 0);
            g.w.keep_host.assign(size_t(a.n_expert), 0.0f);
            // With 4 experts of which this rank holds 2 and 3, remap is {0, 0, 0, 1} and keep is
            // {0, 0, 1, 1}.
            for (int e = layers.rank_first_expert; e < layers.rank_first_expert + layers.n_local_experts; ++e) {
                g.w.remap_host[size_t(e)] = e - layers.rank_first_expert;
                g.w.keep_host[size_t(e)] = 1.0f;
            }
        }
    }
    for (int l = 0; l < a.n_layers; ++l) {
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        // Layers without a convolution state get no record. The build takes the records in
        // sequence, so these must be exactly the layers it treats as delta-net, in the same order.
        if (!t.conv_state) continue;
        Q35VerifyLayer s;
        if (mode.in_place) {
            s.live_conv = t.conv_state;
            s.live_state = t.ssm_state;
        } else {
            // Placed in the owner's state buffer; the decode's host-bound pair stays unbound.
            s.live_conv = t.conv_state;
            s.live_state = t.ssm_state;
            t.conv_state = t.ssm_state = nullptr;
            // Separate result tensors leave the live states as they were before the run.
            s.conv_result = ggml_dup_tensor(ctx, s.live_conv);
            s.state_result = ggml_dup_tensor(ctx, s.live_state);
            ggml_set_input(s.live_conv);
            ggml_set_input(s.live_state);
        }
        g.rec.push_back(s);
    }
}

// With K 4, 10 layers, no extra nodes and one capture this gives (260 + 16) * 10 + 1024 + 2 =
// 3786.
size_t q35_verify_graph_nodes(const Q35VerifyArgs& va, const Q35VerifyMode& mode) {
    const Q35DecodeArgs& a = va.d;
    // Snapshot copies grow with K, the per-head writes and expert sums with their counts:
    // room for them too, so no caller count fills the graph.
    const size_t per_layer = 260 + 4 * size_t(mode.k) + 2 * size_t(a.layer_extra_nodes());
    return per_layer * size_t(a.n_layers) + 1024 + 2 * size_t(va.n_capture);
}

int build_q35_verify_graph(ggml_context* ctx, const Q35VerifyArgs& va, const Q35VerifyMode& mode, Q35VerifyGraph& g) {
    const Q35DecodeArgs& a = va.d;
    Builder b{ctx, va, a, mode, g, va.n_rows};
    g.graph = ggml_new_graph_custom(ctx, q35_verify_graph_nodes(va, mode), false);
    vxg::BonsaiGraphScope scope;
    ggml_tensor* x = g.x;
    std::vector<bool> matched(size_t(va.n_capture), false);
    g.captures.assign(size_t(va.n_capture), nullptr);
    size_t rec = 0;
    for (int l = 0; l < a.n_layers; ++l) {
        for (int c = 0; c < va.n_capture; ++c) {
            // The copy is taken before the layer runs, so it holds the residual entering layer l.
            // A layer listed twice fills both of its captures.
            if (va.capture_layers[c] != l) continue;
            g.captures[size_t(c)] = ggml_cpy(ctx, x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, va.n_rows));
            ggml_set_output(g.captures[size_t(c)]);
            matched[size_t(c)] = true;
        }
        const VXGgmlQwen35LayerDesc& d = a.layer(l);
        Q35LayerTensors& t = g.w.layers[size_t(l)];
        ggml_tensor* h = normed(ctx, x, t.attn_norm, a.eps);
        // The record index advances on delta-net layers alone, in step with the order in which the
        // records were created.
        ggml_tensor* blk = d.kind == 0 ? b.attention(l, h) : b.delta_net(l, h, g.rec[rec++]);
        if (!blk) return vxg::fail("Qwen3.5 model verify: failed to build KV cache views.");
        ggml_tensor* r = ggml_add(ctx, x, b.block_output(blk));
        ggml_tensor* h2 = normed(ctx, r, t.post_attn_norm, a.eps);
        x = ggml_add(ctx, r, b.block_output(d.is_moe ? b.moe(l, h2) : b.dense(l, h2)));
    }
    // The head and the final norm's weight are created here and not with the layer tensors, so
    // they can be bound only after the build.
    g.w.head = ggml_new_tensor_2d(ctx, ggml_type(a.lm_head_type), a.lm_head_ne0, a.lm_head_ne1);
    g.w.out_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a.n_embd);
    ggml_tensor* y = normed(ctx, x, g.w.out_norm, a.eps);
    if (va.hidden_out) {
        g.hidden = ggml_cpy(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_embd, va.n_rows));
        ggml_set_output(g.hidden);
    }
    // The hidden output above keeps all rows, while the logits need the last ones: with 8 rows and
    // 2 logit rows the view starts at row 6. Cutting before the head saves the projection of the
    // others.
    if (va.n_logit_rows < va.n_rows)
        y = ggml_cont(ctx, ggml_view_2d(ctx, y, a.n_embd, va.n_logit_rows, y->nb[1],
                                        size_t(va.n_rows - va.n_logit_rows) * y->nb[1]));
    ggml_tensor* z = vxg::bonsai_mul_mat(ctx, g.w.head, y, a.lm_head);
    g.logits = ggml_cpy(ctx, z, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a.n_vocab, va.n_logit_rows));
    ggml_set_output(g.logits);
    // A layer number that is negative or past the last layer was never matched and left a null
    // capture, so this check has to precede the expansion of the captures.
    for (bool m : matched)
        if (!m) return vxg::fail("Qwen3.5 model verify: a DFlash capture layer is outside the trunk.");
    if (g.hidden) ggml_build_forward_expand(g.graph, g.hidden);
    for (ggml_tensor* c : g.captures) ggml_build_forward_expand(g.graph, c);
    ggml_build_forward_expand(g.graph, g.logits);
    // The segment ends refer to places in the node list, so they are worked out after the last
    // expansion.
    return vxg::host_moe_build_segment_ends(g.graph, g.segments, g.ends, kTag) ? 1 : 0;
}

}  // namespace vxg_q35
