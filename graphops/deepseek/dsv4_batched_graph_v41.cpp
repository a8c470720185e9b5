// V4.1 batched-decode attention: the single-token algorithm per member, with the
// projections, rotations and quantisation round trips done once over all rows.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "deepseek/dsv4_batched.h"
#include "deepseek/dsv4_model_graph.h"
#include "ggml-cpu.h"

namespace vxg_dsv4 {

namespace {

int layer_ratio(const dsv4_model& m, int l) {
    return l >= 0 && size_t(l) < m.compress_ratios.size() ? m.compress_ratios[size_t(l)] : 0;
}

ggml_tensor* leading_rows(ggml_context* ctx, ggml_tensor* cache, int64_t n) {
    return ggml_view_3d(ctx, cache, cache->ne[0], 1, n, cache->nb[1], cache->nb[1], 0);
}

// Token i of a tensor whose last used axis (ne[axis]) runs over tokens, that axis of length 1.
ggml_tensor* token_slice(ggml_context* ctx, ggml_tensor* t, int axis, int64_t i) {
    if (axis == 1) return ggml_view_2d(ctx, t, t->ne[0], 1, t->nb[1], size_t(i) * t->nb[1]);
    return ggml_view_3d(ctx, t, t->ne[0], t->ne[1], 1, t->nb[1], t->nb[2], size_t(i) * t->nb[2]);
}

}  // namespace

ggml_tensor* graph_builder::build_attention_v41_batched(int l, ggml_tensor* x, ggml_tensor* positions) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int d = L.device;
    const size_t di = size_t(d);
    const int r = layer_ratio(model, l);
    const int64_t K = model.head_dim, H = model.n_head, R = model.ring_rows, G = model.n_out_group, hpg = H / G;
    const int64_t D = model.indexer_head_dim, IH = model.indexer_n_head, top_k = model.indexer_top_k, n = nt;
    auto round_trip = [&](ggml_tensor* t, int32_t format, int device) {
        ggml_tensor* out = fused_node(kFusedQuantRoundTrip, GGML_TYPE_F32, t->ne[0], t->ne[1], t->ne[2], t->ne[3],
                                      {t}, device, format);
        pin(out, device);
        return out;
    };

