/*
 * Lays out the ggml graph for one ubatch of a transformer whose attention heads and experts can be
 * divided among ranks. build hands draft-block and glm5next graphs to their own builders;
 * otherwise it creates inputs per device place, embeds the tokens, chains the layers and records
 * the requested output in the result. head_parts, expert_parts and part_device decide both which
 * places get inputs and which inputs a layer reads, so they must stay in agreement. The decode_
 * helpers stand in for plain matrix products and split them by token in short glm5next ubatches.
 */
#include "glm/glm_graph_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vxg_glm {
namespace {

// The tensor that owns t's data: views lead back to their source.
ggml_tensor* data_owner(ggml_tensor* t) {
    while (t != nullptr && t->view_src != nullptr) t = t->view_src;
    // Null in gives null out, which decode_prec_set_acc relies on.
    return t;
}

// The matrix types that decode_mul_mat may multiply in one reshaped product; others go through its
// loop over columns.
bool plain_or_quantized(ggml_type t) {
    return ggml_is_quantized(t) || t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16;
}

}  // namespace

// Both ends count. A single token is already one row, and from 9 tokens on the products stay
// batched.
bool graph_builder::decode_rows() const { return model.hparams.is_glm5next && n_tokens >= 2 && n_tokens <= 8; }

// Bit 1 of tp_shard divides the heads. Without it, or with one rank, part 0 computes the whole
// attention.
int graph_builder::head_parts() const { return model.n_rank >= 2 && (model.tp_shard & 1) != 0 ? model.n_rank : 1; }

// Bit 2 of tp_shard divides the experts, provided tp_split_experts is set too. A layer with
// host_moe stays in one part whatever the other settings say.
int graph_builder::expert_parts(int il) const {
    if (model.n_rank < 2 || (model.tp_shard & 2) == 0 || !model.tp_split_experts) return 1;
    return model.layers[size_t(il)].host_moe ? 1 : model.n_rank;
}

int graph_builder::part_device(int il, int p) const {
    // Ranks share the host place when there is no GPU.
    if (model.n_rank >= 2) return rank_place(p, model.n_gpu);
    // With one rank p plays no part, and the layer's device is forced into 0..n_gpu: for n_gpu 2,
    // device 5 becomes 2 and -1 becomes 0.
    return std::clamp(model.layers[size_t(il)].device, 0, model.n_gpu);
}

// A request, not a guarantee: without a scheduler, in a rank-local graph, or for a place with no
// backend it quietly does nothing.
void graph_builder::pin(ggml_tensor* t, int d) {
    if (t == nullptr || result->rank_local || result->sched == nullptr) return;
    if (d < 0 || d >= model.n_backends || model.backends[d] == nullptr) return;
    // Leaves such as inputs have no operation to check. An operation the backend cannot run is
    // left for the scheduler to place.
    if (t->op != GGML_OP_NONE && !ggml_backend_supports_op(model.backends[d], t)) return;
    ggml_backend_sched_set_tensor_backend(result->sched, t, model.backends[d]);
}

ggml_tensor* graph_builder::new_input(ggml_type type, int64_t ne0, int64_t ne1, const char* name, int device) {
    // A second dimension below 1 asks for a vector; callers pass 0 for positions, tokens and row
    // indices.
    ggml_tensor* t = ne1 < 1 ? ggml_new_tensor_1d(ctx, type, ne0) : ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_input(t);
    ggml_set_name(t, name);
    pin(t, device);
    return t;
}

// The name buffer can be reused for each input because ggml_set_name copies the text into the
// tensor. The mask type is fixed here, so a change of flash_attn needs a new graph.
void graph_builder::step_inputs(int d, const char* pos, const char* mask, const char* rows) {
    graph_build_result& r = *result;
    char name[64];
    std::snprintf(name, sizeof name, "%s.%d", pos, d);
    r.inp_pos[d] = new_input(GGML_TYPE_I32, n_tokens, 0, name, d);
    std::snprintf(name, sizeof name, "%s.%d", mask, d);
    r.kq_mask[d] = new_input(model.flash_attn ? GGML_TYPE_F16 : GGML_TYPE_F32, n_kv, n_tokens, name, d);
    std::snprintf(name, sizeof name, "%s.%d", rows, d);
    r.kv_idxs[d] = new_input(GGML_TYPE_I64, n_tokens, 0, name, d);
}

