#pragma once
// The random Qwen 3.5 hybrid model the Qwen 3.5 decode benchmarks run: three delta-net
// layers and one attention layer, mixture-of-experts feed-forward blocks with a shared
// expert, Q8_0 matrices and F16 caches. The weights once; caches and states per
// sequence, so every side of a benchmark advances sequences of its own.

#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/bench_data.h"
#include "ggml.h"
#include "graphops/qwen35.h"
#include "runners/qwen35/qwen35_decode_args.h"

namespace vxg_bench {

class Qwen35BenchModel {
public:
    static constexpr int kLayers = 4, kEmbd = 2048, kHeads = 16, kKvHeads = 2, kHeadDim = 128, kRows = 512;
    static constexpr int kRot = 64, kConv = 4, kHeadK = 128, kKHeads = 8, kVHeads = 16;
    static constexpr int kExperts = 16, kUsed = 4, kFfExp = 256, kFfShared = 512, kVocab = 16384;
    static constexpr ggml_type kType = GGML_TYPE_Q8_0;
    static constexpr int64_t kConvChannels = 2 * kKHeads * kHeadK + kVHeads * kHeadK, kDeltaOut = kVHeads * kHeadK;

    explicit Qwen35BenchModel(std::mt19937& rng);

    const std::vector<VXGgmlQwen35LayerDesc>& base() const { return base_; }
    const void* head() const { return head_; }
    uint64_t head_bytes() const { return head_bytes_; }
    const float* output_norm() const { return out_norm_; }

    // The weight bytes one token reads: every dense matrix and the experts it selects.
    double bytes_per_token() const { return dense_bytes_ + expert_bytes_ * kUsed / kExperts; }
    // The same for one step of n_seqs tokens, each dense matrix read once for them all
    // and the experts the step is expected to select under uniform routing.
    double bytes_per_step(int n_seqs) const;

    // The records over fresh zero caches and states of their own.
    std::vector<VXGgmlQwen35LayerDesc> sequence();

    // The token embedding table (kVocab rows of kEmbd, kType), made on first use.
    const void* token_table(uint64_t& bytes);

    // One single-token decode's arguments over records (the model's geometry and head).
    vxg_q35::Q35DecodeArgs decode_args(const std::vector<VXGgmlQwen35LayerDesc>& records, float* hidden,
                                       float* logits, int position) const;

private:
    const void* matrix(int64_t ne0, int64_t ne1, int32_t& type, VXGgmlQwen35Shape& shape, bool expert = false);
    const void* experts(int64_t ne0, int64_t ne1, int32_t& type, uint64_t& bytes);

    HostStore store_;
    std::vector<VXGgmlQwen35LayerDesc> base_;
    const void* head_ = nullptr;
    uint64_t head_bytes_ = 0;
    const float* out_norm_ = nullptr;
    LazyWeight table_;
    double dense_bytes_ = 0, expert_bytes_ = 0;
};

}  // namespace vxg_bench
