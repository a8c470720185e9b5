#pragma once
// Test support: a glm5next checkpoint of GlmKit run in double, token by token: hyper-
// connection streams with the Sinkhorn combination, KDA layers (short convolution with its
// state, the gated delta rule with its recurrent state), latent attention behind the pooled
// indexer (cell scores, cell selection and trail rows), dense and routed FFNs. Cached
// latent rows and indexer key/gate rows are rounded to F16 where the engine stores them.

#include <cstdint>
#include <vector>

#include "testing/glm_kit.h"

namespace vxg_test {

struct G5nRefOptions {
    double rms_eps = 1e-6;
    double norm_eps = 0.0;
    double hc_eps = 1e-6;
    int sinkhorn_iters = 20;
    double gate_lower_bound = -5.0;
    bool weights_norm = false;
    double weights_scale = 1.0;
};

class G5nRef {
public:
    G5nRef(const GlmKit& kit, const G5nRefOptions& opt);

    // The logits of the last of tokens, which continue the sequence. rows (n_embd values
    // each) replace the embeddings of the ubatch tokens listed in idx.
    std::vector<double> forward(const std::vector<int32_t>& tokens, const std::vector<std::vector<double>>& rows = {},
                                const std::vector<int64_t>& idx = {});

    // The smallest relative gap at a selection boundary (cells, routed experts).
    double min_margin() const { return margin_; }

private:
    using Vec = std::vector<double>;
    using Streams = std::vector<Vec>;
    Vec hc_pre(const Streams& s, const char* part, int il, Vec& post, std::vector<Vec>& comb) const;
    Streams hc_post(const Vec& y, const Streams& s, const Vec& post, const std::vector<Vec>& comb) const;
    Vec kda(int il, const Vec& x);
    Vec mla(int il, const Vec& x, int64_t pos, bool sparse, int64_t n_kv);
    Vec ffn(int il, const Vec& x);

    const GgufTensor& t(int il, const char* name) const;

    const GgufKit& kit_;
    GlmKitSpec s_;
    G5nRefOptions opt_;
    std::vector<std::vector<Vec>> kv_, idx_;  // [layer][pos][row]
    std::vector<std::vector<Vec>> conv_;      // [layer][tap][channel], oldest first
    std::vector<std::vector<Vec>> ssm_;       // [layer][head] a x a, stored as the engine does
    int64_t n_past_ = 0;
    double margin_ = 1.0;
};

}  // namespace vxg_test