// Gives the shape of ggml_mul_mat(a, b) but multiplies each token's column as a separate
// one-column product. It applies to stored matrices only: if a is computed in the graph, or b does
// not have the tokens in dimension 1, the plain product is used.
ggml_tensor* graph_builder::decode_mul_mat(ggml_context* c, ggml_tensor* a, ggml_tensor* b) {
    const ggml_tensor* owner = data_owner(a);
    if (!decode_rows() || b->ne[1] != n_tokens || b->ne[3] != 1 || owner->op != GGML_OP_NONE) {
        return ggml_mul_mat(c, a, b);
    }
    // The reshape below needs contiguous data, and b may be a view with gaps.
    b = ggml_cont(c, b);
    if (b->ne[2] == 1 && a->ne[2] == 1 && a->ne[3] == 1 && plain_or_quantized(a->type) &&
        (ggml_is_quantized(a->type) || a->ne[0] % 2 == 0)) {
        // Moving the tokens to dimension 2 leaves one column per product. With a of [64, 50] and b
        // of [64, 4], b becomes [64, 1, 4], the product [50, 1, 4], and the result [50, 4].
        ggml_tensor* y = ggml_mul_mat(c, a, ggml_reshape_3d(c, b, b->ne[0], 1, n_tokens));
        return ggml_reshape_2d(c, y, a->ne[1], n_tokens);
    }
    ggml_tensor* out = nullptr;
    for (int64_t i = 0; i < n_tokens; ++i) {
        // Takes column i across all of dimension 2. Such a column is strided in memory, so it is
        // copied together first.
        ggml_tensor* col = ggml_cont(c, ggml_view_3d(c, b, b->ne[0], 1, b->ne[2], b->nb[1], b->nb[2], size_t(i) * b->nb[1]));
        ggml_tensor* y = ggml_mul_mat(c, a, col);
        // Joining along dimension 1 in token order restores the layout of the batched product. out
        // ends up non-null because decode_rows guarantees at least two tokens.
        out = out == nullptr ? y : ggml_concat(c, out, y, 1);
    }
    return out;
}

// The expert-routed counterpart of decode_mul_mat. Here the tokens lie in dimension 2 of b and
// dimension 1 of ids, so both are cut at the same token and the results joined along dimension 2.
ggml_tensor* graph_builder::decode_mul_mat_id(ggml_context* c, ggml_tensor* experts, ggml_tensor* b,
                                              ggml_tensor* ids) {
    if (!decode_rows() || b->ne[2] != n_tokens || b->ne[3] != 1 || ids->ne[1] != n_tokens) {
        return ggml_mul_mat_id(c, experts, b, ids);
    }
    ggml_tensor* out = nullptr;
    for (int64_t i = 0; i < n_tokens; ++i) {
        ggml_tensor* bi = ggml_cont(c, ggml_view_3d(c, b, b->ne[0], b->ne[1], 1, b->nb[1], b->nb[2], size_t(i) * b->nb[2]));
        ggml_tensor* ii = ggml_cont(c, ggml_view_2d(c, ids, ids->ne[0], 1, ids->nb[1], size_t(i) * ids->nb[1]));
        ggml_tensor* y = ggml_mul_mat_id(c, experts, bi, ii);
        out = out == nullptr ? y : ggml_concat(c, out, y, 2);
    }
    return out;
}

// Sets the precision on the products behind a decode_ result, which may be a plain product, a
// reshape of one or a chain of concatenations. For three tokens the chain is concat(concat(y0,
// y1), y2), and the recursion reaches all three.
void graph_builder::decode_prec_set_acc(ggml_tensor* t, ggml_prec precision) {
    ggml_tensor* owner = data_owner(t);
    if (owner == nullptr) return;
    if (owner->op == GGML_OP_CONCAT) {
        decode_prec_set_acc(owner->src[0], precision);
        decode_prec_set_acc(owner->src[1], precision);
        return;
    }
    ggml_prec_set_acc(owner, precision);
}

