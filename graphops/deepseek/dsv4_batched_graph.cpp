// The batched-decode graph: one decode token for each of n member slots in one graph.
// The weight products run once over all n rows; everything that touches a cache (key
// rows, compressors, selection, attention) runs per member against that member's slot.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "deepseek/dsv4_batched.h"
#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"

namespace vxg_dsv4 {

// Members reach their caches through this lookup. An unknown slot id throws from at(), and a layer
// index past the slot's layers throws here; a negative l becomes a huge size_t and throws too. The
// returned reference points into storage the slot owns, so it must not outlive that slot's layers.
const dsv4_slot_layer& batched_slot_layer(dsv4_model& m, int32_t slot_id, int l) {
    const dsv4_slot& s = *m.slots.at(slot_id);
    if (size_t(l) >= s.layers.size()) throw std::runtime_error("DeepSeek batched slot has no such layer");
    return s.layers[size_t(l)];
}

// x holds one row per member. Projections and the finishing node run over the n rows together,
// while the loop in between works on one member's slot at a time and joins the outputs along axis
// 1. Row i of x, of positions and of the joined output must therefore belong to batch_slots[i].
ggml_tensor* graph_builder::build_attention_batched(int l, ggml_tensor* x, ggml_tensor* positions) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int d = L.device;
    // The layer's compression ratio picks its key set: 4 adds fine compressed rows with an index,
    // 128 adds coarse ones, and the remaining layers attend to the raw ring alone.
    const int r = bd_layer_ratio(model, l);
    const int64_t K = model.head_dim, H = model.n_head, R = model.ring_rows, P = model.n_rot;
    const int64_t G = model.n_out_group, hpg = H / G, n = nt;
    const size_t di = size_t(d);

