/*
 * Makes a small random hybrid model and runs spans of tokens through it for the benchmarks. The
 * constructor fills the base_ records through matrix, which also adds up the weight bytes that the
 * bandwidth figures rest on. sequence copies those records and attaches caches and states, and
 * span passes such a copy to the library. The constructor, sequence and span all go by kinds_, so
 * a layer's entry there must match the record that was filled for it. A caller takes a sequence
 * first and then advances start by T after each span, because the caches carry the earlier rows.
 */
#include "bench/support/q4e_bench_model.h"

#include <algorithm>
#include <cmath>

namespace vxg_bench {

Q4eBenchModel::Q4eBenchModel(std::mt19937& rng) : store_(rng) {
    // All three lists get an entry for every layer so that a layer number indexes each of them
    // directly; the gdn entry of an attention layer, and the attn entry of a GDN layer, keep their
    // defaults.
    base_.ffn.resize(kLayers);
    base_.gdn.resize(kLayers);
    base_.attn.resize(kLayers);
    for (int l = 0; l < kLayers; ++l) {
        VXGgmlQwen4ExpFfnArgs& f = base_.ffn[size_t(l)];
        f.ffn_norm = store_.floats(kHN, 1.0f, 0.1f);
        f.mix_in = matrix(kHN, kM, f.mix_in_type, f.mix_in_bytes);
        f.mix_out = matrix(kM, kHN, f.mix_out_type, f.mix_out_bytes);
        f.stream_gate = matrix(kHN, kN, f.stream_gate_type, f.stream_gate_bytes);
        f.router = matrix(kH, kE, f.router_type, f.router_bytes);
        // The experts' matrices are packed side by side in one tensor: 256 * 16 = 4096 rows of
        // 1024 here. The final true books the bytes as expert weight, of which a token reads only
        // kK / kE.
        f.expert_gate = matrix(kH, int64_t(kF) * kE, f.expert_gate_type, f.expert_gate_bytes, true);
        f.expert_up = matrix(kH, int64_t(kF) * kE, f.expert_up_type, f.expert_up_bytes, true);
        f.expert_down = matrix(kF, int64_t(kH) * kE, f.expert_down_type, f.expert_down_bytes, true);
        f.shared_gate_vec = store_.floats(kH, 0.0f, 0.1f);
        f.shared_gate = matrix(kH, kS, f.shared_gate_type, f.shared_gate_bytes);
        f.shared_up = matrix(kH, kS, f.shared_up_type, f.shared_up_bytes);
        f.shared_down = matrix(kS, kH, f.shared_down_type, f.shared_down_bytes);
        if (kinds_[size_t(l)] == 0) {
            VXGgmlQwen4ExpAttnArgs& a = base_.attn[size_t(l)];
            a.attn_norm = store_.floats(kHN, 1.0f, 0.1f);
            a.mix_in = matrix(kHN, kM, a.mix_in_type, a.mix_in_bytes);
            a.mix_out = matrix(kM, kHN, a.mix_out_type, a.mix_out_bytes);
            a.stream_gate = matrix(kHN, kN, a.stream_gate_type, a.stream_gate_bytes);
            // Twice the kHq * kD = 1024 values that output takes in, since queries and gate come
            // out of one matrix.
            a.query_gate = matrix(kH, 2 * kHq * kD, a.query_gate_type, a.query_gate_bytes);
            a.key = matrix(kH, kHkv * kD, a.key_type, a.key_bytes);
            a.value = matrix(kH, kHkv * kD, a.value_type, a.value_bytes);
            a.output = matrix(kHq * kD, kH, a.output_type, a.output_bytes);
            a.q_norm = store_.floats(kD, 1.0f, 0.1f);
            a.k_norm = store_.floats(kD, 1.0f, 0.1f);
            // 1 is ggml's F16, which is why sequence counts two bytes per cache element.
            a.cache_type = 1;
        } else {
            VXGgmlQwen4ExpGdnArgs& g = base_.gdn[size_t(l)];
            g.gdn_norm = store_.floats(kHN, 1.0f, 0.1f);
            g.mix_in = matrix(kHN, kM, g.mix_in_type, g.mix_in_bytes);
            g.mix_out = matrix(kM, kHN, g.mix_out_type, g.mix_out_bytes);
            g.stream_gate = matrix(kHN, kN, g.stream_gate_type, g.stream_gate_bytes);
            g.qkv = matrix(kH, kChannels, g.qkv_type, g.qkv_bytes);
            g.z = matrix(kH, kHv * kDk, g.z_type, g.z_bytes);
            g.beta = matrix(kH, kHv, g.beta_type, g.beta_bytes);
            g.alpha = matrix(kH, kHv, g.alpha_type, g.alpha_bytes);
            g.conv_weight = store_.floats(int64_t(kC) * kChannels, 0.0f, 0.3f);
            g.dt_bias = store_.floats(kHv, 0.0f, 0.5f);
            g.decay = store_.floats(kHv, -1.0f, 0.5f);
            g.out_norm = store_.floats(kDk, 1.0f, 0.1f);
            g.out_proj = matrix(kHv * kDk, kH, g.out_proj_type, g.out_proj_bytes);
        }
    }
    head_.head_norm = store_.floats(kHN, 1.0f, 0.1f);
    head_.mix_in = matrix(kHN, kM, head_.mix_in_type, head_.mix_in_bytes);
    head_.mix_out = matrix(kM, kHN, head_.mix_out_type, head_.mix_out_bytes);
    head_.output = matrix(kH, kVocab, head_.output_type, head_.output_bytes);
    head_.vocabulary = kVocab;
}

// Draws one weight and writes its type and size into the record fields passed by reference. Each
// call also adds to the dense or expert total, so a tensor that a token does not read in full must
// not be made here; token_table goes around it for that reason.
const void* Q4eBenchModel::matrix(int64_t ne0, int64_t ne1, int32_t& type, uint64_t& bytes, bool expert) {
    size_t n = 0;
    const void* p = store_.weight(kType, ne0, ne1, n);
    type = kType;
    bytes = n;
    (expert ? expert_bytes_ : dense_bytes_) += double(n);
    return p;
}

// With 4 of 16 experts used, one token selects 1 - 0.75 = 0.25 of the expert bytes, the same as
// bytes_per_token; four tokens select 1 - 0.75^4, about 0.68, since their choices overlap.
double Q4eBenchModel::bytes_per_step(int n) const {
    // An expert is left out by all n tokens with probability (1 - used / experts)^n.
    const double selected = 1.0 - std::pow(1.0 - double(kK) / kE, n);
    return dense_bytes_ + expert_bytes_ * selected;
}

// Copying base_ copies pointers, so all sequences read the same weights and only the storage
// attached below is their own.
Q4eBenchModel::Sequence Q4eBenchModel::sequence() {
    Sequence r = base_;
    for (int l = 0; l < kLayers; ++l) {
        if (kinds_[size_t(l)] == 0) {
            VXGgmlQwen4ExpAttnArgs& a = r.attn[size_t(l)];
            a.cache_bytes = uint64_t(kD) * kR * kHkv * 2;
            a.key_cache = store_.keep(nullptr, a.cache_bytes);
            a.value_cache = store_.keep(nullptr, a.cache_bytes);
        } else {
            VXGgmlQwen4ExpGdnArgs& g = r.gdn[size_t(l)];
            // The convolution keeps the last kC - 1 = 3 inputs of every channel as 4-byte floats:
            // 3 * 2048 * 4 = 24576 bytes.
            g.conv_state = static_cast<float*>(store_.keep(nullptr, size_t(kC - 1) * kChannels * 4));
            g.delta_state = static_cast<float*>(store_.keep(nullptr, size_t(kDk) * kDk * kHv * 4));
        }
    }
    return r;
}

const void* Q4eBenchModel::token_table(uint64_t& bytes) { return table_.get(store_, kType, kH, kVocab, bytes); }

int Q4eBenchModel::span(Sequence& r, float* hidden, float* logits, int T, int start) const {
    // The visible cache length is start + T rounded up to a multiple of 256 and capped at kR: 256
    // for one row at 255, 512 for one row at 256. start + T must stay within kR, as the caches
    // have no more rows.
    const int L = std::min((start + T + 255) / 256 * 256, kR);
    const std::vector<uint16_t> mask = causal_mask(T, L, start);
    return VXGgml_Qwen4ExpTokenSpan(r.ffn.data(), r.gdn.data(), r.attn.data(), kinds_.data(), 0, kLayers, hidden,
                                    mask.data(), kH, kN, kM, T, kDk, kDk, kHk, kHv, kC, kD, kHq, kHkv, kR, start + T,
                                    start, kRot, kRopeBase, kRopeScale, kAttnScale, kE, kK, kF, kS, kEps,
                                    T == 1 ? 0 : 1, &head_, logits, nullptr, 0, nullptr, nullptr, nullptr, -1, -1,
                                    nullptr, 1, nullptr, nullptr, 0);
}

// For T = 2 and start = 3, row 0 opens columns 0 to 3 and row 1 columns 0 to 4; the rest hold
// minus infinity, which softmax turns into zero weight.
std::vector<uint16_t> causal_mask(int T, int L, int start) {
    std::vector<uint16_t> m(size_t(T) * L);
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < L; ++j) m[size_t(t) * L + j] = ggml_fp32_to_fp16(j <= start + t ? 0.0f : -INFINITY);
    return m;
}

}  // namespace vxg_bench
