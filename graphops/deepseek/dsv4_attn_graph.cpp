// Attention of one DeepSeek V4 / V4.1 layer: query and key rows, the compressed caches
// and their compressors, the sparse selection, the shared attention core and the
// grouped output projection.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "deepseek/dsv4_model_graph.h"
#include "deepseek/dsv4_slot.h"
#include "ggml-cpu.h"

namespace vxg_dsv4 {

namespace {

constexpr int kRopeNormal = 0;

// Returns 0 both for a layer whose ratio is 0 and for an index outside compress_ratios. The
// builders below take 0 to mean that the layer attends to its raw ring alone and uses the
// uncompressed rope settings.
int layer_ratio(const dsv4_model& m, int l) {
    return l >= 0 && size_t(l) < m.compress_ratios.size() ? m.compress_ratios[size_t(l)] : 0;
}

// The environment is read again on each call, so a change takes effect with the next graph that is
// built. Unset, "0" and text that does not start with a number all count as off, because atoi
// yields 0 for them.
bool sparse_fa_enabled() {
    const char* v = std::getenv("VX_DSV41_SPARSE_FA");
    return v && std::atoi(v) != 0;
}

// A negative l turns into a huge size_t and is refused by the same comparison as an index past the
// end. The returned reference points into the active slot, so it must not outlive that slot's
// layers.
const dsv4_slot_layer& slot_layer(const dsv4_model& m, int l) {
    if (!m.active_slot || size_t(l) >= m.active_slot->layers.size())
        throw std::runtime_error("DeepSeek graph needs an active sequence slot");
    return m.active_slot->layers[size_t(l)];
}

// The first n rows of a cache [w, rows] as [w, 1, n].
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* cache, int64_t n) {
    // This is a view, not a copy, so it has no graph edge to the nodes that write the cache.
    // Writers must therefore be passed to expand() before anything that reads through this view.
    // The cache row stride serves for both outer axes because each position holds a single key
    // head.
    return ggml_view_3d(ctx, cache, cache->ne[0], 1, n, cache->nb[1], cache->nb[1], 0);
}

}  // namespace

// Rotates only the last P = n_rot features of each row and passes the leading w - P through
// unchanged. With w = 128 and P = 64, features 64 to 127 are rotated and 0 to 63 are copied. The
// compressed flag selects the second base and the YaRN settings. Backward applies the inverse
// rotation with the same parameters, so it undoes a forward call at the same positions.
ggml_tensor* graph_builder::rope_tail(ggml_tensor* t, ggml_tensor* positions, bool compressed, bool backward) {
    const int64_t w = t->ne[0], P = model.n_rot;
    float base = model.rope_freq_base, scale = 1.0f, ext = 0.0f, attn = 1.0f, fast = 0.0f, slow = 0.0f;
    int orig = 0;
    if (compressed) {
        base = model.compress_rope_freq_base;
        scale = model.rope_freq_scale;
        ext = model.yarn_ext_factor;
        fast = model.yarn_beta_fast;
        slow = model.yarn_beta_slow;
        orig = model.n_ctx_orig;
        // With a non-zero extension factor ggml multiplies the rotated values by 1 + 0.1 * ln(1 /
        // scale). Passing the reciprocal as the attention factor cancels that, so the rotation
        // keeps vector lengths. For scale = 1/16 the factor is 1 / 1.277, about 0.783.
        if (ext != 0.0f) attn = 1.0f / (0.1f * std::log(1.0f / scale) + 1.0f);
    }
    ggml_tensor* tail = ggml_view_3d(ctx, t, P, t->ne[1], t->ne[2], t->nb[1], t->nb[2], size_t(w - P) * t->nb[0]);
    tail = ggml_cont(ctx, tail);
    ggml_tensor* rot = backward ? ggml_rope_ext_back(ctx, tail, positions, nullptr, int(P), kRopeNormal, orig, base,
                                                     scale, ext, attn, fast, slow)
                                : ggml_rope_ext(ctx, tail, positions, nullptr, int(P), kRopeNormal, orig, base, scale,
                                                ext, attn, fast, slow);
    // With every feature rotated there is no leading part, and the concatenation with an empty
    // view is skipped.
    if (w == P) return rot;
    ggml_tensor* lead = ggml_cont(ctx, ggml_view_3d(ctx, t, w - P, t->ne[1], t->ne[2], t->nb[1], t->nb[2], 0));
    return ggml_concat(ctx, lead, rot, 0);
}

ggml_tensor* graph_builder::v41_rope(ggml_tensor* t, ggml_tensor* positions, int layer, bool backward) {
    return rope_tail(t, positions, layer_ratio(model, layer) != 0, backward);
}

