// The DSpark drafter's graphs: the key rows a main micro-batch commits for the drafter,
// and the draft of one block (the stage layers over the block, the head and the Markov
// chain that turns logits into draft tokens and confidences).

#include <cmath>
#include <stdexcept>
#include <vector>

#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"
#include "ggml-cpu.h"

namespace vxg_dsv4 {

namespace {

// Returns the key ring of one stage. It throws instead of returning null, so callers can use the
// result unchecked.
ggml_tensor* draft_keys(const dsv4_model& m, int stage) {
    if (!m.active_slot || size_t(stage) >= m.active_slot->draft_cache.size() || !m.active_slot->draft_cache[size_t(stage)])
        throw std::runtime_error("DSpark graph needs an active slot with drafter caches");
    return m.active_slot->draft_cache[size_t(stage)];
}

}  // namespace

// Projects the features captured from the target layers to one normalized row per token and has
// each stage turn that row into a key of its own. captures must not be empty, and its order must
// match the one main_proj was made for, since the join puts the captures side by side.
void graph_builder::build_dspark_ring_update(const std::vector<ggml_tensor*>& captures, ggml_tensor* positions,
                                             ggml_tensor* raw_ids) {
    dsv4_model& m = model;
    const int dd = m.dspark_device;
    const int64_t K = m.head_dim;
    ggml_tensor* features = captures.front();
    for (size_t i = 1; i < captures.size(); ++i) features = ggml_concat(ctx, features, captures[i], 0);
    pin(features, dd);
    trace(features, 0, "dspark_features");
    ggml_tensor* h = rms_weighted(ggml_mul_mat(ctx, m.dspark_main_proj, features), m.dspark_main_norm);
    pin(h, dd);
    trace(h, 0, "dspark_main_normalized");
    for (int s = 0; s < m.dspark_n_stage; ++s) {
        const int l = m.dspark_first_layer + s;
        const dsv4_layer& L = m.layers[size_t(l)];
        // Each stage starts from the same h, not from the stage before it, so the stages' rows are
        // independent of each other.
        ggml_tensor* k = rms_weighted(ggml_mul_mat(ctx, L.attn_kv, h), L.attn_kv_a_norm);
        k = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, k, K, 1, nt), positions, l, false));
        if (m.is_v41) {
            trace(k, l, "dspark_committed_prequant");
            // build_dspark_attention puts the block's own keys through the same round trip, so
            // committed and fresh keys have equal precision. Changing one side alone would make
            // them differ.
            k = fused_node(kFusedQuantRoundTrip, GGML_TYPE_F32, k->ne[0], k->ne[1], k->ne[2], k->ne[3], {k}, dd, 0);
            pin(k, dd);
            trace(k, l, "dspark_committed_quantized");
        }
        // raw_ids names the ring row for each token. Nothing else in the graph consumes this
        // write, so without expand it would never run.
        expand(ggml_set_rows(ctx, draft_keys(m, s), ggml_reshape_2d(ctx, k, K, nt), raw_ids));
    }
}

