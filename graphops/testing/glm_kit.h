#pragma once
// Test support: tiny GLM checkpoints ("glm-dsa" or "glm5next") written through GgufKit,
// whole or split into numbered shards, with an optional NextN draft block.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/gguf_kit.h"

namespace vxg_test {

struct GlmKitSpec {
    bool glm5next = false;
    int n_layer = 3;  // trunk layers
    int n_nextn = 0;  // declared NextN blocks; tensors of one block are added when >= 1
    bool nextn_wiring = true;  // the block's eh_proj and norms
    bool nextn_head = true;    // the block's own LM head
    bool nextn_embed = false;      // the block's own token embedding
    bool nextn_head_norm = false;  // the block's own final norm
    int n_embd = 64;
    int n_head = 2;
    int n_rot = 16;  // glm5next: 0
    int head_k = 48;
    int head_v = 32;
    int q_lora = 32;
    int kv_lora = 32;
    int n_ff = 64;
    int n_ff_exp = 32;
    int n_expert = 4;
    int n_expert_used = 2;
    int n_dense_lead = 1;
    int indexer_heads = 2;
    int indexer_dim = 32;
    int indexer_top_k = 4;
    int n_vocab = 50;
    int n_ctx_train = 4096;
    // glm5next
    int kda_head_dim = 16;
    int conv_kernel = 4;
    int kpool = 2;
    int n_hc = 4;
    std::vector<int32_t> head_count_kv = {0, 2, 0};  // 0: a KDA layer
    // Every tensor each layer kind loads, in the shapes the hyper-parameters give.
    bool complete = false;
    int n_expert_shared = 0;
};

class GlmKit {
public:
    explicit GlmKit(const GlmKitSpec& spec = {});

    GgufKit& gguf() { return kit_; }
    const GgufKit& gguf() const { return kit_; }
    const GlmKitSpec& spec() const { return spec_; }
    // "<arch>.<key>".
    std::string key(const std::string& suffix) const;

    bool write(const std::string& path) const { return kit_.write(path); }
    // Writes n shards "<dir>/<stem>-0000k-of-0000n.gguf" with the tensors dealt out in
    // turn and split.count in every shard; returns the paths (empty on failure).
    std::vector<std::string> write_shards(const std::string& dir, const std::string& stem, int n) const;

private:
    bool kda_layer(int il) const;
    // The tensors of a complete layer beyond those every kit writes.
    void add_layer_rest(int il, bool kda, bool moe);

    GlmKitSpec spec_;
    GgufKit kit_;
};

// A complete glm-dsa kit whose latent rows (64 + 32 rotary) and indexer keys (128) have
// widths every attention and indexer form runs, with one shared expert.
GlmKitSpec glm_dsa_graph_spec();

// A complete glm5next kit: MLA and KDA layers in turn, a dense lead and MoE layers with a
// shared expert, four streams, kpool 4 and top_k 8; latent rows and indexer keys wide
// enough for every attention and indexer form.
GlmKitSpec glm5next_graph_spec();

// s widened to a benchmark's size: six layers of width 768 with eight heads, a q rank of
// 256, dense FFNs of 2048, sixteen experts of which four are used, top_k 64 and a
// vocabulary of 8192.
GlmKitSpec glm_bench_widths(GlmKitSpec s);

// Bytes one decode step reads from the kit's weights: every weight once, the routed
// experts in the share a token selects, and one embedding row.
double glm_decode_bytes_per_token(const GlmKit& kit);

// A file of raw tensors whose every byte tells its place: byte k of the data section is
// offset_byte(k). Types are kept as given (F32, F16, Q4_0, ...), values are meaningless.
struct RawTensorSpec {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[4] = {1, 1, 1, 1};
};
uint8_t offset_byte(uint64_t data_offset);
bool write_offset_pattern(const std::string& path, const std::vector<RawTensorSpec>& tensors);

}  // namespace vxg_test