// Shared attention core: q is [K, H, T], keys is [K, 1, n_kv], and the result is [K * H, T]. The
// same tensor serves as keys and as values, and its single head is broadcast over all H query
// heads. The mask needs n_kv entries per query in the same order as the key rows, so callers must
// extend both together.
ggml_tensor* graph_builder::attn_mha(ggml_tensor* q, ggml_tensor* keys, ggml_tensor* mask, ggml_tensor* sinks,
                                     float scale, int device) {
    const int64_t K = q->ne[0], H = q->ne[1], T = q->ne[2], n_kv = keys->ne[2];
    ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [K, T, H]
    ggml_tensor* kp = ggml_permute(ctx, keys, 0, 2, 1, 3);  // [K, n_kv, 1]
    ggml_tensor* out = nullptr;
    if (model.flash_attn) {
        ggml_tensor* fa = ggml_flash_attn_ext(ctx, qp, kp, kp, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_add_sinks(fa, sinks);
        ggml_prec_set_acc(fa, GGML_PREC_F32);
        // The limit passed here is sliding_window plus indexer_top_k, which holds only while no
        // query sees more raw rows than the window and more compressed rows than the top-k. It is
        // set for single-token steps or for at least 16384 keys, and clamped before it is narrowed
        // to 32 bits.
        if (model.is_v41 && sparse_fa_enabled() && (T == 1 || n_kv >= 16384))
            ggml_flash_attn_ext_set_n_kv_max(
                fa, int32_t(std::min<int64_t>(int64_t(model.sliding_window) + model.indexer_top_k, INT32_MAX)));
        pin(fa, device);
        out = ggml_reshape_2d(ctx, fa, K * H, T);
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, kp, qp);  // [n_kv, T, H]
        if (model.is_v41)
            precise_matmul(scores);
        else
            ggml_prec_set_acc(scores, GGML_PREC_F32);
        pin(scores, device);
        // Scores are multiplied by scale and the mask is added before the softmax. The sinks then
        // add to each head's denominator without contributing a value, so the weights over real
        // keys may sum to less than one.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        ggml_soft_max_add_sinks(probs, sinks);
        pin(probs, device);
        // ggml_mul_mat contracts axis 0 of both operands, so the key rows are transposed to put
        // n_kv first. The copy is needed because ggml_mul_mat does not accept a transposed first
        // operand.
        ggml_tensor* values = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, keys, K, n_kv)));  // [n_kv, K]
        pin(values, device);
        ggml_tensor* o = ggml_mul_mat(ctx, values, probs);  // [K, T, H]
        if (model.is_v41) precise_matmul(o);
        pin(o, device);
        out = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), K * H, T);
    }
    expand(out);
    return out;
}

// Expects finished as [width, T, G], where width is the features of all heads in one group.
// Reshaping attn_output_a to [width, O, G] makes the batched product apply a separate matrix to
// each group. The G low-rank results are then laid side by side per position, so with G = 8 and O
// = 4 attn_output_b receives 32 features.
ggml_tensor* graph_builder::grouped_output(int l, ggml_tensor* finished) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int64_t G = model.n_out_group, O = model.o_lora_rank, width = finished->ne[0];
    ggml_tensor* wa = ggml_reshape_3d(ctx, L.attn_output_a, width, O, G);
    ggml_tensor* low = ggml_mul_mat(ctx, wa, finished);  // [O, T, G]
    low = ggml_cont(ctx, ggml_permute(ctx, low, 0, 2, 1, 3));  // [O, G, T]
    return ggml_mul_mat(ctx, L.attn_output_b, ggml_reshape_2d(ctx, low, O * G, nt));
}

// Narrows a mask [n, T] to the rows listed in sel [k, T]. A column of -inf gets zeros at the
// selected rows and is then added to the original mask, so a row that was already hidden stays
// hidden even when selected. For mask {0, 0, -inf} and selection {0, 2} the result is {0, -inf,
// -inf}.
ggml_tensor* graph_builder::build_top_k_mask(ggml_tensor* mask, ggml_tensor* sel) {
    const int64_t n = mask->ne[0], T = mask->ne[1];
    // The leading axis of size 1 turns every mask entry into a row of its own, which lets
    // ggml_set_rows scatter to different indices for each of the T queries.
    ggml_tensor* full = ggml_fill(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, n, T),
                                  -std::numeric_limits<float>::infinity());
    ggml_tensor* zeros = ggml_fill(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, sel->ne[0], T), 0.0f);
    ggml_tensor* picked = ggml_set_rows(ctx, full, zeros, sel);
    ggml_tensor* base = mask->type == GGML_TYPE_F32 ? mask : ggml_cast(ctx, mask, GGML_TYPE_F32);
    ggml_tensor* sum = ggml_add(ctx, ggml_reshape_2d(ctx, picked, n, T), base);
    return mask->type == GGML_TYPE_F32 ? sum : ggml_cast(ctx, sum, mask->type);
}

// Reads the slot's index_k through a view, so the compressor that fills index_k must already have
// been expanded. build_attention does this before it calls here.
ggml_tensor* graph_builder::build_lid_top_k(int l, ggml_tensor* qa, ggml_tensor* x, ggml_tensor* positions,
                                            int device) {
    const plan_inputs& in = result.lid_inputs[size_t(device)];
    return bd_lid_top_k(l, slot_layer(model, l).index_k, qa, x, positions, in.mask, in.n_comp);
}