    // The normed low-rank query stays a tensor of its own because the sparse branch hands its rows
    // to the index search as well as to the query projection.
    ggml_tensor* qa = rms_weighted(ggml_mul_mat(ctx, L.attn_q_a, x), L.attn_q_a_norm);
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.attn_q_b, qa), K, H, n);
    ggml_tensor* kv = ggml_mul_mat(ctx, L.attn_kv, x);
    ggml_tensor* tab = r == 0 ? model.rope_tab_raw[di] : model.rope_tab_comp[di];
    struct compressor_rows {
        ggml_tensor* keys = nullptr;
        ggml_tensor* scores = nullptr;
    };
    // Computes the compressor keys and gate scores for n rows at once. The scores gain a row of
    // ape looked up by state_pos, which holds a position within the window for each member, since
    // members in one batch can stand at different points of their windows.
    auto compressor = [&](ggml_tensor* kv_w, ggml_tensor* gate_w, ggml_tensor* ape, ggml_tensor* state_pos) {
        return compressor_rows{ggml_mul_mat(ctx, kv_w, x),
                               ggml_add(ctx, ggml_mul_mat(ctx, gate_w, x), ggml_get_rows(ctx, ape, state_pos))};
    };
    compressor_rows csa, lid, hca;
    // Ratio 4 needs two independent compressors that share the same window positions: one yields
    // the keys attention reads, the other the keys the index search ranks.
    if (r == 4) {
        ggml_tensor* sp = result.csa_inputs[di].state_pos;
        csa = compressor(L.attn_compressor_kv, L.attn_compressor_gate, L.attn_compressor_ape, sp);
        lid = compressor(L.indexer_compressor_kv, L.indexer_compressor_gate, L.indexer_compressor_ape, sp);
    } else if (r == 128) {
        hca = compressor(L.attn_compressor_kv, L.attn_compressor_gate, L.attn_compressor_ape,
                         result.hca_inputs[di].state_pos);
    }

    ggml_tensor* out = nullptr;
    for (size_t i = 0; i < result.batch_slots.size(); ++i) {
        const auto [B, S, pos] = bd_member_at(model, result, ctx, positions, i, l);
        const int64_t row = int64_t(i);
        // The node gets the raw cache and the ring slot next to the query and key rows of this
        // member, so it depends on per-slot state and cannot be shared across the batch.
        ggml_tensor* qi = fused_node(
            kFusedAttnPrep, GGML_TYPE_F32, K, H, 1, 1,
            {bd_token(ctx, q, 2, row), bd_token(ctx, kv, 1, row), L.attn_kv_a_norm, tab, pos, S.raw_k, B.ring_slot[di]},
            d, int32_t(P), 0, 0, 0, model.rms_eps);
        // Expanding now fixes the node's place in the graph. The raw key view below is taken from
        // S.raw_k and not from this node's result, so it carries no dependency that would order
        // the two.
        expand(qi);
        // Adds one compressor step to the graph. The result is a 1x1 tensor that nothing reads, so
        // without expand the step would drop out of the graph. The packed meta tensor has no
        // header: the op learns where its sections end from the write count, ratio and segment
        // count, and from the persist count, which travels in the float parameter after the
        // epsilon.
        auto compress = [&](const compressor_rows& c, ggml_tensor* sk, ggml_tensor* ss, ggml_tensor* norm,
                            ggml_tensor* meta, ggml_tensor* cache, const comp_plan& plan, int32_t ratio,
                            int32_t segments) {
            expand(fused_node(kFusedCompressor, GGML_TYPE_F32, 1, 1, 1, 1,
                              {bd_token(ctx, c.keys, 1, row), bd_token(ctx, c.scores, 1, row), sk, ss, norm,
                               model.rope_tab_comp[di], meta, cache},
                              d, int32_t(plan.write_idxs.size()), ratio, segments, int32_t(P), model.rms_eps,
                              float(plan.persist_src.size())));
        };
        ggml_tensor* raw = bd_leading_rows(ctx, S.raw_k, R);
        ggml_tensor* keys = raw;
        ggml_tensor* mask = B.raw_mask[di];
        // Both compressors are expanded before the key views below are built, because those views
        // name the caches directly and do not depend on the compressor nodes.
        if (r == 4) {
            compress(csa, S.state_kv, S.state_score, L.attn_compressor_norm, B.csa_meta[di], S.comp_k, B.csa_plan, 4,
                     2);
            compress(lid, S.index_state_kv, S.index_state_score, L.indexer_compressor_norm, B.lid_meta[di], S.index_k,
                     B.lid_plan, 4, 2);
            // A dense member attends to the raw rows followed by the first n_comp compressed rows.
            // Keys grow along axis 2 and the mask along axis 0, and both must use the same order
            // or mask columns would apply to the wrong keys.
            if (B.dense) {
                keys = ggml_concat(ctx, raw, bd_leading_rows(ctx, S.comp_k, B.csa_plan.n_comp), 2);
                mask = ggml_concat(ctx, mask, B.csa_mask[di], 0);
            } else {
                // A sparse member ranks the index rows and keeps the best ones. The length of sel
                // must equal min(n_comp, top_k), because create_batched_inputs sized gather_mask
                // as R plus that number.
                ggml_tensor* sel = bd_lid_top_k(l, S.index_k, bd_token(ctx, qa, 1, row), bd_token(ctx, x, 1, row),
                                                pos, B.lid_mask[di], B.lid_plan.n_comp);
                // Gathered keys put the R raw rows first and the selected compressed rows after
                // them; the last argument passes R as that boundary.
                keys = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, R + sel->ne[0], 1, {S.raw_k, S.comp_k, sel},
                                  d, int32_t(R));
                mask = B.gather_mask[di];
            }
        } else if (r == 128) {
            // Coarse layers use windows of 128 with a single read segment, where ratio 4 passes
            // two. They have no index, so the n_comp coarse rows are appended whole.
            compress(hca, S.state_kv, S.state_score, L.attn_compressor_norm, B.hca_meta[di], S.coarse_k, B.hca_plan,
                     128, 1);
            keys = ggml_concat(ctx, raw, bd_leading_rows(ctx, S.coarse_k, B.hca_plan.n_comp), 2);
            mask = ggml_concat(ctx, mask, B.hca_mask[di], 0);
        }
        // Scores are scaled by the inverse root of the head size; K = 64 gives 0.125.
        ggml_tensor* o = attn_mha(qi, keys, mask, L.attn_sinks, 1.0f / std::sqrt(float(K)), -1);
        // Outputs are appended in member order, which the finishing node relies on when it pairs
        // them with the rows of positions.
        out = out ? ggml_concat(ctx, out, o, 1) : o;
    }
    // The finishing node returns the heads split into G groups, shaped [hpg * K, n, G] for
    // grouped_output. With H = 64, G = 8 and K = 128, a group row holds 8 * 128 = 1024 values.
    ggml_tensor* fin = fused_node(kFusedAttnFinish, GGML_TYPE_F32, hpg * K, n, G, 1, {out, tab, positions}, d,
                                  int32_t(P), int32_t(G), int32_t(K));
    return grouped_output(l, fin);
}

