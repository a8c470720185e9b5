// The NextN draft block: from a token and the trunk's normalised hidden state of the
// position before it, one extra layer over its own cache predicts the token after next.
#include "glm/glm_graph_builder.h"
#include "glm/glm_slot.h"

namespace vxg_glm {

void graph_builder::build_mtp() {
    graph_build_result& r = *result;
    const int L = model.mtp_layer;
    const glm_layer& layer = model.layers[size_t(L)];
    const glm_layer_rank& w0 = layer.ranks[0];
    const bool tp = model.n_rank >= 2;

    bool marked[kMaxPlaces] = {};
    for (int p = 0; p < (tp ? model.n_rank : 1); ++p) marked[part_device(L, p)] = true;
    for (int d = 0; d < kMaxPlaces; ++d) {
        if (marked[d]) step_inputs(d, "mtp_pos", "mtp_kq_mask", "mtp_kv_idxs");
    }
    const int td = tp ? 0 : part_device(L, 0);
    r.inp_tokens[td] = new_input(GGML_TYPE_I32, n_tokens, 0, "mtp_tokens", td);
    r.h_in[td] = new_input(GGML_TYPE_F32, model.hparams.n_embd, n_tokens, "mtp_h_in", td);
    if (r.want_logits) r.out_ids = new_input(GGML_TYPE_I32, r.n_outputs, 0, "mtp_out_ids", td);

    // Absent optional tensors: the block shares the trunk's embedding, final norm and head.
    ggml_tensor* embd = w0.nextn_embed_tokens != nullptr ? w0.nextn_embed_tokens : model.tok_embd;
    ggml_tensor* head_norm = w0.nextn_shared_head_norm != nullptr ? w0.nextn_shared_head_norm : model.output_norm;
    ggml_tensor* head = w0.nextn_shared_head_head != nullptr ? w0.nextn_shared_head_head : model.output;

    ggml_tensor* e = ggml_get_rows(ctx, embd, r.inp_tokens[td]);
    ggml_tensor* eh = ggml_concat(ctx, rms_norm(e, w0.nextn_enorm), rms_norm(r.h_in[td], w0.nextn_hnorm), 0);
    ggml_tensor* x = decode_mul_mat(ctx, w0.nextn_eh_proj, eh);

    // Draft tokens attend densely: no indexer and no top-k mask.
    ggml_tensor* attn = nullptr;
    for (int p = 0; p < head_parts(); ++p) {
        const int d = part_device(L, p);
        ggml_tensor* qr = nullptr;
        ggml_tensor* x_norm = attn_norm_qr(layer.ranks[p], x, &qr);
        ggml_tensor* out = build_attention(L, p, x_norm, qr, r.inp_pos[d], r.kq_mask[d], r.kv_idxs[d]);
        attn = attn == nullptr ? out : ggml_add(ctx, attn, out);
    }
    ggml_tensor* y = ggml_add(ctx, x, attn);
    ggml_tensor* ffn = layer.is_moe ? build_moe_parts(L, y) : build_dense_ffn(L, 0, rms_norm(y, w0.ffn_norm));
    ggml_tensor* o = ggml_add(ctx, y, ffn);

    ggml_tensor* h = rms_norm(o, head_norm);
    ggml_set_output(h);
    ggml_set_name(h, "mtp_h_nextn");
    r.h_nextn = h;
    ggml_build_forward_expand(graph, h);
    if (r.want_logits) store_logits(decode_mul_mat(ctx, head, ggml_get_rows(ctx, h, r.out_ids)));
}

}  // namespace vxg_glm
