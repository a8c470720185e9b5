#pragma once
// Causal prefill attention over caller memory: a per-thread cached graph, a one-off
// flash-attention graph and a one-off explicit graph.

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vxg {

// One call's operands, head-major: q [n_heads][seq_q][head_dim], k and v
// [n_kv_heads][host_kv_rows][head_dim] (F16 when kv_f16, else F32) of which the first
// seq_kv rows per head are read, out [seq_q][n_heads * head_dim].
struct PrefillAttnArgs {
    const float* q;
    const void* k;
    const void* v;
    float* out;
    int32_t n_heads;
    int32_t n_kv_heads;
    int32_t head_dim;
    int32_t seq_q;
    float scale;
    int32_t seq_kv;
    int32_t host_kv_rows;
    int32_t pos_offset;
    int32_t window;
    bool kv_f16;
};

// Largest seq_q * n_heads * padded key rows the cached graph takes (192 MiB of scores).
constexpr int64_t kPrefillCachedScoreLimit = 50331648;

// Padded key rows of a cached graph: 64 up to 64 keys, else the next power of two.
int64_t prefill_padded_kv_rows(int64_t seq_kv);

// Whether the arguments describe buffers the paths can address: positive sizes, whole
// head groups, rows in range, byte counts that fit; pos_offset + seq_q <= seq_kv.
bool prefill_dimensions_valid(const PrefillAttnArgs& a);
bool prefill_positions_valid(const PrefillAttnArgs& a);

// mask becomes seq_q rows of cols F16 values: 0 where key j is visible to the row's
// position (j <= p and, with window > 0, j > p - window), -inf elsewhere.
void fill_prefill_mask(std::vector<uint16_t>& mask, const PrefillAttnArgs& a, int64_t cols);

// Copies the first seq_kv rows of each key/value head from host into t, whose heads hold
// dev_rows rows each; in one piece when the layouts agree.
void upload_kv_heads(ggml_tensor* t, const void* host, const PrefillAttnArgs& a, int64_t dev_rows);

// The thread's mask staging vector shared by the cached and flash paths.
std::vector<uint16_t>& prefill_mask_scratch();

// Returns 1 or 0 (last error set).
int fused_prefill_attn_cached(const PrefillAttnArgs& a);
// Returns 1, 0 (last error set) or -1 when the backend cannot run flash attention.
int fused_prefill_attn_flash(const PrefillAttnArgs& a);

// Releases the calling thread's cached graphs.
void free_prefill_attn_sessions();

// Cached graphs of the calling thread that are built (tests).
int prefill_attn_session_count();

}  // namespace vxg
