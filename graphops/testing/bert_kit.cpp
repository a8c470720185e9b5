/*
 * Builds a small encoder GGUF in memory: first the metadata keys under the architecture's prefix,
 * then the embedding tables, the layers and an optional classifier head. The nomic switch changes
 * the tensor set as well as the prefix: it drops the position table and the feed-forward biases
 * and adds a gate matrix.
 */
#include "testing/bert_kit.h"

#include <vector>

namespace vxg_test {

std::string bert_arch(const BertKitConfig& c) { return c.nomic ? "nomic-bert" : "bert"; }
std::string bert_key(const BertKitConfig& c, const std::string& suffix) { return bert_arch(c) + "." + suffix; }

namespace {

void norm(GgufKit& kit, const std::string& x, int64_t E) {
    kit.add_tensor(x + ".weight", GGML_TYPE_F32, {E});
    kit.add_tensor(x + ".bias", GGML_TYPE_F32, {E});
}

// ne0 is the input width and ne1 the output width, so a bias has ne1 values: with E 32 and F 64,
// ffn_up is {32, 64} with 64 biases and ffn_down {64, 32} with 32.
void projection(GgufKit& kit, const BertKitConfig& c, const std::string& x, int64_t ne0, int64_t ne1, bool bias) {
    kit.add_tensor(x + ".weight", c.matrix_type, {ne0, ne1});
    if (bias) kit.add_tensor(x + ".bias", GGML_TYPE_F32, {ne1});
}

}  // namespace

GgufKit make_bert_kit(const BertKitConfig& c) {
    GgufKit kit(c.seed);
    kit.set_str("general.architecture", bert_arch(c));
    kit.set_u32(bert_key(c, "embedding_length"), uint32_t(c.n_embd));
    kit.set_u32(bert_key(c, "attention.head_count"), uint32_t(c.n_head));
    kit.set_u32(bert_key(c, "block_count"), uint32_t(c.n_layer));
    kit.set_u32(bert_key(c, "feed_forward_length"), uint32_t(c.n_ff));
    kit.set_u32(bert_key(c, "context_length"), uint32_t(c.n_ctx));
    kit.set_u32(bert_key(c, "pooling_type"), uint32_t(c.pooling));
    kit.set_f32(bert_key(c, "attention.layer_norm_epsilon"), c.eps);

    const int64_t E = c.n_embd, F = c.n_ff;
    kit.add_tensor("token_embd.weight", GGML_TYPE_F32, {E, c.n_vocab});
    if (!c.nomic) kit.add_tensor("position_embd.weight", GGML_TYPE_F32, {E, c.n_ctx});
    if (c.token_types) kit.add_tensor("token_types.weight", c.token_types_type, {E, 2});
    norm(kit, "token_embd_norm", E);
    for (int i = 0; i < c.n_layer; ++i) {
        const std::string p = "blk." + std::to_string(i) + ".";
        if (c.fused_qkv) {
            // One matrix gives q, k and v stacked along its outputs, E rows each; with E 32 it is
            // {32, 96}.
            projection(kit, c, p + "attn_qkv", E, 3 * E, c.attn_bias);
        } else {
            for (const char* m : {"attn_q", "attn_k", "attn_v"}) projection(kit, c, p + m, E, E, c.attn_bias);
        }
        // The output projection keeps its bias even when attn_bias is off.
        projection(kit, c, p + "attn_output", E, E, true);
        norm(kit, p + "attn_output_norm", E);
        projection(kit, c, p + "ffn_up", E, F, !c.nomic);
        if (c.nomic) projection(kit, c, p + "ffn_gate", E, F, false);
        projection(kit, c, p + "ffn_down", F, E, !c.nomic);
        norm(kit, p + "layer_output_norm", E);
    }
    if (c.classifier) {
        kit.add_tensor("cls.output.weight", GGML_TYPE_F32, {E, 2});
        kit.add_tensor("cls.output.bias", GGML_TYPE_F32, {2});
    }
    return kit;
}

}  // namespace vxg_test
