#ifndef GRAPHOPS_QWEN4EXP_H
#define GRAPHOPS_QWEN4EXP_H

#include <stdint.h>

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Caller-visible records of the Qwen4 experimental family. Matrices are [input -> output]
   ggml tensors; every matrix comes with its byte size and ggml type. Norm weights, biases,
   decay constants and convolution weights are F32 and sized by the geometry. None of the
   records carries its own size. */

typedef struct VXGgmlQwen4ExpFfnArgs {
    const void* ffn_norm;
    const void* mix_in;
    const void* mix_out;
    const void* stream_gate;
    const void* router;
    const void* expert_gate;
    const void* expert_up;
    const void* expert_down;
    const void* shared_gate_vec;
    const void* shared_gate;
    const void* shared_up;
    const void* shared_down;
    uint64_t mix_in_bytes, mix_out_bytes, stream_gate_bytes, router_bytes;
    uint64_t expert_gate_bytes, expert_up_bytes, expert_down_bytes;
    uint64_t shared_gate_bytes, shared_up_bytes, shared_down_bytes;
    int32_t mix_in_type, mix_out_type, stream_gate_type, router_type;
    int32_t expert_gate_type, expert_up_type, expert_down_type;
    int32_t shared_gate_type, shared_up_type, shared_down_type;
    int32_t host_experts; /* non-zero: the routed experts run on the CPU (token span only) */
    int32_t reserved;
} VXGgmlQwen4ExpFfnArgs;

typedef struct VXGgmlQwen4ExpGdnArgs {
    const void* gdn_norm;
    const void* mix_in;
    const void* mix_out;
    const void* stream_gate;
    const void* qkv;      /* channels: queries, keys, values */
    const void* z;
    const void* beta;
    const void* alpha;
    const void* conv_weight; /* F32 [C, channels] */
    const void* dt_bias;     /* F32 [Hv] */
    const void* decay;       /* F32 [Hv] */
    const void* out_norm;    /* F32 [Dv] */
    const void* out_proj;
    float* conv_state;       /* F32 [C - 1, channels]; keys the resident state */
    float* delta_state;      /* F32 [Dv, Dv, Hv] */
    uint64_t mix_in_bytes, mix_out_bytes, stream_gate_bytes, qkv_bytes, z_bytes, beta_bytes, alpha_bytes,
        out_proj_bytes;
    int32_t mix_in_type, mix_out_type, stream_gate_type, qkv_type, z_type, beta_type, alpha_type, out_proj_type;
} VXGgmlQwen4ExpGdnArgs;

typedef struct VXGgmlQwen4ExpAttnArgs {
    const void* attn_norm;
    const void* mix_in;
    const void* mix_out;
    const void* stream_gate;
    const void* query_gate; /* per head D query values, then D gate values */
    const void* key;
    const void* value;
    const void* output;
    const void* q_norm; /* F32 [D] */
    const void* k_norm; /* F32 [D] */
    void* key_cache;    /* Hkv blocks of R rows of D elements */
    void* value_cache;
    uint64_t mix_in_bytes, mix_out_bytes, stream_gate_bytes, query_gate_bytes, key_bytes, value_bytes, output_bytes;
    uint64_t cache_bytes; /* each of the two caches */
    int32_t mix_in_type, mix_out_type, stream_gate_type, query_gate_type, key_type, value_type, output_type;
    int32_t cache_type; /* 0 F32, 1 F16 */
} VXGgmlQwen4ExpAttnArgs;

typedef struct VXGgmlQwen4ExpPleArgs {
    const void* projection;
    const void* value;
    const void* norm_a;
    const void* norm_b;
    const void* norm_c;
    const void* taps_weight; /* F32 [n x H, taps] */
    float* state;            /* F32, n x H per row, gap x (taps - 1) rows */
    uint64_t projection_bytes, value_bytes;
    int32_t projection_type, value_type;
    int32_t taps, gap;
} VXGgmlQwen4ExpPleArgs;

typedef struct VXGgmlQwen4ExpHeadArgs {
    const void* head_norm;
    const void* mix_in;
    const void* mix_out;
    const void* output;
    uint64_t mix_in_bytes, mix_out_bytes, output_bytes;
    int32_t mix_in_type, mix_out_type, output_type;
    int32_t vocabulary;
} VXGgmlQwen4ExpHeadArgs;

