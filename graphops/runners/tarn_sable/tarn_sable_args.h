#pragma once
// The argument list of the Tarn-Sable forward as one record, and the switches and window
// geometry every call derives from it.

#include <cstdint>

#include "runners/shared/layer_call.h"

namespace vxg_tarn_sable {

// Per-layer matrices: pointers and their type, ne0, ne1 and byte arrays.
struct TqsMatrix {
    const void* const* ptr;
    const int* type;
    const int64_t *ne0, *ne1, *bytes;

    bool present() const { return ptr && type && ne0 && ne1 && bytes; }
    vxg::LayerWeight at(int l) const { return {ptr[l], type[l], ne0[l], ne1[l], bytes[l]}; }
};

// A model-wide matrix.
struct TqsTable {
    const void* ptr;
    int type;
    int64_t ne0, ne1, bytes;

    vxg::LayerWeight weight() const { return {ptr, type, ne0, ne1, bytes}; }
};

struct TqsForwardArgs {
    float* hidden;
    int n_embd, n_rows, n_layers;
    const float* const* attn_norm;
    TqsMatrix wq, wk, wv;
    float eps, post_eps, rope_base, rope_scale, attn_scale, logit_scale, final_softcap;
    TqsMatrix attn_gate;
    const float* const* attn_q_norm;
    const float* const* attn_k_norm;
    TqsMatrix wo;
    const float* const* attn_post_norm;
    const float* const* ffn_norm;
    TqsMatrix ffn_gate_up, ffn_down;
    const float* const* ffn_post_norm;
    void* const* k_caches;
    void* const* v_caches;
    const int* swa_layers;
    int n_heads, n_kv_heads, head_dim, kv_capacity, ring_capacity, n_past, sliding_window, kv_type;
    float* logits;
    int n_vocab;
    TqsTable output;
    const float* output_norm;
    float* capture_hidden;
    const int* capture_layers;
    int n_capture;
    TqsTable tok_embd;
    const int* token_ids;
    int logits_all, tp_degree;
    void** plan_out;

    bool embed_in_graph() const { return tok_embd.ptr && token_ids && tok_embd.bytes > 0; }
    bool head_in_graph() const { return output.ptr && output_norm && n_vocab > 0 && logits; }
    int out_rows() const { return logits_all ? n_rows : 1; }
    int64_t out_count() const {
        return head_in_graph() ? int64_t(out_rows()) * n_vocab : int64_t(n_rows) * n_embd;
    }
    float* out_dst() const { return head_in_graph() ? logits : hidden; }
    int capture_count() const { return capture_hidden && capture_layers && n_capture > 0 ? n_capture : 0; }
    bool ring(int l) const { return swa_layers[l] != 0; }
    // Rows of layer l's caches.
    int cache_rows(int l) const { return ring(l) && ring_capacity >= 1 ? ring_capacity : kv_capacity; }
};

// Plan mode: plan_out given and a degree (the call's or the process's) of 2 or more.
bool tqs_plan_mode(const TqsForwardArgs& a);

// The windows of one call (n_past, rows, window and backend type fixed).
struct TqsWindows {
    int global_len = 0;             // G
    int ring_start = 0, ring_len = 0;  // B, S
    bool ring_mode = false;         // ring layers read the whole ring
};

int64_t round_up_256(int64_t n);
TqsWindows tqs_windows(const TqsForwardArgs& a, int backend_type);

// Null when the call may run, else the sentence it fails with.
const char* tqs_forward_refusal(const TqsForwardArgs& a, bool plan_mode, int rank);

}  // namespace vxg_tarn_sable