// Scores the first n_comp rows of the index cache for each query and returns the row numbers of
// the best ones as [k, T]. Queries come from the low-rank qa, and the per-head weights w come from
// the layer input x. With fewer rows than indexer_top_k, k shrinks to n_comp and every row is
// returned.
ggml_tensor* graph_builder::bd_lid_top_k(int l, ggml_tensor* cache, ggml_tensor* qa, ggml_tensor* x,
                                         ggml_tensor* position, ggml_tensor* mask, int64_t n_comp) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int64_t D = model.indexer_head_dim, IH = model.indexer_n_head, T = qa->ne[1];
    ggml_tensor* iq = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.indexer_attn_q_b, qa), D, IH, T);
    iq = rope_tail(iq, position, true, false);
    // The weights carry the scaling for the heads and the key width together. With 64 heads of 128
    // features the factor is 1 / sqrt(8192), about 0.011.
    ggml_tensor* w = ggml_scale(ctx, ggml_mul_mat(ctx, L.indexer_proj, x), 1.0f / std::sqrt(float(IH * D)));
    ggml_tensor* keys = cache_rows(ctx, cache, n_comp);
    ggml_tensor* scores = ggml_lightning_indexer(ctx, iq, keys, w, mask);
    const int64_t k = std::min<int64_t>(n_comp, model.indexer_top_k);
    // The row numbers are ordered by score, best first, not by position. The top-k is a view into
    // the full sort, and the copy packs it for the nodes that take it as an index list.
    return ggml_cont(ctx, ggml_argsort_top_k(ctx, scores, int(k)));
}

// Pools 2 * ratio rows into each of b blocks. Source rows are 2 * width wide, and read_ids lists
// ratio * b rows for the first half of all blocks, followed by ratio * b rows for the second half.
// The first group supplies its low width features, the second its high ones. With ratio 4 and b =
// 3, block 0 pools entries 0 to 3 and 12 to 15 of the 24 ids.
ggml_tensor* graph_builder::build_overlap_compressed(ggml_tensor* keys, ggml_tensor* scores, ggml_tensor* read_ids,
                                                     ggml_tensor* write_pos, ggml_tensor* norm, int64_t ratio,
                                                     int64_t width) {
    const int64_t b = write_pos->ne[0];
    ggml_tensor* rk = ggml_get_rows(ctx, keys, read_ids);  // [2w, 2 ratio b]
    ggml_tensor* rs = ggml_get_rows(ctx, scores, read_ids);
    auto part = [&](ggml_tensor* rows, int64_t col, int64_t first) {
        ggml_tensor* v = ggml_view_2d(ctx, rows, width, ratio * b, rows->nb[1],
                                      size_t(col) * rows->nb[0] + size_t(first) * rows->nb[1]);
        return ggml_reshape_3d(ctx, ggml_cont(ctx, v), width, ratio, b);
    };
    ggml_tensor* k2 = ggml_concat(ctx, part(rk, 0, 0), part(rk, width, ratio * b), 1);
    ggml_tensor* s2 = ggml_concat(ctx, part(rs, 0, 0), part(rs, width, ratio * b), 1);
    return finish_compressed(k2, s2, write_pos, norm);
}

// Non-overlapping counterpart of build_overlap_compressed: read_ids must hold exactly 128 * b
// entries, each run of 128 forms one block, and all features of a row are used.
ggml_tensor* graph_builder::build_hca_compressed(ggml_tensor* keys, ggml_tensor* scores, ggml_tensor* read_ids,
                                                 ggml_tensor* write_pos, ggml_tensor* norm, int64_t width) {
    const int64_t b = write_pos->ne[0], ratio = 128;
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_get_rows(ctx, keys, read_ids), width, ratio, b);
    ggml_tensor* s = ggml_reshape_3d(ctx, ggml_get_rows(ctx, scores, read_ids), width, ratio, b);
    return finish_compressed(k, s, write_pos, norm);
}

// keys, scores [w, n, b]: per block and feature the score-softmax-weighted sum over the
// n positions, normalised and rotated at the block's first position: [w, 1, b].
ggml_tensor* graph_builder::finish_compressed(ggml_tensor* keys, ggml_tensor* scores, ggml_tensor* write_pos,
                                              ggml_tensor* norm) {
    ggml_tensor* pooled = softmax_pool(keys, scores);  // [w, 1, b]
    pooled = rms_weighted(pooled, norm);
    return rope_tail(pooled, write_pos, true, false);
}

// Each feature has its own softmax over the n positions, so two features of one block can draw on
// different positions. Equal scores give the plain mean: keys 2 and 4 with the same score pool to
// 3.
ggml_tensor* graph_builder::softmax_pool(ggml_tensor* keys, ggml_tensor* scores) {
    const int64_t w = keys->ne[0], n = keys->ne[1], b = keys->ne[2];
    // softmax runs along axis 0: put positions first.
    ggml_tensor* st = ggml_cont(ctx, ggml_permute(ctx, scores, 1, 0, 2, 3));  // [n, w, b]
    ggml_tensor* p = ggml_soft_max(ctx, st);
    ggml_tensor* kt = ggml_cont(ctx, ggml_permute(ctx, keys, 1, 0, 2, 3));
    ggml_tensor* sum = ggml_sum_rows(ctx, ggml_mul(ctx, kt, p));  // [1, w, b]
    return ggml_reshape_3d(ctx, sum, w, 1, b);
}