namespace {

// Makes named input tensors pinned to one backend index. It keeps a reference to the builder, so
// it must not outlive it.
struct batched_input_maker {
    graph_builder& b;
    int d;
    // An ne1 of 0 asks for a 1-D tensor. The device index is appended to the name because the same
    // input is created once per device in use.
    ggml_tensor* make(ggml_type type, int64_t ne0, int64_t ne1, const char* name) const {
        ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(b.ctx, type, ne0, ne1) : ggml_new_tensor_1d(b.ctx, type, ne0);
        ggml_format_name(t, "%s.%d", name, d);
        ggml_set_input(t);
        b.pin(t, d);
        return t;
    }
    // Prefixes the member index so names stay distinct within a batch: member 2's raw_mask on
    // device 0 becomes bd2_raw_mask.0.
    ggml_tensor* member(ggml_type type, int64_t ne0, int64_t ne1, size_t j, const char* what) const {
        char name[64];
        std::snprintf(name, sizeof(name), "bd%zu_%s", j, what);
        return make(type, ne0, ne1, name);
    }
};

// Rounds a non-negative count up to a multiple of 256: 1 gives 256, 256 stays 256, and 257 gives
// 512.
int64_t roundup256(int64_t v) { return (v + 255) / 256 * 256; }

// Must agree with the length pack_comp_meta produces. One ratio-4 window with overlap reads 8
// rows; with one write and one persisted row that makes 8 + 2 * (1 + 1) = 12 entries. An empty
// plan still takes one entry, so the tensor has a size.
int64_t packed_length(const comp_plan& p) {
    return std::max<int64_t>(1, int64_t(p.read_idxs.size() + 2 * (p.write_idxs.size() + p.persist_src.size())));
}

}  // namespace

