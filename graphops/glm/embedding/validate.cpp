#include "glm/embedding/encoder.h"
#include "glm/glm_weight_types.h"

namespace vxg_embeddings {
namespace {

// What the graph does with a tensor, which decides the types it may have.
enum class use {
    matrix,  // multiplied by F32 activations
    table,   // rows gathered
    row,     // one row added, cast to F32 first when stored otherwise
    vector,  // an F32 operand of an element-wise add or multiply
};

bool serves(const encoder& e, use u, ggml_type t) {
    switch (u) {
        case use::matrix: return vxg_glm::matrix_type_multiplies(t, e.backend);
        case use::table: return vxg_glm::rows_type_gathers(t, e.backend);
        case use::row: return vxg_glm::row_type_casts(t, e.backend);
        default: return t == GGML_TYPE_F32;
    }
}

// The tensor with its shape (as weight) and a type its use takes.
ggml_tensor* checked(const encoder& e, const std::string& name, int64_t ne0, int64_t ne1, use u) {
    ggml_tensor* t = e.weight(name, ne0, ne1);
    require(serves(e, u, t->type), "invalid type for " + name);
    return t;
}

// A matrix and its optional bias of one value per output.
void projection(const encoder& e, const std::string& x, int64_t ne0, int64_t ne1) {
    ggml_tensor* w = checked(e, x + ".weight", ne0, ne1, use::matrix);
    if (e.find(x + ".bias")) checked(e, x + ".bias", w->ne[1], 1, use::vector);
}

void norm_pair(const encoder& e, const std::string& x) {
    checked(e, x + ".weight", e.n_embd, 1, use::vector);
    checked(e, x + ".bias", e.n_embd, 1, use::vector);
}

}  // namespace

void encoder::validate() const {
    const int64_t E = n_embd;
    const int64_t F = n_ff;
    checked(*this, "token_embd.weight", E, n_vocab, use::table);
    if (!nomic) checked(*this, "position_embd.weight", E, n_ctx, use::table);
    norm_pair(*this, "token_embd_norm");
    // The graph reads row 0 of the token-type table, so it needs one.
    if (ggml_tensor* types = find("token_types.weight")) {
        checked(*this, "token_types.weight", E, -1, use::row);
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