// Turns the new positions into key and score rows, pools the blocks that finish in this batch, and
// saves the rows that later blocks still need. A batch may finish no block, or leave nothing to
// save, and each half is skipped on its own.
void graph_builder::run_compressor(int l, ggml_tensor* x, ggml_tensor* kv_w, ggml_tensor* gate_w, ggml_tensor* ape,
                                   ggml_tensor* norm, ggml_tensor* state_k, ggml_tensor* state_s, ggml_tensor* cache,
                                   int64_t width, int64_t ratio, bool overlap, const plan_inputs& in,
                                   const comp_plan& plan, int device) {
    ggml_tensor* keys = ggml_mul_mat(ctx, kv_w, x);
    ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, gate_w, x), ggml_get_rows(ctx, ape, in.state_pos));
    // Stored rows come first and the batch rows follow, so read_idxs counts through both. With 8
    // stored rows, index 3 reads the state and index 8 is the first new position. Changing the
    // number of state rows shifts every index that refers to the batch.
    ggml_tensor* src_k = ggml_concat(ctx, state_k, keys, 1);
    ggml_tensor* src_s = ggml_concat(ctx, state_s, scores, 1);
    if (in.write_idxs) {
        ggml_tensor* comp =
            overlap ? build_overlap_compressed(src_k, src_s, in.read_idxs, in.write_pos, norm, ratio, width)
                    : build_hca_compressed(src_k, src_s, in.read_idxs, in.write_pos, norm, width);
        comp = ggml_reshape_2d(ctx, comp, width, comp->ne[2]);
        // Expanding the cache write here also records the reads of the old state. It must come
        // before the state writes below, which overwrite the same tensors in place, or blocks
        // would be pooled from the wrong rows.
        expand(ggml_set_rows(ctx, cache, comp, in.write_idxs));
    }
    if (!plan.persist_src.empty()) {
        // persist_src indexes the rows of this batch alone, not the concatenation with the state
        // that read_idxs uses.
        expand(ggml_set_rows(ctx, state_k, ggml_get_rows(ctx, keys, in.persist_src), in.persist_dst));
        expand(ggml_set_rows(ctx, state_s, ggml_get_rows(ctx, scores, in.persist_src), in.persist_dst));
    }
}