// Sizes come from the members' plans and flags, so these must be filled in beforehand, and a later
// run can reuse the graph only with plans of the same counts.
void graph_builder::create_batched_inputs() {
    dsv4_model& m = model;
    const int D = m.n_dev;
    const int64_t n = nt, R = m.ring_rows, top_k = m.indexer_top_k;
    // Index 0 is marked even if no layer sits there, because the token embedding lookup reads
    // tokens[0]. Devices without layers keep null inputs, which is how the input writer knows to
    // skip them.
    std::vector<bool> used(size_t(D + 1), false);
    used[0] = true;
    for (int l = 0; l < m.n_layer; ++l) used[size_t(m.layers[size_t(l)].device)] = true;
    for (int d = 0; d <= D; ++d) {
        if (!used[size_t(d)]) continue;
        const batched_input_maker in{*this, d};
        const size_t di = size_t(d);
        ggml_backend_t backend = m.layer_backends[di];
        result.tokens[di] = in.make(GGML_TYPE_I32, n, 0, "inp_tokens");
        result.positions[di] = in.make(GGML_TYPE_I32, n, 0, "inp_pos");
        if (!m.is_v41) {
            result.csa_inputs[di].state_pos = in.make(GGML_TYPE_I32, n, 0, "inp_csa_state_pos");
            result.hca_inputs[di].state_pos = in.make(GGML_TYPE_I32, n, 0, "inp_hca_state_pos");
        }
        for (size_t j = 0; j < result.batch_slots.size(); ++j) {
            bd_slot_state& B = result.batch_slots[j];
            B.ring_slot[di] = in.member(GGML_TYPE_I64, 1, 0, j, "raw_idxs");
            B.raw_mask[di] = in.member(GGML_TYPE_F16, R, 1, j, "raw_mask");
            if (m.is_v41) {
                if (B.gather) {
                    // A compact member gathers W raw rows instead of the whole ring, with W chosen
                    // so that W + top_k is a multiple of 256. A window of 128 and top_k of 512
                    // give 640, rounded to 768, so W is 256.
                    const int64_t W = B.compact ? roundup256(m.sliding_window + top_k) - top_k : R;
                    B.gather_mask[di] = in.member(GGML_TYPE_F16, W + top_k, 1, j, "gather_mask");
                    // Left null for members that are not compact; attention takes the null to mean
                    // that the full ring is used.
                    if (B.compact) B.raw_window_ids[di] = in.member(GGML_TYPE_I32, W, 0, j, "raw_read_idxs");
                }
                const std::pair<const char*, const comp_plan*> plans[] = {
                    {"csa", &B.csa_plan}, {"hca", &B.hca_plan}, {"lid", &B.lid_plan}};
                std::array<plan_inputs, kMaxBackendIndices>* records[] = {&B.csa_inputs, &B.hca_inputs,
                                                                          &B.lid_inputs};
                for (size_t k = 0; k < 3; ++k) {
                    // The arguments ask for one token row and for separate tensors instead of a
                    // packed one. Names made there hold just the label and device, so they would
                    // repeat across members; the loop below renames them.
                    plan_inputs p =
                        create_plan_inputs(ctx, *plans[k].second, 1, plans[k].first, d, false, result.sched, backend);
                    p.state_pos = nullptr;  // V4.1 compressors take no position rows
                    for (auto [t, what] : {std::pair{p.persist_src, "persist_src"}, {p.persist_dst, "persist_dst"},
                                           {p.read_idxs, "read_idxs"}, {p.write_idxs, "write_idxs"},
                                           {p.write_pos, "write_pos"}, {p.mask, "mask"}})
                        if (t) ggml_format_name(t, "bd%zu_%s_%s.%d", j, plans[k].first, what, d);
                    (*records[k])[di] = p;
                }
                // A V4.1 member is complete here. The packed meta tensors and masks that follow
                // belong to the other attention path.
                continue;
            }
            B.csa_meta[di] = in.member(GGML_TYPE_I32, packed_length(B.csa_plan), 0, j, "csa_meta");
            B.lid_meta[di] = in.member(GGML_TYPE_I32, packed_length(B.lid_plan), 0, j, "lid_meta");
            B.hca_meta[di] = in.member(GGML_TYPE_I32, packed_length(B.hca_plan), 0, j, "hca_meta");
            B.hca_mask[di] = in.member(GGML_TYPE_F16, B.hca_plan.n_comp, 1, j, "hca_mask");
            if (B.dense) {
                B.csa_mask[di] = in.member(GGML_TYPE_F16, B.csa_plan.n_comp, 1, j, "csa_mask");
            } else {
                // A search cannot return more rows than exist, so 256 compressed rows with a top_k
                // of 512 give a gather mask of R + 256 columns.
                const int64_t picked = std::min<int64_t>(B.lid_plan.n_comp, top_k);
                B.lid_mask[di] = in.member(GGML_TYPE_F16, B.lid_plan.n_comp, 1, j, "lid_mask");
                B.gather_mask[di] = in.member(GGML_TYPE_F16, R + picked, 1, j, "gather_mask");
            }
        }
    }
    // Row ids are created on device D - 1, and the name is then reset to the plain one without a
    // device suffix.
    result.output_rows = batched_input_maker{*this, D - 1}.make(GGML_TYPE_I32, n, 0, "inp_out_ids");
    ggml_set_name(result.output_rows, "inp_out_ids");
    if (m.is_v41) create_engram_inputs();
}

