// The micro-batch graph: inputs, embedding, the residual hyper-connection streams
// through every layer, the Engram blocks of V4.1, the output head and the V4.1
// precision pass.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "deepseek/dsv4_model_graph.h"
#include "deepseek/ops/dsv4_graph_ops.h"

namespace vxg_dsv4 {

// Swaps the first two axes, [E, C, T] to [C, E, T], so that a matrix product can sum over the
// streams. The copy is cached by tensor pointer because the mix before a block and the update
// after it both need it for the same streams.
ggml_tensor* graph_builder::hc_streams_first(ggml_tensor* x) {
    auto it = stream_cache.find(x);
    if (it != stream_cache.end()) return it->second;
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    stream_cache.emplace(x, t);
    return t;
}

// Takes stream h as a strided view, [E, T] with a step of nb[2], and averages: four streams are
// added and scaled by 0.25. There must be at least one stream, or there is no sum to scale.
ggml_tensor* graph_builder::hc_mean(ggml_tensor* x) {
    const int64_t C = x->ne[1];
    ggml_tensor* sum = nullptr;
    for (int64_t h = 0; h < C; ++h) {
        ggml_tensor* s = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], x->ne[2], x->nb[2], size_t(h) * x->nb[1]));
        sum = sum ? ggml_add(ctx, sum, s) : s;
    }
    return ggml_scale(ctx, sum, 1.0f / float(C));
}

ggml_tensor* graph_builder::hc_mix(ggml_tensor* x, ggml_tensor* gates) {
    if (model.hc_native) return hc_pre(ctx, x, gates);
    const int64_t C = x->ne[1], T = x->ne[2];
    // The gates may be a view into a larger tensor, so they are made contiguous before the
    // reshape.
    ggml_tensor* g = ggml_reshape_3d(ctx, ggml_cont(ctx, gates), C, 1, T);
    ggml_tensor* out = ggml_mul_mat(ctx, hc_streams_first(x), g);  // [E, 1, T]
    return ggml_reshape_2d(ctx, out, x->ne[0], T);
}

// Derives three things from the normalised, flattened streams: the gates that reduce them to one
// block input (returned), the post gates and the stream-combining matrix that build_hc_post needs.
// With C = 4, mixes has 24 rows: 0 to 3 give the pre gates and 4 to 7 the post gates, while
// hc_comb is handed the whole tensor.
ggml_tensor* graph_builder::build_hc_pre(ggml_tensor* x, ggml_tensor* fn, ggml_tensor* scale, ggml_tensor* base,
                                         ggml_tensor** post_out, ggml_tensor** comb_out, int device,
                                         ggml_tensor** gates_out, ggml_tensor* gates_in) {
    const int64_t E = x->ne[0], C = x->ne[1], T = x->ne[2];
    ggml_tensor* flat = ggml_reshape_2d(ctx, x, E * C, T);
    ggml_tensor* mixes = ggml_mul_mat(ctx, fn, ggml_rms_norm(ctx, flat, model.rms_eps));  // [C (C + 2), T]
    auto rows = [&](ggml_tensor* t, int64_t first, int64_t n) {
        return ggml_cont(ctx, ggml_view_2d(ctx, t, n, T, t->nb[1], size_t(first) * t->nb[0]));
    };
    auto element = [&](ggml_tensor* t, int64_t i) { return ggml_view_1d(ctx, t, 1, size_t(i) * t->nb[0]); };
    ggml_tensor* pre = nullptr;
    ggml_tensor* post = nullptr;
    if (model.fused_ops) {
        // One fused node yields both gate sets stacked, pre in the first C rows and post in the
        // next C, matching the split of the plain path below.
        ggml_tensor* g = fused_node(kFusedHcGates, GGML_TYPE_F32, 2 * C, T, 1, 1, {mixes, scale, base}, device, 0, 0,
                                    0, 0, model.hc_eps);
        pre = rows(g, 0, C);
        post = rows(g, C, C);
    } else {
        ggml_tensor* bpre = ggml_view_1d(ctx, base, C, 0);
        ggml_tensor* bpost = ggml_view_1d(ctx, base, C, size_t(C) * base->nb[0]);
        pre = ggml_sigmoid(ctx, ggml_add(ctx, ggml_mul(ctx, rows(mixes, 0, C), element(scale, 0)), bpre));
        // The bias keeps each pre gate at hc_eps or above, so no stream is dropped entirely; the
        // post gates span 0 to 2 instead.
        pre = ggml_scale_bias(ctx, pre, 1.0f, model.hc_eps);
        post = ggml_sigmoid(ctx, ggml_add(ctx, ggml_mul(ctx, rows(mixes, C, C), element(scale, 1)), bpost));
        post = ggml_scale(ctx, post, 2.0f);
    }
    *post_out = post;
    *comb_out = hc_comb(ctx, mixes, scale, base, model.hc_sinkhorn_iters, model.hc_eps);
    ggml_tensor* gates = pre;
    // With gates_out set, a site does not mix with its own gates: it hands them on and uses those
    // of the site before. In build() the attention of layer 0 has none and takes the plain mean,
    // its FFN uses the attention's gates, and the attention of layer 1 uses the gates of that FFN.
    if (gates_out) {
        *gates_out = pre;
        if (!gates_in) return hc_mean(x);
        gates = gates_in;
    }
    return hc_mix(x, gates);
}

