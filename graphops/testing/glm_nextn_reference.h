#pragma once
// Test support: the NextN draft block of a glm-dsa GlmKit in double: the token's
// embedding and the trunk's hidden row, each RMS-normalised, joined and projected, then
// one latent-attention layer with dense attention over its own cache and its FFN, the
// final norm and the LM head. The block's own embedding, norm and head are used where
// the kit holds them, the trunk's otherwise.

#include <cstdint>
#include <vector>

#include "testing/glm_dsa_reference.h"
#include "testing/glm_kit.h"

namespace vxg_test {

class GlmNextnRef {
public:
    GlmNextnRef(const GlmKit& kit, const GlmDsaRefOptions& opt);

    // One step of token at pos with hidden (n_embd values) from the trunk; writes the
    // block's cache row pos (rows before it must have been written). The logits;
    // h_out, when not null, gets the block's normalised hidden state.
    std::vector<double> step(int32_t token, const std::vector<double>& hidden, int64_t pos,
                             std::vector<double>* h_out = nullptr);

    // The smallest relative gap at a routed-expert selection boundary.
    double min_margin() const { return layer_.min_margin(); }

private:
    const GgufTensor& block(const char* name) const;
    const GgufTensor& block_or(const char* name, const char* trunk) const;

    const GgufKit& kit_;
    GlmKitSpec s_;
    GlmDsaRefOptions opt_;
    GlmDsaRef layer_;
};

}  // namespace vxg_test
