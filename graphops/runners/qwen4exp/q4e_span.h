#pragma once
// A contiguous range of layers over T token rows of one sequence in one kept graph:
// prefill chunks and verification of drafted tokens, optionally with the per-layer
// embedding, the block-selection index, the output head, host-run experts, or a
// tensor-parallel plan in place of the compute.

#include <cstdint>

#include "graphops/qwen4exp.h"

namespace vxg::q4e {

struct Q4eSpanCall {
    const VXGgmlQwen4ExpFfnArgs* ffn = nullptr;
    const VXGgmlQwen4ExpGdnArgs* gdn = nullptr;
    const VXGgmlQwen4ExpAttnArgs* attn = nullptr;
    const uint8_t* kinds = nullptr;  // per layer: 0 attention, else GDN
    int first = 0, end = 0;
    float* hidden = nullptr;
    const uint16_t* mask = nullptr;
    int H = 0, n = 0, M = 0, T = 0, Dk = 0, Dv = 0, Hk = 0, Hv = 0, C = 0, D = 0, Hq = 0, Hkv = 0, R = 0;
    int visible_end = 0, start = 0, rotary_width = 0;
    float rope_base = 0, rope_scale = 0, attention_scale = 0;
    int E = 0, K = 0, F = 0, S = 0;
    float eps = 0;
    int slot = 0;
    const VXGgmlQwen4ExpHeadArgs* head = nullptr;
    float* logits = nullptr;
    const VXGgmlQwen4ExpPleArgs* ple = nullptr;
    int ple_layer = 0;
    const float* ple_rows = nullptr;
    const int* positions = nullptr;  // three per token
    const int* sections = nullptr;   // four
    int position_base = -1;
    int device = -1;
    float* final_hidden = nullptr;
    int logit_rows = 1;
    const VXGgmlQwen4ExpQsaArgs* qsa = nullptr;
    const int* history = nullptr;
    int history_len = 0;
    void** plan_out = nullptr;  // set: hand back a plan instead of computing
};

// 1 or 0 with the thread's last error; success leaves the last error as it was.
int q4e_token_span_impl(const Q4eSpanCall& c);

// Row-by-row products and attention are available on this rank.
bool q4e_row_kernels_enabled();

}  // namespace vxg::q4e