// New stream h is y * post[h] plus the sum over k of x[k] * comb[h, k]. The block output y has one
// stream and is repeated to all C before the post gates weight it.
ggml_tensor* graph_builder::build_hc_post(ggml_tensor* y, ggml_tensor* x, ggml_tensor* post, ggml_tensor* comb) {
    if (model.hc_native) return hc_post(ctx, y, x, post, comb);
    const int64_t E = x->ne[0], C = x->ne[1], T = x->ne[2];
    ggml_tensor* yp = ggml_mul(ctx, ggml_repeat(ctx, ggml_reshape_3d(ctx, y, E, 1, T), x),
                               ggml_reshape_3d(ctx, post, 1, C, T));
    ggml_tensor* comb_t = ggml_cont(ctx, ggml_permute(ctx, comb, 1, 0, 2, 3));  // [k, h, T]
    ggml_tensor* mixed = ggml_mul_mat(ctx, hc_streams_first(x), comb_t);       // [E, h, T]
    return ggml_add(ctx, yp, mixed);
}

// Reduces the streams for the output head. Here fn yields only C rows, one gate per stream, since
// nothing is written back to the streams afterwards.
ggml_tensor* graph_builder::build_hc_head_w(ggml_tensor* x, ggml_tensor* fn, ggml_tensor* scale, ggml_tensor* base) {
    const int64_t E = x->ne[0], C = x->ne[1], T = x->ne[2];
    ggml_tensor* flat = ggml_reshape_2d(ctx, x, E * C, T);
    ggml_tensor* mixes = ggml_mul_mat(ctx, fn, ggml_rms_norm(ctx, flat, model.rms_eps));  // [C, T]
    ggml_tensor* gates = ggml_sigmoid(ctx, ggml_add(ctx, ggml_mul(ctx, mixes, ggml_view_1d(ctx, scale, 1, 0)), base));
    return hc_mix(x, ggml_scale_bias(ctx, gates, 1.0f, model.hc_eps));
}

// Type 1 (image) becomes weight 0 and type 0 (text) becomes 1. The null result without image rows
// lets callers leave out the multiplication altogether.
ggml_tensor* graph_builder::text_weight(int device) {
    ggml_tensor* types = result.image_mask[size_t(device)];
    if (result.n_image_rows == 0 || !types) return nullptr;
    ggml_tensor* f = ggml_cast(ctx, types, GGML_TYPE_F32);
    return ggml_reshape_2d(ctx, ggml_scale_bias(ctx, f, -1.0f, 1.0f), 1, nt);
}