// Streams have the shape [n_embd, n_hc, n]. Each layer runs attention and then the feed-forward
// part, both wrapped in a pre step that mixes the streams into one input and a post step that
// folds the result back.
ggml_tensor* graph_builder::build_batched_layers(ggml_tensor** gates_out) {
    dsv4_model& m = model;
    const int64_t n = nt;
    ggml_tensor* emb = ggml_get_rows(ctx, m.token_embd, result.tokens[0]);
    pin(emb, 0);
    // The embedding gets a length-1 axis that is repeated, so the streams of a member start out as
    // identical copies.
    ggml_tensor* streams = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, emb, m.n_embd, 1, n), m.n_embd, m.n_hc, n, 1);
    ggml_tensor* gates_a = nullptr;
    ggml_tensor* gates_b = nullptr;
    const bool v41 = m.is_v41;
    int previous = 0;
    for (int l = 0; l < m.n_layer; ++l) {
        const dsv4_layer& L = m.layers[size_t(l)];
        const int d = L.device;
        // Pinning at a device change puts the handover on the streams tensor, before any node of
        // the new layer uses it.
        if (d != previous) pin(streams, d);
        previous = d;
        if (v41) streams = build_engram(l, streams);
        ggml_tensor* post = nullptr;
        ggml_tensor* comb = nullptr;
        // For V4.1 the two gates alternate: attention receives the gates from the previous layer's
        // feed-forward step and fills gates_a, which that layer's feed-forward step then receives.
        // The first layer starts with null.
        ggml_tensor* in = build_hc_pre(streams, L.hc_attn_fn, L.hc_attn_scale, L.hc_attn_base, &post, &comb, d,
                                       v41 ? &gates_a : nullptr, v41 ? gates_b : nullptr);
        in = rms_weighted(in, L.attn_norm);
        ggml_tensor* positions = result.positions[size_t(d)];
        ggml_tensor* attn =
            v41 ? build_attention_v41_batched(l, in, positions) : build_attention_batched(l, in, positions);
        // Must come before the next pre step, which overwrites post and comb with the feed-forward
        // values.
        streams = build_hc_post(attn, streams, post, comb);
        in = build_hc_pre(streams, L.hc_ffn_fn, L.hc_ffn_scale, L.hc_ffn_base, &post, &comb, d,
                          v41 ? &gates_b : nullptr, v41 ? gates_a : nullptr);
        // Streams, post and comb enter the graph ahead of the feed-forward nodes, although they
        // are not consumed until the post step after them.
        expand(streams);
        expand(post);
        expand(comb);
        in = rms_weighted(in, L.ffn_norm);
        ggml_tensor* shared = build_shexp(l, in);
        streams = build_hc_post(build_moe(l, in, result.tokens[size_t(d)], shared), streams, post, comb);
    }
    *gates_out = gates_b;
    // The gates handed back stay null unless the model is V4.1.
    return streams;
}

// Inputs are created first because the layers pick their token, position and member tensors out of
// result.
void graph_builder::build_batched() {
    if (model.n_hc != 4) throw std::runtime_error("DeepSeek graphs support four hyper-connection streams");
    create_batched_inputs();
    ggml_tensor* gates = nullptr;
    ggml_tensor* streams = build_batched_layers(&gates);
    build_head(streams, gates, nt);
}

void graph_builder::build_batched_v41() {
    if (model.n_hc != 4) throw std::runtime_error("DeepSeek graphs support four hyper-connection streams");
    const size_t n = result.batch_slots.size();
    // Selection state is kept per member and carried from layer to layer during the build. It is
    // cleared here so that tensors from an earlier graph cannot leak in and a consumer built
    // before its source sees null.
    bd_selection.assign(n, nullptr);
    bd_mask.assign(n, nullptr);
    bd_candidate_mask.assign(n, nullptr);
    create_batched_inputs();
    ggml_tensor* gates = nullptr;
    ggml_tensor* streams = build_batched_layers(&gates);
    build_head(streams, gates, nt);
    // Runs last, once the layers and the head have added their nodes.
    v41_precision_pass();
}

}  // namespace vxg_dsv4