    ggml_tensor* qr = rms_weighted(ggml_mul_mat(ctx, L.attn_q_a, x), L.attn_q_a_norm);
    ggml_tensor* q = v41_rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.attn_q_b, qr), K, H, n), positions, l, false);
    ggml_tensor* kv = rms_weighted(ggml_mul_mat(ctx, L.attn_kv, x), L.attn_kv_a_norm);
    kv = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, kv, K, 1, n), positions, l, false));
    kv = ggml_reshape_2d(ctx, round_trip(kv, 0, d), K, n);

    const int cs = L.comp_source >= 0 ? L.comp_source : l;
    const int is = L.indexer_source >= 0 ? L.indexer_source : l;
    const int cs_device = model.layers[size_t(cs)].device;
    ggml_tensor* comp_keys = nullptr;
    ggml_tensor* comp_scores = nullptr;
    if (r != 0 && cs == l) {
        comp_keys = ggml_mul_mat(ctx, L.attn_compressor_kv, x);
        if (r == 1)
            comp_keys = rms_weighted(comp_keys, L.attn_compressor_norm);
        else
            comp_scores = ggml_mul_mat(ctx, L.attn_compressor_gate, x);
    }
    ggml_tensor* iq = nullptr;
    ggml_tensor* iw = nullptr;
    if (r != 0 && is == l) {
        iq = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.indexer_attn_q_b, qr), D, IH, n);
        iq = round_trip(ggml_cont(ctx, v41_rope(iq, positions, l, false)), 1, d);
        iw = ggml_scale(ctx, ggml_mul_mat(ctx, L.indexer_proj, x), 1.0f / std::sqrt(float(IH * D)));
    }

    ggml_tensor* out = nullptr;
    for (size_t i = 0; i < result.batch_slots.size(); ++i) {
        const bd_slot_state& B = result.batch_slots[i];
        const dsv4_slot_layer& S = batched_slot_layer(model, B.slot_id, l);
        const int64_t row = int64_t(i);
        ggml_tensor* pos = ggml_view_1d(ctx, positions, 1, size_t(row) * positions->nb[0]);
        expand(ggml_set_rows(ctx, S.raw_k, token_slice(ctx, kv, 1, row), B.ring_slot[di]));
        ggml_tensor* keys = leading_rows(ctx, S.raw_k, R);
        ggml_tensor* mask = B.raw_mask[di];
        if (r != 0) {
            const bool fine = r == 2;
            const plan_inputs& in = fine ? B.csa_inputs[di] : B.hca_inputs[di];
            const comp_plan& plan = fine ? B.csa_plan : B.hca_plan;
            const dsv4_slot_layer& C = batched_slot_layer(model, B.slot_id, cs);
            if (cs == l) {
                ggml_tensor* ki = token_slice(ctx, comp_keys, 1, row);
                ggml_tensor* latent = nullptr;
                if (r == 1) {
                    latent = ki;
                } else {
                    ggml_tensor* si = token_slice(ctx, comp_scores, 1, row);
                    if (in.write_idxs) {
                        const int64_t b = in.write_idxs->ne[0];
                        ggml_tensor* src_k = ggml_concat(ctx, S.state_kv, ki, 1);
                        ggml_tensor* src_s = ggml_concat(ctx, S.state_score, si, 1);
                        ggml_tensor* gk = ggml_reshape_3d(ctx, ggml_get_rows(ctx, src_k, in.read_idxs), K, r, b);
                        ggml_tensor* gs = ggml_reshape_3d(ctx, ggml_get_rows(ctx, src_s, in.read_idxs), K, r, b);
                        latent =
                            rms_weighted(ggml_reshape_2d(ctx, softmax_pool(gk, gs), K, b), L.attn_compressor_norm);
                        expand(latent);
                    }
                    if (!plan.persist_src.empty()) {
                        expand(ggml_set_rows(ctx, S.state_kv, ggml_get_rows(ctx, ki, in.persist_src), in.persist_dst));
                        expand(
                            ggml_set_rows(ctx, S.state_score, ggml_get_rows(ctx, si, in.persist_src), in.persist_dst));
                    }
                }
                if (latent && in.write_idxs && in.write_pos) {
                    const int64_t b = latent->ne[1];
                    ggml_tensor* ik = rms_weighted(ggml_mul_mat(ctx, L.indexer_k, latent), L.indexer_k_norm);
                    ik = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, ik, D, 1, b), in.write_pos, l, false));
                    ik = round_trip(ik, 1, d);
                    expand(ggml_set_rows(ctx, S.index_k, ggml_reshape_2d(ctx, ik, D, b), in.write_idxs));
                    ggml_tensor* ck = ggml_cont(
                        ctx, v41_rope(ggml_reshape_3d(ctx, ggml_cont(ctx, latent), K, 1, b), in.write_pos, l, false));
                    ck = round_trip(ck, 2, d);
                    expand(ggml_set_rows(ctx, S.comp_k, ggml_reshape_2d(ctx, ck, K, b), in.write_idxs));
                }
            }
            if (is == l) {
                if (in.n_comp > top_k) {
                    ggml_tensor* ikeys = leading_rows(ctx, C.index_k, in.n_comp);
                    ggml_tensor* imask = in.mask;
                    if (bd_candidate_mask[i] && l > model.candidate_source_layer)
                        imask = ggml_add(ctx, imask, bd_candidate_mask[i]);
                    ggml_tensor* scores = ggml_lightning_indexer(ctx, ggml_cont(ctx, token_slice(ctx, iq, 2, row)),
                                                                 ikeys,
                                                                 ggml_cont(ctx, token_slice(ctx, iw, 1, row)), imask);
                    const int64_t block = model.candidate_block_size;
                    if (l == model.candidate_source_layer && block > 0 && in.n_comp > model.candidate_top_k * block) {
                        const int64_t blocks = (in.n_comp + block - 1) / block;
                        ggml_tensor* bm =
                            fused_node(kFusedBlockMax, GGML_TYPE_F32, blocks, 1, 1, 1, {scores, pos}, d, int32_t(block));
                        ggml_tensor* top = ggml_cont(
                            ctx, ggml_argsort_top_k(ctx, bm, int(std::min<int64_t>(blocks, model.candidate_top_k))));
                        bd_candidate_mask[i] = fused_node(kFusedBlockMask, GGML_TYPE_F16, in.n_comp, 1, 1, 1, {bm, top},
                                                          d, int32_t(block));
                    }
                    bd_selection[i] =
                        ggml_cont(ctx, ggml_argsort_top_k(ctx, scores, int(std::min<int64_t>(in.n_comp, top_k))));
                    bd_mask[i] = B.gather ? nullptr : build_top_k_mask(in.mask, bd_selection[i]);
                } else {
                    bd_selection[i] = nullptr;
                    bd_mask[i] = in.mask;
                }
            }
            if (B.gather) {
                if (!bd_selection[i] || bd_selection[i]->ne[0] != top_k)
                    throw std::runtime_error("V4.1 index source has not published a complete sparse selection");
                ggml_tensor* raw_part = S.raw_k;
                int64_t raw_rows = R;
                if (ggml_tensor* ids = B.raw_window_ids[di]) {
                    raw_part = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, ids->ne[0], 1, {S.raw_k, S.raw_k, ids},
                                          d, 0);
                    pin(raw_part, d);
                    raw_rows = ids->ne[0];
                }
                keys = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, raw_rows + top_k, 1,
                                  {raw_part, C.comp_k, bd_selection[i]}, cs_device, int32_t(raw_rows));
                pin(keys, cs_device);
                mask = B.gather_mask[di];
            } else {
                if (!bd_mask[i]) throw std::runtime_error("V4.1 index source has not published its selection");
                keys = ggml_concat(ctx, keys, leading_rows(ctx, C.comp_k, in.n_comp), 2);
                mask = ggml_concat(ctx, mask, bd_mask[i], 0);
            }
        }
        ggml_backend_t backend = model.backends[di];
        if (backend && ggml_backend_is_cpu(backend)) keys = ggml_cast(ctx, keys, GGML_TYPE_F32);
        ggml_tensor* qi = token_slice(ctx, q, 2, row);
        ggml_tensor* o = attn_mha(qi, keys, mask, L.attn_sinks, 1.0f / std::sqrt(float(K)), d);
        out = out ? ggml_concat(ctx, out, o, 1) : o;
    }
    ggml_tensor* fin = v41_rope(ggml_reshape_3d(ctx, out, K, H, n), positions, l, true);
    fin = ggml_permute(ctx, ggml_reshape_3d(ctx, fin, hpg * K, G, n), 0, 2, 1, 3);
    return grouped_output(l, fin);
}

}  // namespace vxg_dsv4
