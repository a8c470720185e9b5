#pragma once
// The random Qwen4 experimental hybrid model the Qwen4 experimental benchmarks run: three
// GDN layers and one attention layer over half caches, mixture-of-experts feed-forward
// blocks with a shared expert, two residual streams, Q8_0 matrices and the output head.
// The weights once; caches and states per sequence, so every side of a benchmark
// advances sequences of its own.

#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/bench_data.h"
#include "ggml.h"
#include "graphops/qwen4exp.h"

namespace vxg_bench {

class Q4eBenchModel {
public:
    static constexpr int kLayers = 4, kH = 1024, kN = 2, kM = 32, kE = 16, kK = 4, kF = 256, kS = 512;
    static constexpr int kHk = 4, kHv = 8, kDk = 128, kC = 4, kD = 128, kHq = 8, kHkv = 2, kRot = 64, kR = 1024;
    static constexpr int kVocab = 8192, kChannels = 2 * kHk * kDk + kHv * kDk, kHN = kH * kN;
    static constexpr ggml_type kType = GGML_TYPE_Q8_0;
    static constexpr float kEps = 1e-6f, kRopeBase = 10000.0f, kRopeScale = 1.0f, kAttnScale = 0.088388f;

    // One sequence's layer records: the model's weights over caches and states of its own.
    struct Sequence {
        std::vector<VXGgmlQwen4ExpFfnArgs> ffn;
        std::vector<VXGgmlQwen4ExpGdnArgs> gdn;
        std::vector<VXGgmlQwen4ExpAttnArgs> attn;
    };

    explicit Q4eBenchModel(std::mt19937& rng);

    const std::vector<uint8_t>& kinds() const { return kinds_; }
    const VXGgmlQwen4ExpHeadArgs& head() const { return head_; }

    // The weight bytes one token reads: every dense matrix and the experts it selects.
    double bytes_per_token() const { return dense_bytes_ + expert_bytes_ * kK / kE; }
    // Every weight once (many rows at once read every expert).
    double bytes_total() const { return dense_bytes_ + expert_bytes_; }
    // One step of n tokens of different sequences: each dense matrix read once for them
    // all and the experts the step is expected to select under uniform routing.
    double bytes_per_step(int n) const;

    // The records over fresh zero caches and states of their own.
    Sequence sequence();

    // The token embedding table (kVocab rows of kH, kType), made on first use.
    const void* token_table(uint64_t& bytes);

    // T rows of hidden ([kHN, T]) through every layer and the head at cache rows
    // start.. of r through VXGgml_Qwen4ExpTokenSpan; logits [kVocab] of the last row.
    int span(Sequence& r, float* hidden, float* logits, int T, int start) const;

private:
    const void* matrix(int64_t ne0, int64_t ne1, int32_t& type, uint64_t& bytes, bool expert = false);

    HostStore store_;
    std::vector<uint8_t> kinds_ = {1, 1, 1, 0};
    Sequence base_;
    VXGgmlQwen4ExpHeadArgs head_{};
    LazyWeight table_;
    double dense_bytes_ = 0, expert_bytes_ = 0;
};

// F16 [L, T] mask of T rows from cache row start: row t sees rows 0 .. start + t.
std::vector<uint16_t> causal_mask(int T, int L, int start);

}  // namespace vxg_bench
