#pragma once
// Causal (optionally windowed) attention of one sequence whose keys and values were
// gathered from a paged key/value cache: a per-thread cached graph, a one-off device
// graph and a one-row CPU loop.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxg {

// One sequence: q and out [q_len][num_heads][head_dim], k and v the gathered
// [kv_len][num_kv_heads][head_dim]. Query row r stands at position p0 + r and sees key
// j when j <= p0 + r, j < kv_len and, with window >= 1, j > p0 + r - window. sinks
// (num_heads values) may be null.
struct PagedSeq {
    const float* q;
    const float* k;
    const float* v;
    float* out;
    int32_t q_len;
    int32_t kv_len;
    int32_t p0;
    int32_t num_heads;
    int32_t num_kv_heads;
    int32_t head_dim;
    int32_t window;
    float scale;
    const float* sinks;
};

// kv_len rounded up to a multiple of 256 for head sizes 512 and 576.
int64_t paged_attn_rounded_rows(int64_t kv_len, int32_t head_dim);
// Key rows of a cached graph: 64 up to 64 rounded rows, else the next power of two.
int64_t paged_attn_bucket(int64_t kv_len, int32_t head_dim);

// mask becomes q_len rows of cols F16 values: 0 where the key is visible, -inf elsewhere.
void fill_paged_attn_mask(std::vector<uint16_t>& mask, const PagedSeq& s, int64_t cols);

// Whether the active rank's device could hold the query, output, key, value and mask
// tensors of s's graph with kv_rows key rows.
bool paged_attn_graph_fits(const PagedSeq& s, int64_t kv_rows);

// The cached-graph path; returns 1 or 0 (last error set).
int paged_attention_single_seq_impl(const PagedSeq& s);
// A fresh graph for one sequence of more than one query row, query and output wrapped
// in place where the device allows it; returns 1 or 0 (last error set).
int paged_attention_single_seq_impl_device(const PagedSeq& s);
// One query row on the CPU.
void paged_attention_decode_cpu_n1(const PagedSeq& s);

// Releases the calling thread's cached paged-attention graphs and wrapped host memory;
// the life-cycle calls it when the backends are freed.
void free_paged_attn_thread_state();

// Tests: the calling thread's built graphs, how many were built, whether every built
// graph's key and value rows from `row` on are zero.
int paged_attn_session_count();
int64_t paged_attn_session_builds();
bool paged_attn_sessions_zero_from(int32_t row);

}  // namespace vxg