// Attention of one stage over the committed ring plus the block itself. Each token has a single
// K-wide kv row that all H heads share, and attn_mha gets no separate value tensor.
ggml_tensor* graph_builder::build_dspark_attention(int stage, ggml_tensor* x, ggml_tensor* positions) {
    dsv4_model& m = model;
    const int l = m.dspark_first_layer + stage;
    const dsv4_layer& L = m.layers[size_t(l)];
    const int dd = m.dspark_device;
    // Heads are split into G output groups, so G must divide H. With H = 8, K = 16 and G = 2, hpg
    // is 4 and each group's row is 64 wide.
    const int64_t K = m.head_dim, H = m.n_head, R = m.ring_rows, G = m.n_out_group, hpg = H / G;

    ggml_tensor* qa = rms_weighted(ggml_mul_mat(ctx, L.attn_q_a, x), L.attn_q_a_norm);
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.attn_q_b, qa), K, H, nt);
    if (!m.is_v41) q = ggml_rms_norm(ctx, q, m.rms_eps);
    q = v41_rope(q, positions, l, false);
    ggml_tensor* kv = rms_weighted(ggml_mul_mat(ctx, L.attn_kv, x), L.attn_kv_a_norm);
    kv = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, kv, K, 1, nt), positions, l, false));
    if (m.is_v41) {
        kv = fused_node(kFusedQuantRoundTrip, GGML_TYPE_F32, kv->ne[0], kv->ne[1], kv->ne[2], kv->ne[3], {kv}, dd, 0);
        pin(kv, dd);
    }
    ggml_tensor* cache = draft_keys(m, stage);
    // Views the cache's R rows as [K, 1, R], so the row stride serves for both outer dimensions.
    ggml_tensor* ring = ggml_view_3d(ctx, cache, K, 1, R, cache->nb[1], cache->nb[1], 0);
    // The block's keys are joined behind a view of the ring and never stored in it, which is how a
    // draft leaves the slot's cache unchanged. The cast to F16 is there because ggml_concat needs
    // equal types.
    ggml_tensor* keys = ggml_concat(ctx, ring, ggml_cast(ctx, kv, GGML_TYPE_F16), 2);  // [K, 1, R + B]
    ggml_backend_t backend = m.backends[size_t(dd)];
    if (m.is_v41 && backend && ggml_backend_is_cpu(backend)) keys = ggml_cast(ctx, keys, GGML_TYPE_F32);
    ggml_tensor* out = attn_mha(q, keys, result.draft_mask, L.attn_sinks, 1.0f / std::sqrt(float(K)), dd);
    ggml_tensor* fin = v41_rope(ggml_reshape_3d(ctx, out, K, H, nt), positions, l, true);
    // Ends as [hpg * K, nt, G], one matrix of tokens per output group for grouped_output.
    fin = ggml_permute(ctx, ggml_reshape_3d(ctx, fin, hpg * K, G, nt), 0, 2, 1, 3);
    return grouped_output(l, fin);
}

