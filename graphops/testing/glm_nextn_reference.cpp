/*
 * Computes one draft step in double as a reference: step looks up tensors by name, builds the
 * block's input and passes it through the layer reference, whose cache makes the order of
 * positions matter. The kit is held by reference and must outlive the object.
 */
#include "testing/glm_nextn_reference.h"

#include <string>

#include "testing/dsv4_graph_harness.h"

namespace vxg_test {

GlmNextnRef::GlmNextnRef(const GlmKit& kit, const GlmDsaRefOptions& opt)
    : kit_(const_cast<GlmKit&>(kit).gguf()), s_(kit.spec()), opt_(opt), layer_(kit, opt) {}

// The block sits one past the trunk, so with n_layer 3 the prefix is "blk.3.nextn.". The tensor
// must exist, since the lookup result is dereferenced directly.
const GgufTensor& GlmNextnRef::block(const char* name) const {
    return *kit_.find_tensor("blk." + std::to_string(s_.n_layer) + ".nextn." + name);
}

const GgufTensor& GlmNextnRef::block_or(const char* name, const char* trunk) const {
    const GgufTensor* t = kit_.find_tensor("blk." + std::to_string(s_.n_layer) + ".nextn." + name);
    return t != nullptr ? *t : *kit_.find_tensor(trunk);
}

std::vector<double> GlmNextnRef::step(int32_t token, const std::vector<double>& hidden, int64_t pos,
                                      std::vector<double>* h_out) {
    const int64_t E = s_.n_embd;
    const GgufTensor& emb = block_or("embed_tokens.weight", "token_embd.weight");
    const std::vector<double> e(emb.values.begin() + int64_t(token) * E, emb.values.begin() + int64_t(token + 1) * E);
    std::vector<double> joined = rms_norm_ref(e, opt_.rms_eps, &block("enorm.weight"));
    const std::vector<double> hn = rms_norm_ref(hidden, opt_.rms_eps, &block("hnorm.weight"));
    // The embedding half comes first and the hidden half second, the column order eh_proj is
    // multiplied in.
    joined.insert(joined.end(), hn.begin(), hn.end());
    const std::vector<double> x = kit_matvec(block("eh_proj.weight"), joined);
    const std::vector<double> o = layer_.dense_layer(s_.n_layer, x, pos);
    const std::vector<double> h = rms_norm_ref(o, opt_.rms_eps, &block_or("shared_head_norm.weight", "output_norm.weight"));
    if (h_out != nullptr) *h_out = h;
    return kit_matvec(block_or("shared_head_head.weight", "output.weight"), h);
}

}  // namespace vxg_test