ggml_tensor* graph_builder::rms_norm(ggml_tensor* x, ggml_tensor* w) {
    ggml_tensor* y = ggml_rms_norm(ctx, x, model.hparams.rms_eps);
    // A missing weight leaves the normalised value unscaled.
    return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

ggml_tensor* graph_builder::attn_norm_qr(const glm_layer_rank& w, ggml_tensor* x, ggml_tensor** qr) {
    ggml_tensor* x_norm = rms_norm(x, w.attn_norm);
    *qr = query_latent(w, x_norm);
    return x_norm;
}

ggml_tensor* graph_builder::query_latent(const glm_layer_rank& w, ggml_tensor* x_norm) {
    return rms_norm(decode_mul_mat(ctx, w.attn_q_a, x_norm), w.attn_q_a_norm);
}

ggml_tensor* graph_builder::rope(ggml_tensor* x, ggml_tensor* pos) {
    const glm_hparams& hp = model.hparams;
    if (hp.n_rot <= 0) return x;  // nothing to rotate
    return ggml_rope_ext(ctx, x, pos, nullptr, hp.n_rot, 0, 0, hp.rope_freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

ggml_tensor* graph_builder::swiglu_ffn(ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down, ggml_tensor* x) {
    ggml_tensor* g = decode_mul_mat(ctx, gate, x);
    ggml_tensor* u = decode_mul_mat(ctx, up, x);
    const float lim = model.hparams.swiglu_clamp;
    // A limit of 0 turns clamping off. The gate is bounded from above only, since SiLU already
    // brings large negative values close to zero.
    if (lim > 0.0f) {
        u = ggml_clamp(ctx, u, -lim, lim);
        g = ggml_clamp(ctx, g, -INFINITY, lim);
    }
    return decode_mul_mat(ctx, down, ggml_mul(ctx, ggml_silu(ctx, g), u));
}

// Only sets entries to true, so the caller must pass arrays that start out false.
void graph_builder::mark_places(bool* used, bool* flagged, bool (*flag)(const glm_layer&)) const {
    const int parts_max = model.n_rank >= 2 ? model.n_rank : 1;
    for (int il = 0; il < model.hparams.n_layer; ++il) {
        const bool marked = flag(model.layers[size_t(il)]);
        for (int p = 0; p < parts_max; ++p) {
            // A part counts if it has heads or experts. With two ranks and only the experts
            // divided, part 1 has no heads but its place is still used.
            if (p >= head_parts() && p >= expert_parts(il)) continue;
            const int d = part_device(il, p);
            used[d] = true;
            // Only head parts run the flagged work, so a place with nothing but experts is not
            // flagged.
            if (marked && p < head_parts()) flagged[d] = true;
        }
    }
}

ggml_tensor* graph_builder::build_moe_parts(int il, ggml_tensor* x) {
    const glm_layer& layer = model.layers[size_t(il)];
    ggml_tensor* h0 = rms_norm(x, layer.ranks[0].ffn_norm);
    ggml_tensor* moe = build_moe(il, 0, h0);
    // The shared expert is built for part 0 alone and added once at the end; adding it in every
    // part would count it several times.
    ggml_tensor* shared = build_shexp(il, 0, h0);
    trace("ffn_norm", il, 0, h0);
    trace("moe_out", il, 0, moe);
    for (int k = 1; k < expert_parts(il); ++k) {
        ggml_tensor* hk = rms_norm(x, layer.ranks[k].ffn_norm);
        ggml_tensor* mk = build_moe(il, k, hk);
        trace("ffn_norm", il, k, hk);
        trace("moe_out", il, k, mk);
        moe = ggml_add(ctx, moe, mk);
    }
    return shared != nullptr ? ggml_add(ctx, moe, shared) : moe;
}

void graph_builder::build() {
    // Tested ahead of glm5next, so a draft-block request takes this route on either kind of model.
    if (result->mtp != 0) {
        build_mtp();
        return;
    }
    if (model.hparams.is_glm5next) {
        build_g5n();
        return;
    }
    const glm_hparams& hp = model.hparams;
    graph_build_result& r = *result;
    const int n_trunk = hp.n_layer;
    const bool tp = model.n_rank >= 2;
    const int n_places = model.n_gpu + 1;

    bool used[kMaxPlaces] = {}, indexer_dev[kMaxPlaces] = {};
    mark_places(used, indexer_dev, [](const glm_layer& l) { return l.has_indexer; });
    char name[64];
    for (int d = 0; d < n_places; ++d) {
        if (!used[d]) continue;
        step_inputs(d, "inp_pos", "kq_mask", "kv_idxs");
        // Only places that run an indexer in a sparse graph get this mask; the graph would not
        // read it elsewhere.
        if (sparse && indexer_dev[d]) {
            std::snprintf(name, sizeof name, "lid_mask.%d", d);
            r.lid_mask[d] = new_input(GGML_TYPE_F16, n_kv, n_tokens, name, d);
        }
    }
    // With ranks, the tokens and output indices go to place 0. Otherwise they go where the first
    // and last layers run.
    const int first_dev = tp ? 0 : part_device(0, 0);
    const int last_dev = tp ? 0 : part_device(n_trunk - 1, 0);
    std::snprintf(name, sizeof name, "inp_tokens.%d", first_dev);
    r.inp_tokens[first_dev] = new_input(GGML_TYPE_I32, n_tokens, 0, name, first_dev);
    if (r.want_logits) r.out_ids = new_input(GGML_TYPE_I32, r.n_outputs, 0, "inp_out_ids", last_dev);

    ggml_tensor* x = ggml_get_rows(ctx, model.tok_embd, r.inp_tokens[first_dev]);
    // The row selection of the latest indexer layer, kept per part. Layers without an indexer
    // reuse it: if layer 0 has one and layers 1 to 3 do not, all four attend through layer 0's
    // mask.
    ggml_tensor* last_mask[kMaxRanks] = {};
    for (int il = 0; il < n_trunk; ++il) {
        const glm_layer& layer = model.layers[size_t(il)];
        // Where the device changes between layers, the sum that ended the previous layer is
        // assigned to the new layer's place.
        if (!tp && il > 0 && layer.device != model.layers[size_t(il) - 1].device) pin(x, part_device(il, 0));
        ggml_tensor* attn = nullptr;
        for (int p = 0; p < head_parts(); ++p) {
            const glm_layer_rank& w = layer.ranks[p];
            const int d = part_device(il, p);
            ggml_tensor* qr = nullptr;
            ggml_tensor* x_norm = attn_norm_qr(w, x, &qr);
            trace("attn_norm", il, p, x_norm);
            trace("qr", il, p, qr);
            if (layer.has_indexer) {
                ggml_tensor* topk = build_indexer(il, p, x_norm, qr, r.inp_pos[d], r.lid_mask[d], r.kv_idxs[d], sparse);
                // build_topk_mask is not passed the layer or part, so these fields have to name
                // them before the call.
                cur_layer = il;
                cur_part = p;
                last_mask[p] = sparse && topk != nullptr ? build_topk_mask(d, r.kq_mask[d], topk) : nullptr;
            }
            // Dense graphs, and parts for which no selection exists, fall back to the full causal
            // mask.
            ggml_tensor* mask = sparse && last_mask[p] != nullptr ? last_mask[p] : r.kq_mask[d];
            ggml_tensor* out = build_attention(il, p, x_norm, qr, r.inp_pos[d], mask, r.kv_idxs[d]);
            trace("attn_out", il, p, out);
            // Each part covers its share of the heads, and the outputs add up to the whole
            // attention.
            attn = attn == nullptr ? out : ggml_add(ctx, attn, out);
        }
        ggml_tensor* ffn_inp = ggml_add(ctx, x, attn);
        trace("ffn_inp", il, 0, ffn_inp);
        if (layer.is_moe) {
            x = ggml_add(ctx, ffn_inp, build_moe_parts(il, ffn_inp));
            trace("l_out", il, 0, x);
        } else {
            // A dense layer is never divided: it uses the norm and weights of part 0 whatever the
            // rank count.
            x = ggml_add(ctx, ffn_inp, build_dense_ffn(il, 0, rms_norm(ffn_inp, layer.ranks[0].ffn_norm)));
        }
    }

    if (r.want_logits && !r.want_hidden) {
        // Picking the output rows before the final norm limits the norm and the output product to
        // n_outputs rows.
        ggml_tensor* rows = ggml_get_rows(ctx, x, r.out_ids);
        store_logits(decode_mul_mat(ctx, model.output, rms_norm(rows, model.output_norm)));
    } else if (r.want_hidden) {
        store_hidden(rms_norm(x, model.output_norm));
    } else {
        // With no output requested, the last layer still has to be added, or the graph would
        // contain none of the layers.
        ggml_build_forward_expand(graph, x);
    }
}

void graph_builder::store_logits(ggml_tensor* logits) {
    result->logits = logits;
    // Marks the tensor as an output so that the allocator does not reuse its memory before it has
    // been read.
    ggml_set_output(logits);
    ggml_set_name(logits, "logits");
    ggml_build_forward_expand(graph, logits);
}

void graph_builder::store_hidden(ggml_tensor* h) {
    result->h_nextn = h;
    ggml_set_output(h);
    ggml_set_name(h, "h_nextn");
    ggml_build_forward_expand(graph, h);
    // h is already normalised, so the chosen rows go straight to the output matrix; a second norm
    // would change the logits.
    if (result->want_logits) store_logits(decode_mul_mat(ctx, model.output, ggml_get_rows(ctx, h, result->out_ids)));
}

}  // namespace vxg_glm