// Adds a gated, looked-up value to every stream; a layer without a valid Engram index returns x
// itself. The looked-up rows are projected to one key per stream and one shared value, and the
// match between each stream and its key sets that stream's gate.
ggml_tensor* graph_builder::build_engram(int l, ggml_tensor* x) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int k = L.engram_index;
    if (k < 0 || size_t(k) >= model.engram.layers.size()) return x;
    const int d = L.device;
    const int64_t E = model.n_embd, C = model.n_hc;
    // Rows looked up per token: max_ngram 4 with 8 heads gives 3 * 8 = 24, and their vectors are
    // joined into a single one of length width.
    const int64_t lookups = int64_t(model.engram.max_ngram - 1) * model.engram.head_count;
    const int64_t width = lookups * model.engram.key_length;
    ggml_tensor* text = text_weight(d);

    ggml_tensor* emb = nullptr;
    if (model.engram_on_device) {
        emb = ggml_get_rows(ctx, L.engram_embd, result.engram_ids[size_t(k)]);
        pin(emb, d);
        emb = ggml_reshape_2d(ctx, emb, width, nt);
        if (text) emb = ggml_mul(ctx, emb, text);
    } else {
        emb = result.engram_lookup[size_t(k)];
    }
    ggml_tensor* kv = ggml_mul_mat(ctx, L.engram_wkv, emb);  // [E (C + 1), nt]
    trace(kv, l, "engram_kv");
    ggml_tensor* keys = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_view_2d(ctx, kv, E * C, nt, kv->nb[1], 0)), E, C, nt);
    // The value is the last E features of each row. With C = 4 the projection is 5E wide, the keys
    // fill the first 4E and the value starts at 4E.
    ggml_tensor* value = ggml_view_3d(ctx, kv, E, 1, nt, kv->nb[1], kv->nb[1], size_t(E * C) * kv->nb[0]);
    ggml_tensor* qn = ggml_get_rows(ctx, L.engram_q, result.engram_stream_rows);  // [E, C]
    ggml_tensor* kn = ggml_get_rows(ctx, L.engram_k, result.engram_stream_rows);
    ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, model.rms_eps), qn);
    ggml_tensor* b = ggml_mul(ctx, ggml_rms_norm(ctx, keys, model.rms_eps), kn);
    ggml_tensor* dot = ggml_scale(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, a, b)), 1.0f / std::sqrt(float(E)));
    trace(dot, l, "engram_dot");  // [1, C, nt]
    ggml_tensor* sgn = ggml_sgn(ctx, dot);
    sgn = ggml_add(ctx, sgn, ggml_scale_bias(ctx, ggml_abs(ctx, sgn), -1.0f, 1.0f));  // sign(0) = +1
    // The gate is the sigmoid of the signed square root of the match: a dot of -4 gives
    // sigmoid(-2), about 0.12. The clamp sets a floor of 0.001 under the root, so a dot of 0 gives
    // a gate just above one half.
    ggml_tensor* mag =
        ggml_sqrt(ctx, ggml_clamp(ctx, ggml_abs(ctx, dot), 1e-6f, std::numeric_limits<float>::infinity()));
    ggml_tensor* gate = ggml_sigmoid(ctx, ggml_mul(ctx, sgn, mag));
    // A zero gate leaves the streams of image tokens unchanged, whichever way the rows were looked
    // up.
    if (text) gate = ggml_mul(ctx, gate, ggml_reshape_3d(ctx, text, 1, 1, nt));
    trace(gate, l, "engram_gate");
    return ggml_add(ctx, x, ggml_mul(ctx, ggml_repeat(ctx, value, x), gate));
}

void graph_builder::create_engram_inputs() {
    dsv4_model& m = model;
    auto input = [&](ggml_tensor* t, const char* name, int d) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        pin(t, d);
        return t;
    };
    const size_t n = m.engram.layers.size();
    // Both lists are indexed by Engram layer and start as null; only the one that matches
    // engram_on_device is filled below.
    result.engram_ids.assign(n, nullptr);
    result.engram_lookup.assign(n, nullptr);
    const int64_t lookups = int64_t(m.engram.max_ngram > 0 ? m.engram.max_ngram - 1 : 0) * m.engram.head_count;
    // All Engram layers share one stream-row tensor, placed on the device of the first such layer,
    // or on device 0 when there is none.
    int first = -1;
    for (int l = 0; l < m.n_layer && first < 0; ++l)
        if (m.layers[size_t(l)].engram_index >= 0) first = m.layers[size_t(l)].device;
    result.engram_stream_rows =
        input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, m.n_hc), "engram_stream_rows", first < 0 ? 0 : first);
    for (int l = 0; l < m.n_layer; ++l) {
        const int k = m.layers[size_t(l)].engram_index;
        if (k < 0 || size_t(k) >= n) continue;
        char name[64];
        const int d = m.layers[size_t(l)].device;
        if (m.engram_on_device) {
            std::snprintf(name, sizeof(name), "engram_ids.%d", k);
            result.engram_ids[size_t(k)] = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, lookups * nt), name, d);
        } else {
            std::snprintf(name, sizeof(name), "engram_lookup.%d", k);
            result.engram_lookup[size_t(k)] = input(
                ggml_new_tensor_2d(ctx, GGML_TYPE_F32, lookups * int64_t(m.engram.key_length), nt), name, d);
        }
    }
}