// Builds the attention of a layer with ratio 0, 4 or 128. Cache writes are expanded first, then
// keys and mask are assembled from the ring and the compressed rows, then the core, the inverse
// rotation and the output projection follow. The fused and unfused branches must leave the same
// tensors ready: q as [K, H, nt] and the ring and compressed caches updated.
ggml_tensor* graph_builder::build_attention(int l, ggml_tensor* x, ggml_tensor* positions) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const dsv4_slot_layer& S = slot_layer(model, l);
    const int d = L.device;
    const int r = layer_ratio(model, l);
    const int64_t K = model.head_dim, H = model.n_head, R = model.ring_rows, P = model.n_rot;
    const int64_t G = model.n_out_group, hpg = H / G;
    ggml_tensor* ring = S.raw_k;
    ggml_tensor* ring_slots = result.ring_slots[size_t(d)];

    // The low-rank query is kept apart because both the attention query and the index query of
    // ratio 4 layers are projected from it.
    ggml_tensor* qa = rms_weighted(ggml_mul_mat(ctx, L.attn_q_a, x), L.attn_q_a_norm);
    ggml_tensor* q = ggml_mul_mat(ctx, L.attn_q_b, qa);
    ggml_tensor* sel = nullptr;
    const plan_inputs& csa = result.csa_inputs[size_t(d)];
    const plan_inputs& hca = result.hca_inputs[size_t(d)];
    const plan_inputs& lid = result.lid_inputs[size_t(d)];
    const bool gather = result.gather_mask[size_t(d)] != nullptr;

    if (model.fused_ops) {
        ggml_tensor* kv = ggml_mul_mat(ctx, L.attn_kv, x);
        ggml_tensor* tab = r == 0 ? model.rope_tab_raw[size_t(d)] : model.rope_tab_comp[size_t(d)];
        q = fused_node(kFusedAttnPrep, GGML_TYPE_F32, K, H, nt, 1,
                       {ggml_reshape_3d(ctx, q, K, H, nt), kv, L.attn_kv_a_norm, tab, positions, ring, ring_slots}, d, int32_t(P), 0, 0, 0,
                       model.rms_eps);
        // The prep node takes the ring and its slots along with q, so it has to be recorded before
        // the attention nodes that read the ring through a view.
        expand(q);
        auto compressor = [&](ggml_tensor* kv_w, ggml_tensor* gate_w, ggml_tensor* ape, ggml_tensor* norm,
                              ggml_tensor* sk, ggml_tensor* ss, ggml_tensor* cache, const plan_inputs& in,
                              const comp_plan& plan, int32_t ratio, int32_t segments) {
            ggml_tensor* ck = ggml_mul_mat(ctx, kv_w, x);
            ggml_tensor* cs = ggml_add(ctx, ggml_mul_mat(ctx, gate_w, x), ggml_get_rows(ctx, ape, in.state_pos));
            // The node's single output value is read by nothing, so without this expand() it would
            // never enter the graph. Block and persist counts travel as parameters. The persist
            // count is passed as a float, which is exact up to 2^24.
            expand(fused_node(kFusedCompressor, GGML_TYPE_F32, 1, 1, 1, 1,
                              {ck, cs, sk, ss, norm, model.rope_tab_comp[size_t(d)], in.comp_meta, cache}, d,
                              int32_t(plan.write_idxs.size()), ratio, segments, int32_t(P), model.rms_eps,
                              float(plan.persist_src.size())));
        };
        // Ratio 4 layers run two compressors, one for the attention keys and one for the index
        // keys. Row numbers chosen from index_k are later used to pick rows of comp_k, so both
        // caches must hold the same block in the same row.
        if (r == 4) {
            compressor(L.attn_compressor_kv, L.attn_compressor_gate, L.attn_compressor_ape, L.attn_compressor_norm,
                       S.state_kv, S.state_score, S.comp_k, csa, result.csa_plan, 4, 2);
            compressor(L.indexer_compressor_kv, L.indexer_compressor_gate, L.indexer_compressor_ape,
                       L.indexer_compressor_norm, S.index_state_kv, S.index_state_score, S.index_k, lid,
                       result.lid_plan, 4, 2);
        } else if (r == 128) {
            compressor(L.attn_compressor_kv, L.attn_compressor_gate, L.attn_compressor_ape, L.attn_compressor_norm,
                       S.state_kv, S.state_score, S.coarse_k, hca, result.hca_plan, 128, 1);
        }
    } else {
        ggml_tensor* qh = ggml_rms_norm(ctx, ggml_reshape_3d(ctx, q, K, H, nt), model.rms_eps);
        q = rope_tail(qh, positions, r != 0, false);
        ggml_tensor* kv = rms_weighted(ggml_mul_mat(ctx, L.attn_kv, x), L.attn_kv_a_norm);
        kv = rope_tail(ggml_reshape_3d(ctx, kv, K, 1, nt), positions, r != 0, false);
        // Recorded before the ring is viewed below, so that the new positions can attend to
        // themselves and to each other.
        expand(ggml_set_rows(ctx, ring, ggml_reshape_2d(ctx, kv, K, nt), ring_slots));
        expand(q);
        if (r == 128) {
            run_compressor(l, x, L.attn_compressor_kv, L.attn_compressor_gate, L.attn_compressor_ape,
                           L.attn_compressor_norm, S.state_kv, S.state_score, S.coarse_k, K, 128, false, hca,
                           result.hca_plan, d);
        } else if (r == 4) {
            run_compressor(l, x, L.attn_compressor_kv, L.attn_compressor_gate, L.attn_compressor_ape,
                           L.attn_compressor_norm, S.state_kv, S.state_score, S.comp_k, K, 4, true, csa,
                           result.csa_plan, d);
            run_compressor(l, x, L.indexer_compressor_kv, L.indexer_compressor_gate, L.indexer_compressor_ape,
                           L.indexer_compressor_norm, S.index_state_kv, S.index_state_score, S.index_k,
                           model.indexer_head_dim, 4, true, lid, result.lid_plan, d);
        }
    }

    // All R ring rows are taken in slot order, not in order of position. That does no harm because
    // each row was already rotated for its own position, and raw_mask has one entry per slot.
    ggml_tensor* raw = cache_rows(ctx, ring, R);
    ggml_tensor* raw_mask = result.raw_mask[size_t(d)];
    ggml_tensor* keys = raw;
    ggml_tensor* mask = raw_mask;
    if (r == 128) {
        keys = ggml_concat(ctx, raw, cache_rows(ctx, S.coarse_k, hca.n_comp), 2);
        mask = ggml_concat(ctx, raw_mask, hca.mask, 0);
    } else if (r == 4) {
        // Only the selected compressed rows are copied behind the ring, so the key count is R + k
        // instead of R + n_comp. With R = 128, k = 512 and n_comp = 10000 that is 640 rows rather
        // than 10128. The mask must then be the one laid out for gathered rows.
        if (gather) {
            sel = build_lid_top_k(l, qa, x, positions, d);
            keys = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, R + sel->ne[0], 1, {ring, S.comp_k, sel}, d,
                              int32_t(R));
            mask = result.gather_mask[size_t(d)];
        } else {
            keys = ggml_concat(ctx, raw, cache_rows(ctx, S.comp_k, csa.n_comp), 2);
            const int64_t end = std::max(model.request_end, p0 + nt);
            if (model.fused_ops) {
                ggml_tensor* both = ggml_concat(ctx, raw_mask, csa.mask, 0);
                // Up to 4 * top_k positions contain at most top_k blocks of four, so a selection
                // could drop nothing and the plain mask is enough. With a top-k of 512 the
                // selection starts once the end passes 2048. The end of the request counts here
                // when it lies beyond this batch.
                if (end > 4 * int64_t(model.indexer_top_k)) {
                    sel = build_lid_top_k(l, qa, x, positions, d);
                    mask = fused_node(kFusedTopKMask, GGML_TYPE_F16, R + csa.n_comp, nt, 1, 1, {both, sel}, d,
                                      int32_t(R));
                } else {
                    mask = both;
                }
            } else {
                // Selection always runs in this branch. While n_comp does not exceed the top-k,
                // every row is picked and build_top_k_mask leaves the mask values as they were.
                sel = build_lid_top_k(l, qa, x, positions, d);
                mask = ggml_concat(ctx, raw_mask, build_top_k_mask(csa.mask, sel), 0);
            }
        }
    }
    ggml_tensor* out = attn_mha(q, keys, mask, L.attn_sinks, 1.0f / std::sqrt(float(K)), -1);

    ggml_tensor* fin = nullptr;
    if (model.fused_ops) {
        ggml_tensor* tab = r == 0 ? model.rope_tab_raw[size_t(d)] : model.rope_tab_comp[size_t(d)];
        fin = fused_node(kFusedAttnFinish, GGML_TYPE_F32, hpg * K, nt, G, 1, {out, tab, positions}, d, int32_t(P),
                         int32_t(G), int32_t(K));
    } else {
        // The keys double as values and were rotated by their own positions, so the weighted sum
        // is rotated as well. The inverse rotation at the query's position leaves only the
        // relative offset in the output.
        fin = rope_tail(ggml_reshape_3d(ctx, out, K, H, nt), positions, r != 0, true);
        // Neighbouring heads are joined into G groups of hpg * K features, and the group axis is
        // moved last as grouped_output expects. With 64 heads and 8 groups, each group holds 8
        // heads.
        fin = ggml_permute(ctx, ggml_reshape_3d(ctx, fin, hpg * K, G, nt), 0, 2, 1, 3);
    }
    return grouped_output(l, fin);
}

