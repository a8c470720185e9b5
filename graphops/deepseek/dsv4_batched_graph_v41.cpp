// V4.1 batched-decode attention: the single-token algorithm per member, with the
// projections, rotations and quantisation round trips done once over all rows.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "deepseek/dsv4_batched.h"
#include "deepseek/dsv4_model_graph.h"
#include "ggml-cpu.h"

namespace vxg_dsv4 {

// Layers may borrow compressed keys and an index selection from an earlier source layer. The
// selection passes through bd_selection, bd_mask and bd_candidate_mask, indexed by member, so
// layers must be built in ascending order with a source ahead of its users.
ggml_tensor* graph_builder::build_attention_v41_batched(int l, ggml_tensor* x, ggml_tensor* positions) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int d = L.device;
    const size_t di = size_t(d);
    const int r = bd_layer_ratio(model, l);
    const int64_t K = model.head_dim, H = model.n_head, R = model.ring_rows, G = model.n_out_group, hpg = H / G;
    const int64_t D = model.indexer_head_dim, IH = model.indexer_n_head, top_k = model.indexer_top_k, n = nt;
    ggml_tensor* qr = rms_weighted(ggml_mul_mat(ctx, L.attn_q_a, x), L.attn_q_a_norm);
    ggml_tensor* q = v41_rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.attn_q_b, qr), K, H, n), positions, l, false);
    ggml_tensor* kv = rms_weighted(ggml_mul_mat(ctx, L.attn_kv, x), L.attn_kv_a_norm);
    // Keys get a head axis of 1 so the rotation sees positions on the last axis, and are made
    // contiguous before the round trip. They then return to 2-D so a member's row can be cut out
    // along axis 1.
    kv = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, kv, K, 1, n), positions, l, false));
    kv = ggml_reshape_2d(ctx, round_trip(kv, 0, d), K, n);

    // A negative source means the layer uses its own compressor or index.
    const int cs = L.comp_source >= 0 ? L.comp_source : l;
    const int is = L.indexer_source >= 0 ? L.indexer_source : l;
    const int cs_device = model.layers[size_t(cs)].device;
    ggml_tensor* comp_keys = nullptr;
    ggml_tensor* comp_scores = nullptr;
    // Projections are built just in the layer that owns the compressor. With r == 1 a token's
    // normed key is the compressed key itself, so no gate scores exist; otherwise scores are
    // needed to pool several tokens into one.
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
        // The head weights carry the scaling for the whole index score. With 32 heads of size 128
        // the factor is 1 / sqrt(4096) = 1/64.
        iw = ggml_scale(ctx, ggml_mul_mat(ctx, L.indexer_proj, x), 1.0f / std::sqrt(float(IH * D)));
    }

    ggml_tensor* out = nullptr;
    for (size_t i = 0; i < result.batch_slots.size(); ++i) {
        const auto [B, S, pos] = bd_member_at(model, result, ctx, positions, i, l);
        const int64_t row = int64_t(i);
        // The write must be expanded before attention reads the ring, because the view below is
        // made from S.raw_k and does not depend on the write.
        expand(ggml_set_rows(ctx, S.raw_k, bd_token(ctx, kv, 1, row), B.ring_slot[di]));
        ggml_tensor* keys = bd_leading_rows(ctx, S.raw_k, R);
        ggml_tensor* mask = B.raw_mask[di];
        if (r != 0) {
            const bool fine = r == 2;
            const plan_inputs& in = fine ? B.csa_inputs[di] : B.hca_inputs[di];
            const comp_plan& plan = fine ? B.csa_plan : B.hca_plan;
            // C is the source layer's storage in the same slot, while S is this layer's.
            // Compressed and index rows are read from C, so a borrowing layer sees what its source
            // stored.
            const dsv4_slot_layer& C = batched_slot_layer(model, B.slot_id, cs);
            if (cs == l) {
                ggml_tensor* ki = bd_token(ctx, comp_keys, 1, row);
                ggml_tensor* latent =
                    r == 1 ? ki : v41_pool_rows(l, S, ki, bd_token(ctx, comp_scores, 1, row), in, plan);
                // A step that completes no window has null write inputs, so nothing is stored,
                // although pooling has still been called for r != 1.
                if (latent && in.write_idxs && in.write_pos) v41_store_compressed(l, S, latent, in);
            }
            if (is == l) {
                // Ranking matters only when there are more rows than top_k. Otherwise the
                // selection stays null and the plan's own mask goes on to the layers that share
                // this index.
                if (in.n_comp > top_k) {
                    ggml_tensor* ikeys = bd_leading_rows(ctx, C.index_k, in.n_comp);
                    ggml_tensor* imask = in.mask;
                    // Masks are additive, so a row is closed if either one holds minus infinity.
                    // The candidate limit applies to layers after its source, not to the source
                    // itself.
                    if (bd_candidate_mask[i] && l > model.candidate_source_layer)
                        imask = ggml_add(ctx, imask, bd_candidate_mask[i]);
                    ggml_tensor* qi = ggml_cont(ctx, bd_token(ctx, iq, 2, row));
                    ggml_tensor* wi = ggml_cont(ctx, bd_token(ctx, iw, 1, row));
                    ggml_tensor* scores = ggml_lightning_indexer(ctx, qi, ikeys, wi, imask);
                    const int64_t block = model.candidate_block_size;
                    // Narrowing to blocks is skipped when the permitted blocks would cover the
                    // rows anyway. With block 64 and candidate_top_k 8 the limit is 512, so 1024
                    // rows are cut into 16 blocks of which 8 are kept.
                    if (l == model.candidate_source_layer && block > 0 && in.n_comp > model.candidate_top_k * block) {
                        // Rounds up so that a partly filled last block counts: 1000 rows in blocks
                        // of 64 make 16.
                        const int64_t blocks = (in.n_comp + block - 1) / block;
                        ggml_tensor* bm = fused_node(kFusedBlockMax, GGML_TYPE_F32, blocks, 1, 1, 1, {scores, pos}, d,
                                                     int32_t(block));
                        ggml_tensor* top = ggml_cont(
                            ctx, ggml_argsort_top_k(ctx, bm, int(std::min<int64_t>(blocks, model.candidate_top_k))));
                        bd_candidate_mask[i] = fused_node(kFusedBlockMask, GGML_TYPE_F16, in.n_comp, 1, 1, 1, {bm, top},
                                                          d, int32_t(block));
                    }
                    bd_selection[i] =
                        ggml_cont(ctx, ggml_argsort_top_k(ctx, scores, int(std::min<int64_t>(in.n_comp, top_k))));
                    // A gathering member uses its fixed gather mask instead, so no mask over the
                    // compressed rows is built for it.
                    bd_mask[i] = B.gather ? nullptr : build_top_k_mask(in.mask, bd_selection[i]);
                } else {
                    bd_selection[i] = nullptr;
                    bd_mask[i] = in.mask;
                }
            }
            if (B.gather) {
                // The gather mask has exactly top_k columns after the raw part, so a missing or
                // shorter selection cannot be used.
                if (!bd_selection[i] || bd_selection[i]->ne[0] != top_k)
                    throw std::runtime_error("V4.1 index source has not published a complete sparse selection");
                ggml_tensor* raw_part = S.raw_k;
                int64_t raw_rows = R;
                // A compact member first cuts its window rows out of the ring on this layer's
                // device, which shrinks the raw part from R rows to the length of ids.
                if (ggml_tensor* ids = B.raw_window_ids[di]) {
                    raw_part = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, ids->ne[0], 1, {S.raw_k, S.raw_k, ids},
                                          d, 0);
                    pin(raw_part, d);
                    raw_rows = ids->ne[0];
                }
                // The join runs on the source layer's device, next to its compressed keys, which
                // may not be the device of this layer. raw_rows marks where the selected rows
                // begin.
                keys = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, raw_rows + top_k, 1,
                                  {raw_part, C.comp_k, bd_selection[i]}, cs_device, int32_t(raw_rows));
                pin(keys, cs_device);
                mask = B.gather_mask[di];
            } else {
                // Without gathering, the n_comp rows are attended in full and bd_mask alone
                // decides which count, so a null here means the source layer was not built before
                // this one.
                if (!bd_mask[i]) throw std::runtime_error("V4.1 index source has not published its selection");
                keys = ggml_concat(ctx, keys, bd_leading_rows(ctx, C.comp_k, in.n_comp), 2);
                mask = ggml_concat(ctx, mask, bd_mask[i], 0);
            }
        }
        ggml_backend_t backend = model.backends[di];
        // On the CPU backend the keys are widened to F32 before attention; other backends receive
        // them in their stored type.
        if (backend && ggml_backend_is_cpu(backend)) keys = ggml_cast(ctx, keys, GGML_TYPE_F32);
        ggml_tensor* qi = bd_token(ctx, q, 2, row);
        ggml_tensor* o = attn_mha(qi, keys, mask, L.attn_sinks, 1.0f / std::sqrt(float(K)), d);
        out = out ? ggml_concat(ctx, out, o, 1) : o;
    }
    ggml_tensor* fin = v41_rope(ggml_reshape_3d(ctx, out, K, H, n), positions, l, true);
    // Turns [hpg * K, G, n] into [hpg * K, n, G], so the group index is the outermost axis that
    // grouped_output works over.
    fin = ggml_permute(ctx, ggml_reshape_3d(ctx, fin, hpg * K, G, n), 0, 2, 1, 3);
    return grouped_output(l, fin);
}

}  // namespace vxg_dsv4
