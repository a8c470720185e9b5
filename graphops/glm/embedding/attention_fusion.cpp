/*
 * Plans one joined attention tensor per layer in place of separate query, key and value tensors.
 * fuse_attention looks up the six names in meta, creates the joined tensors in the encoder's
 * context and name map, and returns which sources fill each one, in order. It copies no weight
 * data. A layer that fails a check is skipped and gets no list.
 */
#include "glm/embedding/load_steps.h"

namespace vxg_embeddings {
namespace {

bool same_shape(const ggml_tensor* a, const ggml_tensor* b) {
    for (int d = 0; d < GGML_MAX_DIMS; ++d)
        if (a->ne[d] != b->ne[d]) return false;
    return true;
}

ggml_tensor* fused(encoder& e, ggml_tensor* like, int64_t ne0, int64_t ne1, int dims, const std::string& name) {
    ggml_tensor* t = dims == 1 ? ggml_new_tensor_1d(e.ctx, like->type, ne0)
                               : ggml_new_tensor_2d(e.ctx, like->type, ne0, ne1);
    ggml_set_name(t, name.c_str());
    e.tensors.emplace(name, t);
    return t;
}

}  // namespace

source_lists fuse_attention(encoder& e, ggml_context* meta) {
    source_lists lists;
    const int64_t E = e.n_embd;
    for (int32_t i = 0; i < e.n_layer; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        const std::string names[6] = {p + "attn_q.weight", p + "attn_k.weight", p + "attn_v.weight",
                                      p + "attn_q.bias",   p + "attn_k.bias",   p + "attn_v.bias"};
        ggml_tensor* t[6];
        for (int k = 0; k < 6; ++k) t[k] = ggml_get_tensor(meta, names[k].c_str());
        ggml_tensor *q = t[0], *k = t[1], *v = t[2], *qb = t[3], *kb = t[4], *vb = t[5];

        // Biases count as all or none: if one is missing, differs in type or is not E long, both
        // flags are false and the layer is skipped.
        const bool no_bias = !qb && !kb && !vb;
        const bool all_bias = qb && kb && vb && qb->type == kb->type && qb->type == vb->type &&
                              ggml_nelements(qb) == E && ggml_nelements(kb) == E && ggml_nelements(vb) == E;
        if (!q || !k || !v || !(no_bias || all_bias)) continue;
        if (q->type != k->type || q->type != v->type) continue;
        if (q->ne[0] != E || q->ne[1] != E || q->ne[2] != 1 || q->ne[3] != 1) continue;
        if (!same_shape(q, k) || !same_shape(q, v)) continue;

        // Only ne[1] grows, so the rows of q, k and v follow one another: with E = 4, three 4 by 4
        // weights make one of 4 by 12.
        fused(e, q, E, 3 * E, 2, p + "attn_qkv.weight");
        lists[p + "attn_qkv.weight"] = {names[0], names[1], names[2]};
        if (all_bias) {
            fused(e, qb, 3 * E, 1, 1, p + "attn_qkv.bias");
            lists[p + "attn_qkv.bias"] = {names[3], names[4], names[5]};
        }
    }
    return lists;
}

}  // namespace vxg_embeddings
