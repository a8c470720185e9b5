#pragma once
// A mixture-of-experts model's layer records seen as the dense decoder's argument
// arrays, so the attention half, the window plan and the head are the dense ones.

#include <cstdint>
#include <vector>

#include "runners/gemma4/gemma4_decode_args.h"
#include "runners/gemma4/gemma4_moe_layer_desc.h"
#include "runners/gemma4/gemma4_window_plan.h"

namespace vxg_gemma4 {

// The model-wide values of a call that the records do not give.
struct MoeCallValues {
    float* hidden;
    int n_embd, position;
    float* logits;
    float final_softcap;
    int n_vocab;
    ModelMatrix output;
    const float* output_norm;
};

class MoeModelView {
public:
    // records: n layers; the first gives n_heads, eps and kv_type.
    MoeModelView(const MoeDesc* records, int n, const MoeCallValues& call);
    MoeModelView(const MoeModelView&) = delete;
    MoeModelView& operator=(const MoeModelView&) = delete;

    const Gemma4DecodeArgs& args() const { return args_; }
    // Per layer with its own window (a ring layer attends at most swa_window rows).
    std::vector<LayerGeometry> geometry() const;

private:
    struct Mat {
        std::vector<const void*> ptr;
        std::vector<int> type;
        std::vector<int64_t> ne0, ne1;
        std::vector<uint64_t> bytes;
        void add(const void* p, int t, int64_t n0, int64_t n1, uint64_t b);
        LayerMatrix matrix() const { return {ptr.data(), type.data(), ne0.data(), ne1.data(), bytes.data()}; }
    };
    const MoeDesc* records_;
    std::vector<const float*> attn_norm_, q_norm_, k_norm_, post_attn_, ffn_norm_, post_ffn_;
    Mat wq_, wk_, wv_, wo_, gate_up_, down_;
    std::vector<void*> k_, v_;
    std::vector<int> head_dims_, kv_heads_, kv_rows_, swa_, sources_, n_rots_;
    std::vector<float> bases_, scales_;
    Gemma4DecodeArgs args_{};
};

// The first record (in layer order) with rotary factors, or null.
const MoeDesc* moe_freqs_record(const MoeDesc* records, int n);

}  // namespace vxg_gemma4