ggml_tensor* graph_builder::build_ffn_site(int l, ggml_tensor* streams, int device, ggml_tensor** gates_out,
                                          ggml_tensor* gates_in, ggml_tensor* tokens) {
    const dsv4_layer& L = model.layers[size_t(l)];
    ggml_tensor* post = nullptr;
    ggml_tensor* comb = nullptr;
    ggml_tensor* in = build_hc_pre(streams, L.hc_ffn_fn, L.hc_ffn_scale, L.hc_ffn_base, &post, &comb, device,
                                   gates_out, gates_in);
    // Nodes join the graph in the order they are expanded. Adding these now places them ahead of
    // the expert nodes instead of leaving them to be pulled in by the post update.
    expand(streams);
    expand(post);
    expand(comb);
    in = rms_weighted(in, L.ffn_norm);
    ggml_tensor* shared = build_shexp(l, in);
    ggml_tensor* ffn = build_moe(l, in, tokens, shared);
    trace(ffn, l, "ffn_output");
    return build_hc_post(ffn, streams, post, comb);
}

// Inputs come first, because the layers read them by device index. The layers then thread the
// streams from one to the next, the drafter's key rows follow, and the head closes the graph.
void graph_builder::build() {
    dsv4_model& m = model;
    const int D = m.n_dev;
    if (m.n_hc != 4) throw std::runtime_error("DeepSeek graphs support four hyper-connection streams");
    // Indices 0 to D - 1 are the devices and D is the auxiliary backend. Device 0 always counts as
    // used because the embedding reads its tokens, and the drafter's device because the ring
    // update reads its positions and ring slots.
    std::vector<bool> used(size_t(D + 1), false);
    used[0] = true;
    for (int l = 0; l < m.n_layer; ++l) used[size_t(m.layers[size_t(l)].device)] = true;
    if (m.has_dspark && m.dspark_device >= 0 && m.dspark_device <= D) used[size_t(m.dspark_device)] = true;
    for (int d = 0; d <= D; ++d)
        if (used[size_t(d)]) create_device_inputs(d);

    const int head = D - 1;
    auto input = [&](ggml_tensor* t, const char* name, int d) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        pin(t, d);
        return t;
    };
    result.output_rows =
        input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, result.all_logits ? nt : 1), "inp_out_ids", head);

    if (m.is_v41) create_engram_inputs();

    ggml_tensor* emb = ggml_get_rows(ctx, m.token_embd, result.tokens[0]);
    pin(emb, 0);
    if (result.n_image_rows != 0) {
        result.image_embd =
            input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.n_embd, result.n_image_rows), "inp_image_embeddings", 0);
        result.image_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, result.n_image_rows), "inp_image_indices", 0);
        // Image embeddings replace the token embeddings at their rows before the streams are
        // split, so all streams start out identical.
        emb = ggml_set_rows(ctx, emb, result.image_embd, result.image_rows);
        pin(emb, 0);
    }
    ggml_tensor* streams = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, emb, m.n_embd, 1, nt), m.n_embd, m.n_hc, nt, 1);

    ggml_tensor* gates_a = nullptr;
    ggml_tensor* gates_b = nullptr;
    std::vector<ggml_tensor*> captures;
    // Keeps the stream mean of a drafter target layer. V4.1 takes it before the layer's attention,
    // after any Engram block; the other variant takes it from the layer's output.
    auto capture = [&](int l, int d) {
        const std::vector<int32_t>& targets = m.dspark_target_layers;
        if (!m.has_dspark || std::find(targets.begin(), targets.end(), l) == targets.end()) return;
        ggml_tensor* c = hc_mean(streams);
        pin(c, d);
        captures.push_back(c);
    };
    int previous = 0;
    for (int l = 0; l < m.n_layer; ++l) {
        const dsv4_layer& L = m.layers[size_t(l)];
        const int d = L.device;
        // Where the layers cross to another device, the tensor that carries the streams over is
        // pinned to the new one.
        if (d != previous) pin(streams, d);
        previous = d;
        if (m.is_v41) {
            streams = build_engram(l, streams);
            trace(streams, l, "engram_output");
            capture(l, d);
        }
        ggml_tensor* post = nullptr;
        ggml_tensor* comb = nullptr;
        ggml_tensor* in = build_hc_pre(streams, L.hc_attn_fn, L.hc_attn_scale, L.hc_attn_base, &post, &comb, d,
                                       m.is_v41 ? &gates_a : nullptr, m.is_v41 ? gates_b : nullptr);
        in = rms_weighted(in, L.attn_norm);
        ggml_tensor* attn = m.is_v41 ? build_attention_v41(l, in, result.positions[size_t(d)])
                                     : build_attention(l, in, result.positions[size_t(d)]);
        streams = build_hc_post(attn, streams, post, comb);

        streams = build_ffn_site(l, streams, d, m.is_v41 ? &gates_b : nullptr, m.is_v41 ? gates_a : nullptr,
                                 result.tokens[size_t(d)]);
        trace(streams, l, "output");
        if (!m.is_v41) capture(l, d);
    }
    // The ring update needs a capture for every target. If the counts differ, for example because
    // a target lies outside the layer range, no key rows are written.
    if (m.has_dspark && !captures.empty() && captures.size() == m.dspark_target_layers.size()) {
        const size_t dd = size_t(m.dspark_device);
        build_dspark_ring_update(captures, result.positions[dd], result.ring_slots[dd]);
    }

    build_head(streams, gates_b, result.all_logits ? nt : 1);
    // The pass walks the nodes already in the graph, so it has to follow the head for the logits
    // product to be included.
    if (m.is_v41) v41_precision_pass();
}

