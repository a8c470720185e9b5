/*
 * Builds the graph nodes of one attention block over a key and value cache, and holds the two
 * helpers that choose the attention path and fill its index inputs. The streams are mixed to one
 * row of width H, which gives queries, output gates, keys and values; queries and keys are
 * normalised and rotated. The new keys and values are written into the cache first, and attention
 * then reads the cache through the result of that write. The gated result is projected and added
 * back to the streams. Nothing is computed here: the caller fills the inputs and runs the graph.
 */
#include <algorithm>
#include <stdexcept>

#include "runners/qwen4exp/q4e_nodes.h"
#include "runners/qwen4exp/q4e_row_kernels.h"
#include "runners/qwen4exp/q4e_stream_mixer.h"
#include "runtime/attention/flash_attn_guarded.h"
#include "runtime/core/backend.h"

namespace vxg::q4e {

// Flash attention needs the half float cache and one of the listed head widths: D = 64 passes, D =
// 72 takes the plain path, and so does any F32 cache.
bool q4e_flash_attn_ok(int cache_type, int64_t D) {
    if (cache_type != 1) return false;
    for (int64_t d : {64, 80, 96, 112, 128, 256})
        if (D == d) return true;
    return false;
}

// Either array may be null and is then skipped. With T = 2, start = 5, no triples and 8 position
// entries, rows become 5 6 and positions 5 6 5 6 5 6 0 0. A position base of 7 would turn the
// positions into 7 and 8 and leave the rows alone.
void q4e_set_attn_indices(int32_t* positions, int64_t n_positions, int64_t* rows, int64_t T, int64_t start,
                          const int32_t* triples, int64_t position_base) {
    const int64_t p0 = position_base < 0 ? start : position_base;
    for (int64_t i = 0; i < T; ++i) {
        if (rows) rows[i] = start + i;
        if (!positions) continue;
        if (n_positions == 4 * T) {
            // Positions are stored axis by axis, T entries each, while the triples come row by
            // row, so this also transposes them.
            for (int s = 0; s < 3; ++s)
                positions[s * T + i] = triples ? triples[i * 3 + s] : static_cast<int32_t>(p0 + i);
            positions[3 * T + i] = 0;
        } else {
            positions[i] = static_cast<int32_t>(p0 + i);
        }
    }
}

ggml_tensor* q4e_nodes_attn(ggml_context* ctx, Q4eBinder& b, const VXGgmlQwen4ExpAttnArgs& a,
                            ggml_tensor* hidden, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* cache_rows,
                            const Q4eAttnGeometry& g, std::vector<ggml_tensor*>* caches, const Q4eQsaGraph* qsa,
                            ggml_tensor* key_cache, ggml_tensor* value_cache, std::vector<ggml_tensor*>* probes) {
    const int64_t D = g.D, Hq = g.Hq, Hkv = g.Hkv, T = g.T, L = g.visible;
    const Q4eMixerWeights mw{a.attn_norm,    a.mix_in,        a.mix_out,      a.stream_gate,
                             a.mix_in_bytes, a.mix_out_bytes, a.stream_gate_bytes,
                             a.mix_in_type,  a.mix_out_type,  a.stream_gate_type};
    const Q4eMixed m = q4e_mix_streams(ctx, b, mw, hidden, g.H, g.n, g.M, T, g.eps);
    // The choice of rows works by replacing the mask, so both attention paths below stay the same.
    // It needs the mixed rows, hence its place after the mixer.
    if (qsa && qsa->args && qsa->args->block_size > 0) {
        mask = q4e_qsa_mask(ctx, b, *qsa, m.mixed, mask, cache_rows, g);
        // Flash attention takes a half mask.
        if (g.flash && mask->type != GGML_TYPE_F16) mask = ggml_cast(ctx, mask, GGML_TYPE_F16);
    }
    // One matrix yields both queries and gates, which is why it has 2 * Hq * D output rows.
    ggml_tensor* wqg = q4e_weight(ctx, b, a.query_gate, a.query_gate_type, a.query_gate_bytes, g.H, 2 * Hq * D);
    ggml_tensor* wk = q4e_weight(ctx, b, a.key, a.key_type, a.key_bytes, g.H, Hkv * D);
    ggml_tensor* wv = q4e_weight(ctx, b, a.value, a.value_type, a.value_bytes, g.H, Hkv * D);
    ggml_tensor* wo = q4e_weight(ctx, b, a.output, a.output_type, a.output_bytes, Hq * D, g.H);
    ggml_tensor* qn = q4e_vector(ctx, b, a.q_norm, D);
    ggml_tensor* kn = q4e_vector(ctx, b, a.k_norm, D);

    ggml_tensor* qg = q4e_mul_mat(ctx, wqg, m.mixed);  // [2 Hq D, T]
    const size_t es = ggml_element_size(qg);
    // Each head holds D query values followed by D gate values. The views step over 2 * D values
    // per head: with D = 64 in F32 the stride is 512 bytes and the gate starts at byte 256. The
    // copies pack each half without gaps.
    ggml_tensor* q = ggml_cont(ctx, ggml_view_3d(ctx, qg, D, Hq, T, 2 * D * es, qg->nb[1], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_3d(ctx, qg, D, Hq, T, 2 * D * es, qg->nb[1], D * es));
    ggml_tensor* kp = q4e_mul_mat(ctx, wk, m.mixed);
    // Marked before q is reassigned below, so it is the raw projections that the allocator keeps
    // rather than reusing their memory.
    if (g_q4e_row_kernels.on) {
        ggml_set_output(q);
        ggml_set_output(kp);
    }
    q = ggml_mul(ctx, ggml_rms_norm(ctx, q, g.eps), qn);
    // Keys are normalised per head, after the split into heads and before rotation. Values are
    // neither normalised nor rotated.
    ggml_tensor* k = ggml_mul(ctx, ggml_rms_norm(ctx, ggml_reshape_3d(ctx, kp, D, Hkv, T), g.eps), kn);
    ggml_tensor* v = ggml_reshape_3d(ctx, q4e_mul_mat(ctx, wv, m.mixed), D, Hkv, T);
    auto rotate = [&](ggml_tensor* x) {
        // No rotated dimension leaves the heads as they are (ggml's rope would never end its row).
        if (g.rotary_width == 0) return x;
        if (!g.sections)
            return ggml_rope_ext(ctx, x, positions, nullptr, g.rotary_width, GGML_ROPE_TYPE_NEOX, 0, g.rope_base,
                                 g.rope_scale, 0.0f, 1.0f, 0.0f, 0.0f);
        int sections[GGML_MROPE_SECTIONS];
        // ggml_rope_multi takes a mutable array, so the caller's constant sections are copied.
        std::copy(g.sections, g.sections + GGML_MROPE_SECTIONS, sections);
        return ggml_rope_multi(ctx, x, positions, nullptr, g.rotary_width, sections, GGML_ROPE_TYPE_IMROPE, 0,
                               g.rope_base, g.rope_scale, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    q = rotate(q);
    k = rotate(k);

    const ggml_type ct = a.cache_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* kc = key_cache;
    ggml_tensor* vc = value_cache;
    // If either tensor is missing, both are created and bound to the record's host memory; a
    // single given one is not used.
    if (!kc || !vc) {
        kc = ggml_new_tensor_3d(ctx, ct, D, g.R, Hkv);
        vc = ggml_new_tensor_3d(ctx, ct, D, g.R, Hkv);
        b.add(kc, a.key_cache, static_cast<size_t>(a.cache_bytes), 0);
        b.add(vc, a.value_cache, static_cast<size_t>(a.cache_bytes), 0);
    }
    if (caches) {
        caches->push_back(kc);
        caches->push_back(vc);
    }
    // The permute turns [D, Hkv, T] into [D, T, Hkv], so that the rows lie along the cache's row
    // dimension, where cache_rows picks their places.
    ggml_tensor* k_set = ggml_set_rows(ctx, kc, ggml_permute(ctx, k, 0, 2, 1, 3), cache_rows);
    ggml_tensor* v_set = ggml_set_rows(ctx, vc, ggml_permute(ctx, v, 0, 2, 1, 3), cache_rows);
    // The attended views read the caches after the new rows are in.
    // q [D, Hq, t], keys and values [D, rows, Hkv], mask [rows, t] -> [D, Hq, t].
    auto attend = [&](ggml_tensor* qh, ggml_tensor* kv_k, ggml_tensor* kv_v, ggml_tensor* m_rows,
                      const char* tag) -> ggml_tensor* {
        ggml_tensor* qp = ggml_permute(ctx, qh, 0, 2, 1, 3);  // [D, t, Hq]
        if (g.flash)
            return vxg_flash_attn_ext_guarded(ctx, active_backend(), tag, qp, kv_k, kv_v, m_rows, g.attention_scale,
                                              0.0f, 0.0f, nullptr, GGML_PREC_F32);
        // With more query heads than key heads, the product repeats each key head over its group
        // of query heads, so Hq must be a multiple of Hkv.
        ggml_tensor* kq = ggml_mul_mat(ctx, kv_k, qp);  // [rows, t, Hq]
        ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        ggml_tensor* p = ggml_soft_max_ext(ctx, kq, m_rows, g.attention_scale, 0.0f);
        // The values are transposed so that the product sums over cache rows, weighted by p.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, kv_v, 1, 0, 2, 3));  // [rows, D, Hkv]
        ggml_tensor* av = ggml_mul_mat(ctx, vt, p);
        if (probes)
            for (ggml_tensor* t : {kq, p, av}) {
                ggml_set_output(t);
                probes->push_back(t);
            }
        return ggml_permute(ctx, av, 0, 2, 1, 3);
    };
    // The view is taken of the write's result and not of the cache tensor itself. That dependency
    // is what makes the graph write the new rows before it reads them.
    auto cache_view = [&](ggml_tensor* set, ggml_tensor* cache, int64_t rows) {
        return ggml_view_3d(ctx, set, D, rows, Hkv, cache->nb[1], cache->nb[2], 0);
    };

    ggml_tensor* att = nullptr;  // [D, Hq, T]
    if (T > 1 && g_q4e_row_kernels.rows == T) {
        probes = nullptr;
        // Each row attends over its own prefix, as its one-row decode would.
        q = ggml_cont(ctx, q);
        // Flash attention sees lengths padded to multiples of 256; the plain path uses the exact
        // count.
        const int64_t P = g.flash ? 256 : 1;
        for (int64_t i = 0; i < T; ++i) {
            // Rounds row i's visible count up to a multiple of P, at most R. With base = 300 and T
            // = 4, row 0 sees 300 - 4 + 0 + 1 = 297 rows: P = 1 gives 297, and P = 256 gives 552 /
            // 256 * 256 = 512. The last row sees base rows before rounding.
            const int64_t seen = std::min((P - T + i + g_q4e_row_kernels.base) / P * P, g.R);
            // The mask holds L columns: a row may not see past them.
            if (seen < 1 || seen > L) throw std::invalid_argument("qwen4exp attention: row visible length out of range");
            ggml_tensor* qi = ggml_view_3d(ctx, q, D, Hq, 1, q->nb[1], q->nb[2], i * q->nb[2]);
            ggml_tensor* mi = ggml_view_2d(ctx, mask, seen, 1, mask->nb[1], i * mask->nb[1]);
            ggml_tensor* ai = ggml_cont(ctx, attend(qi, cache_view(k_set, kc, seen), cache_view(v_set, vc, seen), mi,
                                                    "Qwen4Exp verify-row attention"));
            // Joining along dimension 2 restores the [D, Hq, T] shape of the single call.
            att = att ? ggml_concat(ctx, att, ai, 2) : ai;
        }
    } else {
        att = attend(q, cache_view(k_set, kc, L), cache_view(v_set, vc, L), mask, "Qwen4Exp attention");
    }
    // The gate scales every value of every head between 0 and 1 before the output projection mixes
    // the heads.
    ggml_tensor* gated = ggml_mul(ctx, ggml_cont(ctx, att), ggml_sigmoid(ctx, gate));
    ggml_tensor* o = q4e_mul_mat(ctx, wo, ggml_reshape_2d(ctx, gated, Hq * D, T));
    return q4e_add_streams(ctx, m, o);
}

}  // namespace vxg::q4e