// Returns normalised but unrotated latents, one row per finished block. At ratio 1 each position
// is its own block, so gate, state and plan are not used. At other ratios the result is null when
// no block finishes in this batch.
ggml_tensor* graph_builder::v41_compress(int l, ggml_tensor* x, const plan_inputs& in, const comp_plan& plan) {
    const dsv4_layer& L = model.layers[size_t(l)];
    ggml_tensor* keys = ggml_mul_mat(ctx, L.attn_compressor_kv, x);
    if (layer_ratio(model, l) == 1) return rms_weighted(keys, L.attn_compressor_norm);
    return v41_pool_rows(l, slot_layer(model, l), keys, ggml_mul_mat(ctx, L.attn_compressor_gate, x), in, plan);
}

// Pools r consecutive entries of read_idxs into each block, without overlap, then saves the batch
// rows that the plan marks for later. read_idxs counts through the state rows followed by the
// batch rows and must hold r * b entries.
ggml_tensor* graph_builder::v41_pool_rows(int l, const dsv4_slot_layer& S, ggml_tensor* keys, ggml_tensor* scores,
                                          const plan_inputs& in, const comp_plan& plan) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int r = layer_ratio(model, l);
    const int64_t K = model.head_dim;
    ggml_tensor* latent = nullptr;
    if (in.write_idxs) {
        const int64_t b = in.write_idxs->ne[0];
        ggml_tensor* src_k = ggml_concat(ctx, S.state_kv, keys, 1);
        ggml_tensor* src_s = ggml_concat(ctx, S.state_score, scores, 1);
        ggml_tensor* gk = ggml_reshape_3d(ctx, ggml_get_rows(ctx, src_k, in.read_idxs), K, r, b);
        ggml_tensor* gs = ggml_reshape_3d(ctx, ggml_get_rows(ctx, src_s, in.read_idxs), K, r, b);
        latent = rms_weighted(ggml_reshape_2d(ctx, softmax_pool(gk, gs), K, b), L.attn_compressor_norm);
        // Records the reads of the old state before the set_rows calls below overwrite it in
        // place.
        expand(latent);
    }
    if (!plan.persist_src.empty()) {
        expand(ggml_set_rows(ctx, S.state_kv, ggml_get_rows(ctx, keys, in.persist_src), in.persist_dst));
        expand(ggml_set_rows(ctx, S.state_score, ggml_get_rows(ctx, scores, in.persist_src), in.persist_dst));
    }
    return latent;
}