void graph_builder::build_head(ggml_tensor* streams, ggml_tensor* gates, int64_t n_out) {
    dsv4_model& m = model;
    const int head = m.n_dev - 1;
    // Flattening each token's streams into a single row lets one lookup pick whole tokens, so the
    // head works on n_out rows only. The length of output_rows must equal n_out, or the reshape
    // fails.
    ggml_tensor* rows = ggml_get_rows(ctx, ggml_reshape_2d(ctx, streams, m.n_embd * m.n_hc, nt), result.output_rows);
    rows = ggml_reshape_3d(ctx, rows, m.n_embd, m.n_hc, n_out);
    ggml_tensor* reduced = nullptr;
    if (m.is_v41) {
        if (!gates) throw std::runtime_error("DeepSeek V4.1 graph has no layers");
        // The gates of the last FFN site stand in for a head mix of its own, picked by the same
        // output rows so that tokens and gates stay matched.
        reduced = hc_mix(rows, ggml_cont(ctx, ggml_get_rows(ctx, gates, result.output_rows)));
    } else {
        reduced = build_hc_head_w(rows, m.output_hc_fn, m.output_hc_scale, m.output_hc_base);
    }
    pin(reduced, head);
    ggml_tensor* normed = rms_weighted(reduced, m.output_norm);
    pin(normed, head);
    ggml_tensor* logits = ggml_mul_mat(ctx, m.output, normed);
    pin(logits, head);
    // The output flag keeps the allocator from reusing this memory, so the logits can still be
    // read after the compute.
    ggml_set_output(logits);
    ggml_set_name(logits, "logits");
    trace(logits, m.n_layer, "logits");
    result.logits = logits;
    expand(logits);
}

void graph_builder::v41_precision_pass() {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* node = ggml_graph_node(graph, i);
        // Products whose first source is not F32, such as quantised weights, are left alone. Those
        // that pass may still need their second source converted.
        if ((node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID) && node->src[0] &&
            node->src[0]->type == GGML_TYPE_F32)
            precise_matmul(node);
    }
}

}  // namespace vxg_dsv4