typedef struct VXGgmlQwen4ExpQsaArgs {
    const void* index_key;
    const void* index_query;
    const void* index_key_norm;   /* F32 [I] */
    const void* index_query_norm; /* F32 [I] */
    void* index_cache;            /* [I, R] of the index cache type; keys the resident copy */
    uint64_t index_key_bytes, index_query_bytes, index_cache_bytes;
    int32_t index_key_type, index_query_type, index_cache_type;
    int32_t index_width, index_heads;
    int32_t block_size;     /* 0: no index on this layer */
    int32_t selected_count;
    int32_t rotary_sections[4];
    int32_t reserved;
} VXGgmlQwen4ExpQsaArgs;

typedef struct VXGgmlQwen4ExpMtpConfig {
    const void* embedding_norm;
    const void* hidden_norm;
    const void* input_projection;
    uint64_t input_projection_bytes;
    int32_t input_projection_type;
    int32_t H, n, M, D, Hq, Hkv, rotary_width, E, K, F, S, R, device;
    float eps, rope_base, rope_scale, attention_scale;
    int32_t rotary_sections[4];
} VXGgmlQwen4ExpMtpConfig;

/* One block over hidden (F32 [n x H, T], overwritten with the output). slot 0..127 keeps
   the built graph on the calling rank for replay; 128 or more builds and frees it. */
VXG_API int VXGgml_Qwen4ExpFfnBlock(const VXGgmlQwen4ExpFfnArgs* args, float* hidden, int H, int n, int M, int T,
                                    int E, int K, float eps, int F, int S, int slot);
VXG_API int VXGgml_Qwen4ExpGdnBlock(const VXGgmlQwen4ExpGdnArgs* args, float* hidden, int H, int n, int M, int T,
                                    int Dk, int Dv, float eps, int Hk, int Hv, int C, int slot);
/* mask: F16 [L, T], L the padded visible length; start: first cache row of the tokens;
   visible_end: cache rows visible after this call. */
VXG_API int VXGgml_Qwen4ExpAttnBlock(const VXGgmlQwen4ExpAttnArgs* args, float* hidden, const uint16_t* mask, int H,
                                     int n, int M, int T, int D, float rope_base, float rope_scale,
                                     float attention_scale, float eps, int Hq, int Hkv, int R, int visible_end,
                                     int start, int rotary_width, int slot);
/* Drops every kept block graph on every rank. */
VXG_API void VXGgml_Qwen4ExpResetFfnCache(void);
/* Marks the resident device state keyed by holder stale on every rank: the next build
   uploads it from the host again. */
VXG_API void VXGgml_Qwen4ExpInvalidateSeqState(const void* holder);
/* Frees the resident device states of count holders on every rank; when one existed,
   every kept graph is dropped. */
VXG_API void VXGgml_Qwen4ExpReleaseSeqState(const void* const* holders, int count);
/* Frees every resident device state and drops every kept graph. */
VXG_API void VXGgml_Qwen4ExpReleaseAllSeqState(void);
/* A snapshot of the resident states of count (holder, rank) pairs, at most 2064. The three
   addresses (attention record array, GDN record array, PLE record; 0 for none) name the
   kept graphs a restore drops when it marks a state stale. Null on failure. */
VXG_API void* VXGgml_Qwen4ExpStateSnapshotCreate(const void* const* holders, const int* devices, int count,
                                                 uint64_t attn_records, uint64_t gdn_records, uint64_t ple_record);
/* Saves each holder's current device state (a holder without one is remembered as such). */
VXG_API int VXGgml_Qwen4ExpStateSnapshotCapture(void* snapshot);
/* Copies the saved states back; refused unless the last capture completed and every saved
   holder still has the buffer it had then. A state that appeared since is marked stale. */
VXG_API int VXGgml_Qwen4ExpStateSnapshotRestore(void* snapshot);
/* Null is ignored. */
VXG_API void VXGgml_Qwen4ExpStateSnapshotFree(void* snapshot);
/* The multi-token-prediction drafter of one model on the rank config->device: its own
   key/value cache (filled from attn's caches at creation) and one kept graph. Null on
   failure. */
VXG_API void* VXGgml_Qwen4ExpMtpCreate(const VXGgmlQwen4ExpMtpConfig* config, const VXGgmlQwen4ExpAttnArgs* attn,
                                       const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpHeadArgs* head);
