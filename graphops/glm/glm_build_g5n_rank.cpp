// The rank-local glm5next graph: one rank's heads and experts, cut after every attention
// or KDA output and every routed-expert output, whose partial sums the ranks add before
// the next segment. Hyper-connection mixing, the shared expert and dense FFNs run whole
// on every rank, so no other sum is needed.
#include <algorithm>
#include <cstdio>

#include "glm/glm_graph_builder.h"

namespace vxg_glm {

// Each layer runs in the same order: pre-mixing, token mixer, boundary, post-mixing, then the same
// again around the FFN, with streams carrying the result to the next layer.
void graph_builder::build_g5n_rank(int rank) {
    const glm_hparams& hp = model.hparams;
    graph_build_result& r = *result;
    const int d = rank_place(rank, model.n_gpu);
    const bool any_mla = std::any_of(model.layers.begin(), model.layers.begin() + hp.n_layer,
                                     [](const glm_layer& l) { return !l.is_kda; });
    if (any_mla) g5n_attention_inputs(d);
    char name[64];
    std::snprintf(name, sizeof name, "inp_tokens.%d", d);
    r.inp_tokens[d] = new_input(GGML_TYPE_I32, n_tokens, 0, name, d);
    std::snprintf(name, sizeof name, "inp_pos.%d", d);
    r.inp_pos[d] = new_input(GGML_TYPE_I32, n_tokens, 0, name, d);
    // The condition matches the one around g5n_outputs at the end; the other ranks never pick
    // output rows.
    if (rank == 0 && r.want_logits) r.out_ids = new_input(GGML_TYPE_I32, r.n_outputs, 0, "inp_out_ids", d);

    ggml_tensor* embd = model.tok_embd_rank[rank] != nullptr ? model.tok_embd_rank[rank] : model.tok_embd;
    ggml_tensor* streams = g5n_embedding(embd, r.inp_tokens[d], d);
    // Expanding here fixes the place of t in the node order, so nodes added afterwards fall into a
    // later segment.
    auto boundary = [&](ggml_tensor* t) {
        ggml_build_forward_expand(graph, t);
        r.boundaries.push_back(t);
        r.plan.boundary.push_back(t);
    };
    for (int il = 0; il < hp.n_layer; ++il) {
        const glm_layer& layer = model.layers[size_t(il)];
        const glm_layer_rank& w = layer.ranks[rank];
        ggml_tensor *post = nullptr, *comb = nullptr;
        ggml_tensor* x = build_hc_pre(streams, w.hc_attn_fn, w.hc_attn_scale, w.hc_attn_base, &post, &comb);
        // The mixer output does not depend on post and comb. Without this expand they would first
        // be reached through build_hc_post and land behind the boundary.
        for (ggml_tensor* t : {streams, post, comb}) ggml_build_forward_expand(graph, t);
        ggml_tensor* a = g5n_token_mixer(il, rank, rms_norm(x, w.attn_norm), r.inp_pos[d]);
        boundary(a);
        ggml_tensor* mid = build_hc_post(a, streams, post, comb);
        ggml_tensor *post2 = nullptr, *comb2 = nullptr;
        ggml_tensor* x2 = build_hc_pre(mid, w.hc_ffn_fn, w.hc_ffn_scale, w.hc_ffn_base, &post2, &comb2);
        for (ggml_tensor* t : {mid, post2, comb2}) ggml_build_forward_expand(graph, t);
        ggml_tensor* h = rms_norm(x2, w.ffn_norm);
        ggml_tensor* s = nullptr;
        if (layer.is_moe) {
            s = build_moe(il, rank, h);
            boundary(s);
            // Added only after the boundary: every rank computes the whole shared expert, so with
            // two ranks the sum would count it twice.
            if (ggml_tensor* shared = build_shexp(il, rank, h)) s = ggml_add(ctx, s, shared);
        } else {
            s = build_dense_ffn(il, rank, h);
        }
        streams = build_hc_post(s, mid, post2, comb2);
    }
    if (rank == 0 && r.want_logits) {
        g5n_outputs(streams);
    } else {
        // Nothing else reaches the nodes behind the last boundary, so without this expand the
        // final post-mixing would be missing from the graph.
        ggml_build_forward_expand(graph, streams);
    }
}

}  // namespace vxg_glm
