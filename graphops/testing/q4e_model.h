#pragma once
// Test support for the Qwen4 experimental blocks: a tiny seeded model (2 streams, one
// Q8_0 matrix per block, 4 experts of which 2 are used, one GDN and one attention layer)
// and each block computed in double over the stream-expanded residual.

#include <cstdint>
#include <vector>

#include "graphops/qwen4exp.h"
#include "testing/fused_block_fixtures.h"

namespace vxg_test {

struct Q4eDims {
    int H = 32, n = 2, M = 4;
    int E = 4, K = 2, F = 6, S = 5;
    int Dk = 4, Dv = 4, Hk = 1, Hv = 2, C = 3;
    int D = 8, Hq = 2, Hkv = 1, R = 16, rot = 8;
    int cache_type = 0;  // 1: F16 caches
    int vocab = 11, taps = 3, gap = 2;
    float eps = 1e-5f, rope_base = 10000.0f, rope_scale = 1.0f, attn_scale = 0.35355339f;
    int channels() const { return 2 * Hk * Dk + Hv * Dv; }
};

// Half caches with a head width flash attention takes.
Q4eDims q4e_flash_dims();

struct Q4eMixSet {
    std::vector<float> norm;
    CallerWeight mix_in, mix_out, stream_gate;
};

struct Q4eModel {
    explicit Q4eModel(uint32_t seed, const Q4eDims& d = {});

    Q4eDims d;
    Q4eMixSet ffn_mix, gdn_mix, attn_mix;
    CallerWeight router, expert_gate, expert_up, expert_down, shared_gate, shared_up, shared_down;
    std::vector<float> shared_gate_vec;
    CallerWeight qkv, z, beta, alpha, out_proj;
    std::vector<float> conv_weight, dt_bias, decay, out_norm, conv_state, delta_state;
    CallerWeight query_gate, key, value, output;
    std::vector<float> q_norm, k_norm;
    // Caller caches, aligned as the zero-copy wraps of the CPU want them.
    std::vector<uint8_t> key_store, value_store;
    uint8_t *key_cache = nullptr, *value_cache = nullptr;
    size_t cache_bytes = 0;

    Q4eMixSet head_mix;
    CallerWeight head_output;  // [H -> vocabulary]
    CallerWeight ple_projection, ple_value;
    std::vector<float> ple_norm_a, ple_norm_b, ple_norm_c, ple_taps;

    VXGgmlQwen4ExpFfnArgs ffn{};
    VXGgmlQwen4ExpHeadArgs head{};
    VXGgmlQwen4ExpPleArgs ple{};
    VXGgmlQwen4ExpGdnArgs gdn{};
    VXGgmlQwen4ExpAttnArgs attn{};
};

// Hidden rows [T][n x H].
std::vector<float> q4e_hidden(uint32_t seed, int T, const Q4eDims& d);

using Rows = std::vector<std::vector<double>>;

// The blocks in double; K and eps as given.
Rows q4e_ref_ffn(const Q4eModel& m, const std::vector<float>& hidden, int T, int K, float eps);
// Advances conv (F32 [C - 1, channels]) and delta (F32 [Dv, Dv, Hv]) in place.
Rows q4e_ref_gdn(const Q4eModel& m, const std::vector<float>& hidden, int T, std::vector<double>& conv,
                 std::vector<double>& delta);
// Writes rows start .. start + T - 1 of the double caches ([Hkv][R][D]) and attends
// causally over the first start + T rows.
// With kept, row t attends only the cache rows r with kept[t][r].
Rows q4e_ref_attn(const Q4eModel& m, const std::vector<float>& hidden, int T, int start, std::vector<double>& kc,
                  std::vector<double>& vc, const std::vector<std::vector<bool>>* kept = nullptr);
// The attention block's collapsed streams of one hidden row [n x H] -> [H].
std::vector<double> q4e_ref_attn_mixed(const Q4eModel& m, const float* x);

// Logits [T][vocabulary].
Rows q4e_ref_head(const Q4eModel& m, const std::vector<float>& hidden, int T);
// rows [w][H] gathered embedding rows, w = rows_per_seq x sequences; advances state
// ([sequences][gap x (taps - 1)][n x H]) in place.
Rows q4e_ref_ple(const Q4eModel& m, const std::vector<float>& hidden, const std::vector<float>& rows,
                 int rows_per_seq, int sequences, std::vector<double>& state);

// F16 causal mask [T][L]: row t sees rows 0 .. start + t.
std::vector<uint16_t> q4e_causal_mask(int T, int L, int start);

}  // namespace vxg_test