// Here layers can share work: one layer may fill the compressed caches and another may choose the
// rows that later layers attend to. The choice travels from layer to layer in the builder members
// v41_selection, v41_mask and v41_candidate_mask, so a source layer must be built before the
// layers that depend on it within the same graph.
ggml_tensor* graph_builder::build_attention_v41(int l, ggml_tensor* x, ggml_tensor* positions) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const dsv4_slot_layer& S = slot_layer(model, l);
    const int d = L.device;
    const int r = layer_ratio(model, l);
    const int64_t K = model.head_dim, H = model.n_head, R = model.ring_rows, G = model.n_out_group, hpg = H / G;
    const int64_t D = model.indexer_head_dim, IH = model.indexer_n_head, top_k = model.indexer_top_k;

    trace(x, l, "attn_input");
    ggml_tensor* qr = rms_weighted(ggml_mul_mat(ctx, L.attn_q_a, x), L.attn_q_a_norm);
    trace(qr, l, "qr");
    ggml_tensor* q = v41_rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.attn_q_b, qr), K, H, nt), positions, l, false);
    trace(q, l, "query");

    ggml_tensor* kv = rms_weighted(ggml_mul_mat(ctx, L.attn_kv, x), L.attn_kv_a_norm);
    kv = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, kv, K, 1, nt), positions, l, false));
    kv = round_trip(kv, 0, d);
    trace(kv, l, "raw_kv");
    expand(ggml_set_rows(ctx, S.raw_k, ggml_reshape_2d(ctx, kv, K, nt), result.ring_slots[size_t(d)]));
    ggml_tensor* keys = cache_rows(ctx, S.raw_k, R);
    ggml_tensor* mask = result.raw_mask[size_t(d)];

    if (r != 0) {
        // Ratio 2 uses the csa inputs and plan, and every other non-zero ratio uses the hca ones.
        const bool fine = r == 2;
        const plan_inputs& in = fine ? result.csa_inputs[size_t(d)] : result.hca_inputs[size_t(d)];
        const comp_plan& plan = fine ? result.csa_plan : result.hca_plan;
        // A negative source means the layer uses its own caches. C is the slot layer whose comp_k
        // and index_k are read below, while the raw ring always comes from S, this layer's own.
        const int cs = L.comp_source >= 0 ? L.comp_source : l;
        const dsv4_slot_layer& C = slot_layer(model, cs);
        const int cs_device = model.layers[size_t(cs)].device;
        if (cs == l) {
            ggml_tensor* latent = v41_compress(l, x, in, plan);
            // The latent is null when no block has finished. Ratio 1 returns one in any case, so
            // the write inputs are checked too, because v41_store_compressed uses both.
            if (latent && in.write_idxs && in.write_pos) {
                trace(latent, l, "latent");
                v41_store_compressed(l, S, latent, in);
            }
        }
        const int is = L.indexer_source >= 0 ? L.indexer_source : l;
        // Only the index source refreshes the selection. Any other layer keeps what the last
        // source left in the members, so its plan must have the same n_comp as the source's for
        // mask and keys to line up.
        if (is == l) {
            if (in.n_comp > top_k) {
                ggml_tensor* iq = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.indexer_attn_q_b, qr), D, IH, nt);
                iq = round_trip(ggml_cont(ctx, v41_rope(iq, positions, l, false)), 1, d);
                ggml_tensor* w = ggml_scale(ctx, ggml_mul_mat(ctx, L.indexer_proj, x), 1.0f / std::sqrt(float(IH * D)));
                ggml_tensor* ikeys = cache_rows(ctx, C.index_k, in.n_comp);
                ggml_tensor* imask = in.mask;
                // Layers after the candidate source score only the blocks it kept. The source
                // itself scores all rows, and the mask stays null if the source did not build one
                // in this graph.
                if (v41_candidate_mask && l > model.candidate_source_layer)
                    imask = ggml_add(ctx, imask, v41_candidate_mask);
                ggml_tensor* scores = ggml_lightning_indexer(ctx, iq, ikeys, w, imask);
                const int64_t block = model.candidate_block_size;
                // Restricting to blocks can only remove something when there are more rows than
                // the kept blocks can cover. With blocks of 64 rows and 32 kept, 2048 rows need no
                // mask, while 2100 rows round up to 33 blocks, the last holding 52 rows, and one
                // block is dropped.
                if (l == model.candidate_source_layer && block > 0 && in.n_comp > model.candidate_top_k * block) {
                    const int64_t blocks = (in.n_comp + block - 1) / block;
                    ggml_tensor* bm = fused_node(kFusedBlockMax, GGML_TYPE_F32, blocks, nt, 1, 1, {scores, positions},
                                                 d, int32_t(block));
                    ggml_tensor* top = ggml_cont(
                        ctx, ggml_argsort_top_k(ctx, bm, int(std::min<int64_t>(blocks, model.candidate_top_k))));
                    v41_candidate_mask = fused_node(kFusedBlockMask, GGML_TYPE_F16, in.n_comp, nt, 1, 1, {bm, top}, d,
                                                    int32_t(block));
                }
                trace(scores, l, "index_scores");
                v41_selection =
                    ggml_cont(ctx, ggml_argsort_top_k(ctx, scores, int(std::min<int64_t>(in.n_comp, top_k))));
                trace(v41_selection, l, "index_top");
                v41_mask = result.gather_mask[size_t(d)] ? nullptr : build_top_k_mask(in.mask, v41_selection);
            } else {
                // All compressed rows fit within the top-k, so the plain mask is published.
                // Clearing the selection keeps a stale one from an earlier source layer from being
                // used.
                v41_selection = nullptr;
                v41_mask = in.mask;
            }
        }
        if (result.gather_mask[size_t(d)]) {
            // The gathered keys are sized for exactly top_k compressed rows, so a missing or
            // shorter selection has to stop the build here.
            if (!v41_selection || v41_selection->ne[0] != top_k)
                throw std::runtime_error("V4.1 index source has not published a complete sparse selection");
            ggml_tensor* raw_part = S.raw_k;
            int64_t raw_rows = R;
            // When window ids are present, the raw part is cut down to those ring rows before the
            // compressed rows are appended. The leading row count of 0 means that all rows of this
            // gather come from the id list.
            if (ggml_tensor* ids = result.raw_window_ids[size_t(d)]) {
                raw_part = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, ids->ne[0], 1, {S.raw_k, S.raw_k, ids}, d,
                                      0);
                pin(raw_part, d);
                raw_rows = ids->ne[0];
            }
            // This gather is placed on the device of the layer that owns comp_k, which can differ
            // from d, the device the attention core is pinned to.
            keys = fused_node(kFusedKeyGather, GGML_TYPE_F16, K, 1, raw_rows + top_k, 1,
                              {raw_part, C.comp_k, v41_selection}, cs_device, int32_t(raw_rows));
            pin(keys, cs_device);
            mask = result.gather_mask[size_t(d)];
        } else {
            if (!v41_mask) throw std::runtime_error("V4.1 index source has not published its selection");
            keys = ggml_concat(ctx, keys, cache_rows(ctx, C.comp_k, in.n_comp), 2);
            mask = ggml_concat(ctx, mask, v41_mask, 0);
        }
    }
    ggml_backend_t backend = model.backends[size_t(d)];
    if (backend && ggml_backend_is_cpu(backend)) keys = ggml_cast(ctx, keys, GGML_TYPE_F32);
    ggml_tensor* out = attn_mha(q, keys, mask, L.attn_sinks, 1.0f / std::sqrt(float(K)), d);
    ggml_tensor* fin = v41_rope(ggml_reshape_3d(ctx, out, K, H, nt), positions, l, true);
    fin = ggml_permute(ctx, ggml_reshape_3d(ctx, fin, hpg * K, G, nt), 0, 2, 1, 3);
    ggml_tensor* res = grouped_output(l, fin);
    trace(res, l, "attn_output");
    return res;
}

