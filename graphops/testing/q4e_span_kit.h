#pragma once
// Test support for the Qwen4 experimental token span: a model's records laid out per
// layer, one call of the span over them, and the span's layers in double.

#include <cstdint>
#include <vector>

#include "graphops/qwen4exp.h"
#include "testing/q4e_model.h"

namespace vxg_test {

struct Q4eSpanKit {
    // kinds[l]: 0 attention, else GDN; every layer uses the model's records (and so its
    // states and caches: one layer of each kind per range).
    Q4eSpanKit(Q4eModel& model, std::vector<uint8_t> layer_kinds);

    Q4eModel& m;
    std::vector<uint8_t> kinds;
    std::vector<VXGgmlQwen4ExpFfnArgs> ffn;
    std::vector<VXGgmlQwen4ExpGdnArgs> gdn;
    std::vector<VXGgmlQwen4ExpAttnArgs> attn;
    // The model's per-layer-embedding record over a seeded state of the kit's own.
    std::vector<float> ple_state;
    VXGgmlQwen4ExpPleArgs ple{};

    struct Call {
        int first = 0, end = -1;  // -1: every layer
        int slot = 0;
        bool head = false;
        int logit_rows = 1;
        float* final_hidden = nullptr;
        int F = -1, S = -1;  // -1: the model's
        void** plan = nullptr;
        int padded = -1;  // mask columns; -1: the visible end
        const VXGgmlQwen4ExpQsaArgs* qsa = nullptr;
        const int* history = nullptr;
        int history_len = 0;
        const float* ple_rows = nullptr;  // set: the PLE block runs before layer ple_layer
        int ple_layer = 0;
    };
    // Rows start .. start + T - 1 over hidden [T][n x H]; the logits of the head into logits.
    int run(std::vector<float>& hidden, int T, int start, std::vector<float>* logits, const Call& call);
    int run(std::vector<float>& hidden, int T, int start, std::vector<float>* logits = nullptr) {
        return run(hidden, T, start, logits, Call{});
    }
};

// A block-selection index record over the model's geometry (index width the rotary
// width, 2 heads, sections 2, 1, 1, 0), with its own F32 index cache [R][I].
struct Q4eQsaLayer {
    Q4eQsaLayer(const Q4eDims& d, int block_size, int selected);
    int I;
    CallerWeight key, query;
    std::vector<float> key_norm, query_norm, index_cache;
    VXGgmlQwen4ExpQsaArgs args{};
};

// Position triples (r, r, r) of rows 0 .. rows - 1.
std::vector<int> q4e_linear_history(int rows);

// The kit's layers in double over a sequence: states and caches carried between calls.
struct Q4eSpanReference {
    // ple_state: the kit's initial PLE state.
    Q4eSpanReference(const Q4eModel& model, std::vector<uint8_t> layer_kinds, const std::vector<float>& ple_state = {});

    const Q4eModel& m;
    std::vector<uint8_t> kinds;
    std::vector<std::vector<double>> conv, delta, kc, vc;  // per layer
    std::vector<double> ple_state;

    // hidden [T][n x H] through every layer (the PLE block first at ple_layer when rows
    // [T][H] are given); returns the new hidden.
    std::vector<float> run(const std::vector<float>& hidden, int T, int start, const std::vector<float>* ple_rows = nullptr,
                           int ple_layer = 0);
};

}  // namespace vxg_test
