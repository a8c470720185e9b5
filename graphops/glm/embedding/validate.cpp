#include "glm/embedding/encoder.h"

namespace vxg_embeddings {
namespace {

// A matrix and its optional bias of one value per output.
void projection(const encoder& e, const std::string& x, int64_t ne0, int64_t ne1) {
    ggml_tensor* w = e.weight(x + ".weight", ne0, ne1);
    if (e.find(x + ".bias")) e.weight(x + ".bias", w->ne[1], 1);
}

void norm_pair(const encoder& e, const std::string& x) {
    e.weight(x + ".weight", e.n_embd, 1);
    e.weight(x + ".bias", e.n_embd, 1);
}

}  // namespace

void encoder::validate() const {
    const int64_t E = n_embd;
    const int64_t F = n_ff;
    weight("token_embd.weight", E, n_vocab);
    if (!nomic) weight("position_embd.weight", E, n_ctx);
    norm_pair(*this, "token_embd_norm");
    // The graph reads row 0 of the token-type table, so it needs one.
    if (ggml_tensor* types = find("token_types.weight")) {
        weight("token_types.weight", E, -1);
        require(types->ne[1] >= 1, "invalid dimensions for token_types.weight");
    }
    for (int32_t i = 0; i < n_layer; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (find(p + "attn_qkv.weight")) {
            projection(*this, p + "attn_qkv", E, 3 * E);
        } else {
            projection(*this, p + "attn_q", E, E);
            projection(*this, p + "attn_k", E, E);
            projection(*this, p + "attn_v", E, E);
        }
        projection(*this, p + "attn_output", E, E);
        // The gated block of nomic-bert keeps the file's feed-forward width too: the graph
        // multiplies gate and up element by element and maps that width back.
        projection(*this, p + "ffn_up", E, F);
        if (nomic) projection(*this, p + "ffn_gate", E, F);
        projection(*this, p + "ffn_down", F, E);
        norm_pair(*this, p + "attn_output_norm");
        norm_pair(*this, p + "layer_output_norm");
    }
}

}  // namespace vxg_embeddings