// Adds a node that keeps the shape of t and yields F32. The callers use format 0 for raw rows, 1
// for index queries and index keys, and 2 for compressed rows. Queries and keys of the index must
// keep the same format, since they are scored against each other.
ggml_tensor* graph_builder::round_trip(ggml_tensor* t, int32_t format, int device) {
    ggml_tensor* out =
        fused_node(kFusedQuantRoundTrip, GGML_TYPE_F32, t->ne[0], t->ne[1], t->ne[2], t->ne[3], {t}, device, format);
    pin(out, device);
    return out;
}

// Derives two cache rows from each latent: a projected index key and the compressed attention row.
// Both are rotated at the block's write_pos and stored at the same write_idxs, which is why a row
// number selected from index_k also names the right row of comp_k. The index key is projected from
// the unrotated latent.
void graph_builder::v41_store_compressed(int l, const dsv4_slot_layer& S, ggml_tensor* latent,
                                         const plan_inputs& in) {
    const dsv4_layer& L = model.layers[size_t(l)];
    const int d = L.device;
    const int64_t K = model.head_dim, D = model.indexer_head_dim, b = latent->ne[1];
    ggml_tensor* ik = rms_weighted(ggml_mul_mat(ctx, L.indexer_k, latent), L.indexer_k_norm);
    ik = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, ik, D, 1, b), in.write_pos, l, false));
    ik = round_trip(ik, 1, d);
    expand(ggml_set_rows(ctx, S.index_k, ggml_reshape_2d(ctx, ik, D, b), in.write_idxs));
    ggml_tensor* ck = ggml_cont(ctx, v41_rope(ggml_reshape_3d(ctx, latent, K, 1, b), in.write_pos, l, false));
    ck = round_trip(ck, 2, d);
    expand(ggml_set_rows(ctx, S.comp_k, ggml_reshape_2d(ctx, ck, K, b), in.write_idxs));
}

// Lists the ring slots that hold the last window positions up to pos, in ascending slot order. The
// arguments are checked before out is touched. A pos below window - 1 is refused because the
// window would start before position 0, and the ring limit keeps every slot within int32_t.
void dsv41_raw_window_ids(int64_t pos, int64_t ring, int64_t window, std::vector<int32_t>& out) {
    if (ring > 2147483647 || window <= 0 || ring < window || pos < window - 1)
        throw std::invalid_argument("V4.1 raw gather requires a complete window within an I32-addressable ring");
    out.resize(size_t(window));
    // f is the newest slot and g the oldest. If f < g the window wraps, so slots 0 to f come first
    // and the run from g follows. For pos 10, ring 8 and window 4, f = 2 and g = 7: h = 0 to 2
    // give 0, 1, 2, and h = 3 gives 7 + 3 - 2 - 1 = 7.
    const int64_t f = pos % ring, g = (pos - window + 1) % ring;
    for (int64_t h = 0; h < window; ++h)
        out[size_t(h)] = int32_t(f < g ? (h <= f ? h : g + h - f - 1) : g + h);
}

}  // namespace vxg_dsv4