// Runs embedding, stages, head and Markov chain for one block and leaves the two output tensors in
// result. It uses the main model's token embedding and output matrix, as the drafter loads none of
// its own.
void graph_builder::build_dspark_draft() {
    dsv4_model& m = model;
    const int dd = m.dspark_device;
    const int64_t B = nt, R = m.ring_rows, E = m.n_embd;
    if (m.n_hc != 4) throw std::runtime_error("DeepSeek graphs support four hyper-connection streams");
    if (!m.has_dspark || m.dspark_n_stage < 1) throw std::runtime_error("DSpark draft needs a drafter with stages");
    // The input flag has the allocator place the tensor up front, so that it can be filled before
    // the compute. Its memory may be reused later in a run, so it has to be written again for each
    // draft.
    auto input = [&](ggml_tensor* t, const char* name) {
        ggml_set_name(t, name);
        ggml_set_input(t);
        pin(t, dd);
        return t;
    };
    result.draft_tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "inp_ds_tokens");
    result.draft_positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "inp_ds_pos");
    result.draft_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, R + B, B), "inp_ds_mask");
    ggml_tensor* emb = ggml_get_rows(ctx, m.token_embd, result.draft_tokens);
    pin(emb, dd);
    // Each of the four streams starts as a copy of the token embedding: [E, 1, B] becomes [E, 4,
    // B].
    ggml_tensor* streams = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, emb, E, 1, B), E, m.n_hc, B, 1);
    pin(streams, dd);

    // On V4.1 the gates alternate: attention fills gates_a and receives the gates_b of the
    // previous stage, and the FFN fills gates_b and receives gates_a. In the first stage gates_b
    // is still null.
    ggml_tensor* gates_a = nullptr;
    ggml_tensor* gates_b = nullptr;
    for (int s = 0; s < m.dspark_n_stage; ++s) {
        const int l = m.dspark_first_layer + s;
        const dsv4_layer& L = m.layers[size_t(l)];
        ggml_tensor* post = nullptr;
        ggml_tensor* comb = nullptr;
        ggml_tensor* in = build_hc_pre(streams, L.hc_attn_fn, L.hc_attn_scale, L.hc_attn_base, &post, &comb, dd,
                                       m.is_v41 ? &gates_a : nullptr, m.is_v41 ? gates_b : nullptr);
        in = rms_weighted(in, L.attn_norm);
        streams = build_hc_post(build_dspark_attention(s, in, result.draft_positions), streams, post, comb);
        streams = build_ffn_site(l, streams, dd, m.is_v41 ? &gates_b : nullptr, m.is_v41 ? gates_a : nullptr, nullptr);
    }

    // gates_b now comes from the last stage's FFN. The check for at least one stage is what
    // guarantees that it is set.
    ggml_tensor* hidden = m.is_v41 ? hc_mix(streams, ggml_cont(ctx, gates_b))
                                   : build_hc_head_w(streams, m.dspark_hc_head_fn, m.dspark_hc_head_scale,
                                                     m.dspark_hc_head_base);
    hidden = ggml_reshape_2d(ctx, hidden, E, B);
    pin(hidden, dd);
    // Only the logits use the normalized rows. The confidence head below reads hidden before this
    // norm.
    ggml_tensor* logits = ggml_mul_mat(ctx, m.output, rms_weighted(hidden, m.dspark_norm));
    ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
    pin(logits, dd);

    // Each draft token is the argmax of its logits plus a Markov bias from the token
    // before it, so the chain runs token by token inside the graph.
    ggml_tensor* prev = ggml_view_1d(ctx, result.draft_tokens, 1, 0);
    ggml_tensor* toks = nullptr;
    ggml_tensor* conf = nullptr;
    // Logits row i yields the token after block position i. For B = 4, row 0 is biased by the
    // input token and gives draft 0, row 1 is biased by draft 0, and so on, four drafts in all.
    // Each pass adds about a dozen nodes, some 800 for a block of 64, which count towards
    // kDraftNodes.
    for (int64_t i = 0; i < B; ++i) {
        ggml_tensor* mk = ggml_get_rows(ctx, m.dspark_markov_w1, prev);  // [rank, 1]
        ggml_tensor* bias = ggml_mul_mat(ctx, m.dspark_markov_w2, mk);  // [n_vocab, 1]
        ggml_mul_mat_set_prec(bias, GGML_PREC_F32);
        ggml_tensor* col = ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1], size_t(i) * logits->nb[1]);
        ggml_tensor* tok = ggml_argmax(ctx, ggml_add(ctx, col, bias));  // I32 [1]
        ggml_tensor* h = ggml_view_2d(ctx, hidden, E, 1, hidden->nb[1], size_t(i) * hidden->nb[1]);
        // mk is the row of the preceding token, so a confidence depends on the token before the
        // draft and not on the draft itself. The order, hidden then mk, is fixed by the layout of
        // the E + rank weights.
        ggml_tensor* feat = ggml_concat(ctx, ggml_cont(ctx, h), mk, 0);  // [E + rank, 1]
        ggml_tensor* c = ggml_sigmoid(ctx, ggml_mul_mat(ctx, m.dspark_conf, feat));  // [1, 1]
        for (ggml_tensor* t : {mk, bias, tok, c}) pin(t, dd);
        toks = toks ? ggml_concat(ctx, toks, tok, 0) : tok;
        conf = conf ? ggml_concat(ctx, conf, ggml_reshape_1d(ctx, c, 1), 0) : ggml_reshape_1d(ctx, c, 1);
        // This makes the next pass depend on the token just chosen, so the passes cannot be
        // reordered.
        prev = tok;
    }
    ggml_set_name(toks, "ds_toks");
    // The output flag keeps later nodes from reusing this memory, so the values can still be read
    // after the compute.
    ggml_set_output(toks);
    ggml_set_name(conf, "ds_conf");
    ggml_set_output(conf);
    result.draft_out_tokens = toks;
    result.draft_out_confidence = conf;
    expand(toks);
    expand(conf);
    if (m.is_v41) v41_precision_pass();
}

}  // namespace vxg_dsv4
