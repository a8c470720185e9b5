/*
 * Computes the feed-forward output of one token in double straight from the kit's values. The
 * shared expert and each routed expert take the same path: up and gate projections, swiglu_ref,
 * then the down projection. The routed version first picks its experts and then sums their outputs
 * by weight. A tensor missing from the kit throws.
 */
#include "testing/dsv4_reference.h"

namespace vxg_test {

// Rounds to float first and then to half: 1.0001 becomes 1.0, as halves just above 1 are 1/1024
// apart.
double f16_round(double v) { return double(ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v)))); }

namespace {

double silu(double v) { return v / (1.0 + std::exp(-v)); }

std::vector<double> swiglu_ref(std::vector<double> gate, std::vector<double> up, double limit) {
    std::vector<double> out(gate.size());
    for (size_t i = 0; i < gate.size(); ++i) {
        // A limit of 1e-6 or less means no clamping. Otherwise up is bounded on both sides but
        // gate only from above: with limit 10, -50 turns into -10 in up and stays -50 in gate.
        if (limit > 1e-6) {
            up[i] = std::clamp(up[i], -limit, limit);
            gate[i] = std::min(gate[i], limit);
        }
        out[i] = silu(gate[i]) * up[i];
    }
    return out;
}

const GgufTensor& tensor(const GgufKit& kit, int l, const char* suffix) {
    const GgufTensor* t = kit.find_tensor("blk." + std::to_string(l) + "." + suffix);
    if (!t) throw std::runtime_error(std::string("kit lacks ") + suffix);
    return *t;
}

}  // namespace

std::vector<double> dsv4_shexp_ref(const GgufKit& kit, int l, const std::vector<double>& x, double limit) {
    const auto up = kit_matvec(tensor(kit, l, "ffn_up_shexp.weight"), x);
    const auto gate = kit_matvec(tensor(kit, l, "ffn_gate_shexp.weight"), x);
    return kit_matvec(tensor(kit, l, "ffn_down_shexp.weight"), swiglu_ref(gate, up, limit));
}

// Routed experts of one token (without the shared part).
std::vector<double> dsv4_routed_ref(const GgufKit& kit, const vxg_dsv4::dsv4_model& m, int l, const std::vector<double>& x, int token,
                            double limit, const std::vector<double>* bias_override) {
    const int64_t E = m.n_expert, K = m.n_expert_used;
    const auto logits = kit_matvec(tensor(kit, l, "ffn_gate_inp.weight"), x);
    std::vector<double> probs(static_cast<size_t>(E));
    // Square root of softplus; a logit of 0 gives sqrt(ln 2), about 0.833.
    for (int64_t e = 0; e < E; ++e) probs[size_t(e)] = std::sqrt(std::log1p(std::exp(logits[size_t(e)])));
    std::vector<int> ids(static_cast<size_t>(K));
    if (l < m.n_hash_layer && l < m.n_layer) {  // drafter stages route by their bias
        const GgufTensor& table = tensor(kit, l, "ffn_gate_tid2eid.weight");
        // Each token owns K consecutive entries: token 3 with K = 2 reads values 6 and 7.
        for (int64_t j = 0; j < K; ++j) ids[size_t(j)] = int(table.values[size_t(token * K + j)]);
    } else {
        const std::vector<double>& bias = bias_override ? *bias_override : tensor(kit, l, "exp_probs_b.bias").values;
        std::vector<int> order(static_cast<size_t>(E));
        std::iota(order.begin(), order.end(), 0);
        // The bias affects only this ranking; the weights below use the plain probs. The stable
        // sort gives ties to the lower expert index.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return probs[size_t(a)] + bias[size_t(a)] > probs[size_t(b)] + bias[size_t(b)];
        });
        std::copy(order.begin(), order.begin() + K, ids.begin());
    }
    std::vector<double> w(static_cast<size_t>(K));
    double sum = 0.0;
    for (int64_t j = 0; j < K; ++j) sum += (w[size_t(j)] = probs[size_t(ids[size_t(j)])]);
    // The floor of 2^-14 keeps a vanishing sum from blowing up the division.
    if (m.expert_weights_norm)
        for (double& v : w) v /= std::max(sum, std::ldexp(1.0, -14));
    // A scale of 0 means unscaled, not a zero output.
    if (m.expert_weights_scale != 0.0f)
        for (double& v : w) v *= m.expert_weights_scale;
    std::vector<double> out(static_cast<size_t>(m.n_embd), 0.0);
    for (int64_t j = 0; j < K; ++j) {
        const int e = ids[size_t(j)];
        // The last argument selects expert e's matrix within the stacked tensor.
        const auto up = kit_matvec(tensor(kit, l, "ffn_up_exps.weight"), x, e);
        const auto gate = kit_matvec(tensor(kit, l, "ffn_gate_exps.weight"), x, e);
        const auto down = kit_matvec(tensor(kit, l, "ffn_down_exps.weight"), swiglu_ref(gate, up, limit), e);
        for (size_t i = 0; i < out.size(); ++i) out[i] += w[size_t(j)] * down[i];
    }
    return out;
}


}  // namespace vxg_test