/* T rows: embeddings F32 [H, T] and hidden streams F32 [n x H, T], written to cache rows
   start .. start + T - 1 at positions position + i (or the given per-token triples). The
   last row's streams go to hidden_out and its logits to logits_out, each when given. A
   failed forward leaves the executor failed. */
VXG_API int VXGgml_Qwen4ExpMtpForward(void* executor, const float* embeddings, const float* hidden, int T, int start,
                                      int position, const int* multi_axis_positions, float* hidden_out,
                                      float* logits_out);
/* Downloads the drafter's key and value caches (bytes each, the attention record's size). */
VXG_API int VXGgml_Qwen4ExpMtpCopyKv(void* executor, void* keys_out, void* values_out, uint64_t bytes);
/* Null is ignored. */
VXG_API void VXGgml_Qwen4ExpMtpFree(void* executor);
/* Downloads the resident index cache keyed by index_cache (exactly bytes bytes) into dst. */
VXG_API int VXGgml_Qwen4ExpCopyQsaCache(const void* index_cache, void* dst, int64_t bytes, int device);

/* Layers [first, end) (end at most 128; kinds[l] 0 attention, else GDN) over T rows of one
   sequence in one graph kept in cache slot 0..127 of the rank. hidden: F32 [n x H, T], read
   and, without a head, overwritten. mask: F16 [L, T], L the visible end, rounded up to 256
   with half caches of a flash head width (capped at R). start: first cache row and position;
   visible_end: rows visible after the span. With a head, logits_out receives [vocabulary,
   logit_rows] (1: the last row) and final_hidden_out, when given, the hidden. The PLE block
   runs before layer ple_layer's mixer; qsa (per layer, or null) with the position history of
   the visible rows selects key blocks. Recurrent states stay on the device. */
VXG_API int VXGgml_Qwen4ExpTokenSpan(const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpGdnArgs* gdn,
                                     const VXGgmlQwen4ExpAttnArgs* attn, const uint8_t* kinds, int first, int end,
                                     float* hidden, const uint16_t* mask, int H, int n, int M, int T, int Dk, int Dv,
                                     int Hk, int Hv, int C, int D, int Hq, int Hkv, int R, int visible_end, int start,
                                     int rotary_width, float rope_base, float rope_scale, float attention_scale,
                                     int E, int K, int F, int S, float eps, int slot,
                                     const VXGgmlQwen4ExpHeadArgs* head, float* logits_out,
                                     const VXGgmlQwen4ExpPleArgs* ple, int ple_layer, const float* ple_rows,
                                     const int* positions, const int* sections, int position_base, int device,
                                     float* final_hidden_out, int logit_rows, const VXGgmlQwen4ExpQsaArgs* qsa,
                                     const int* qsa_history, int qsa_history_len);
/* The same, returning this rank's plan for VXGgml_TensorParallelExecutePlans in *plan_out
   instead of computing; each rank computes its share of the feed-forward rows (F and S are
   per rank). */
VXG_API int VXGgml_Qwen4ExpTokenSpanTp(const VXGgmlQwen4ExpFfnArgs* ffn, const VXGgmlQwen4ExpGdnArgs* gdn,
                                       const VXGgmlQwen4ExpAttnArgs* attn, const uint8_t* kinds, int first, int end,
                                       float* hidden, const uint16_t* mask, int H, int n, int M, int T, int Dk,
                                       int Dv, int Hk, int Hv, int C, int D, int Hq, int Hkv, int R, int visible_end,
                                       int start, int rotary_width, float rope_base, float rope_scale,
                                       float attention_scale, int E, int K, int F, int S, float eps, int slot,
                                       const VXGgmlQwen4ExpHeadArgs* head, float* logits_out,
                                       const VXGgmlQwen4ExpPleArgs* ple, int ple_layer, const float* ple_rows,
                                       const int* positions, const int* sections, int position_base, int device,
                                       float* final_hidden_out, int logit_rows, const VXGgmlQwen4ExpQsaArgs* qsa,
                                       const int* qsa_history, int qsa_history_len, void** plan_out);
/* Model-level tensor parallelism of the weights: not available; always 0. */
VXG_API int VXGgml_Qwen4ExpTpWeightSupported(void);

VXG_EXTERN_C_END

#endif
