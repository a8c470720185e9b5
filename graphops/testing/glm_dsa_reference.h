#pragma once
// Test support: a glm-dsa checkpoint of GlmKit run in double, token by token: latent
// attention over decompressed keys and values, the indexer and its top-k, sigmoid routing
// with bias, the shared expert and the dense lead layers. Cached rows are rounded to F16
// where the engine stores them.

#include <cstdint>
#include <vector>

#include "testing/glm_kit.h"

namespace vxg_test {

// Indices of the k largest values, best first; margin drops to the relative gap at the
// selection boundary when that is smaller.
std::vector<int64_t> ref_top_k(const std::vector<double>& v, int64_t k, double& margin);

// One token's latent attention over the cached rows (kv_lora normalised values, then the
// rotary tail) listed in keys: per head, q's nope part against the k_b-decompressed keys
// plus its rotary part (rotated at pos) against the rows' tails, a softmax, and the
// v_b-decompressed values; [n_head * head_v].
std::vector<double> latent_heads_ref(const GgufTensor& kb, const GgufTensor& vb, const std::vector<double>& q,
                                     const std::vector<std::vector<double>>& rows, const std::vector<int64_t>& keys,
                                     const GlmKitSpec& spec, int64_t pos, double rope_base);

struct GlmDsaRefOptions {
    std::vector<bool> has_indexer;  // per trunk layer; empty: every layer
    bool weights_norm = false;
    double weights_scale = 1.0;
    double rms_eps = 1e-6;
    double rope_base = 10000.0;
};

class GlmDsaRef {
public:
    GlmDsaRef(const GlmKit& kit, const GlmDsaRefOptions& opt);

    // The logits of the last of tokens, which continue the sequence; the ubatch is sparse
    // (top-k attention) when the sequence then exceeds top_k, as the graph decides.
    std::vector<double> forward(const std::vector<int32_t>& tokens);

    // The smallest gap at a top-k boundary (indexer keys, routed experts) relative to the
    // largest score of its row: selections stay stable under rounding above it.
    double min_margin() const { return margin_; }

    // The normalised hidden state (output_norm applied) of each token of the last forward.
    const std::vector<std::vector<double>>& hidden_rows() const { return hidden_; }

    // The routed experts layer il selected for the token at pos, best first (empty for a
    // dense layer or a position not yet run).
    std::vector<int64_t> experts(int il, int64_t pos) const;

    // Layer il (a trunk layer or the NextN block's) for one token at pos with dense
    // attention over the layer's rows 0..pos; writes the layer's cache row pos.
    std::vector<double> dense_layer(int il, const std::vector<double>& x, int64_t pos) { return layer(il, x, pos, false); }

private:
    std::vector<double> layer(int il, const std::vector<double>& x, int64_t pos, bool sparse);

    const GgufKit& kit_;
    GlmKitSpec s_;
    GlmDsaRefOptions opt_;
    std::vector<std::vector<std::vector<double>>> kv_, idx_;  // [layer][pos][row], the NextN block's last
    std::vector<std::vector<double>> hidden_;                 // of the last forward's tokens
    std::vector<int64_t> last_sel_;                           // last indexer choice of the current token
    std::vector<std::vector<std::vector<int64_t>>> experts_;  // [layer][pos] routed experts
    int64_t n_past_ = 0;
    double margin_ = 1.0;
};

}  // namespace vxg_test
