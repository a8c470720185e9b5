#ifndef GRAPHOPS_WAN_DIT_H
#define GRAPHOPS_WAN_DIT_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* The Wan diffusion transformer and its T5 text encoder. Host arrays are F32 row-major
   unless said otherwise; F32 [a, b] holds b rows of a floats. */

/* A linear map, 48 bytes: weight [ne0 inputs, ne1 outputs] of ggml type `type` and
   `bytes` bytes; bias F32 [ne1] or null. */
typedef struct VXGWanLin {
    const void* weight;
    int32_t type;
    int32_t reserved;
    int64_t ne0;
    int64_t ne1;
    uint64_t bytes;
    const float* bias;
} VXGWanLin;

/* One transformer block, 536 bytes. modulation F32 [D, 6]; norm weights F32 [D]. */
typedef struct VXGWanDitBlock {
    const float* modulation;
    VXGWanLin self_q;
    VXGWanLin self_k;
    VXGWanLin self_v;
    VXGWanLin self_o;
    const float* self_q_norm;
    const float* self_k_norm;
    const float* cross_norm_w;
    const float* cross_norm_b;
    VXGWanLin cross_q;
    VXGWanLin cross_k;
    VXGWanLin cross_v;
    VXGWanLin cross_o;
    const float* cross_q_norm;
    const float* cross_k_norm;
    VXGWanLin ffn_up;
    VXGWanLin ffn_down;
} VXGWanDitBlock;

/* One forward pass, 456 bytes; size must be 456. x F32 [P, L], out F32 [O, L], context
   F32 [Ct, Lt], t and t0 F32 [Ft], rope tables F32 [Dh, L] (only even positions read).
   With 1 <= first_frame_tokens < tokens and t0 set, the first tokens are conditioned on
   t0. H * Dh must equal D and Dh must be even. */
typedef struct VXGgmlWanDitDesc {
    const float* x;
    float* out;
    const float* context;
    const float* t;
    const float* t0;
    const float* rope_cos;
    const float* rope_sin;
    VXGWanLin patch_embed;
    VXGWanLin text_embed0;
    VXGWanLin text_embed2;
    VXGWanLin time_embed0;
    VXGWanLin time_embed2;
    VXGWanLin time_proj;
    VXGWanLin head;
    const float* head_modulation;
    const VXGWanDitBlock* blocks;
    int32_t layers;
    int32_t dim;
    int32_t ffn_dim;
    int32_t heads;
    int32_t head_dim;
    int32_t tokens;
    int32_t text_tokens;
    int32_t time_dim;
    int32_t text_dim;
    int32_t first_frame_tokens;
    float eps;
    int32_t size;
} VXGgmlWanDitDesc;

/* One encoder layer, 360 bytes; the maps' bias pointers are not read. rel_bias F32
   [H, 32]: one row of H values per position bucket. */
typedef struct VXGWanT5Layer {
    VXGWanLin q;
    VXGWanLin k;
    VXGWanLin v;
    VXGWanLin o;
    VXGWanLin ffn_gate;
    VXGWanLin ffn_up;
    VXGWanLin ffn_down;
    const float* attn_norm;
    const float* ffn_norm;
    const float* rel_bias;
} VXGWanT5Layer;

/* The text encoder, 128 bytes; size must be 128. buckets: n * n values in 0..31, index
   q * n + k. key_bias F32 [n] added to every score of that key, or null. out F32 [D, n]. */
typedef struct VXGgmlWanT5Desc {
    const int32_t* token_ids;
    const int32_t* buckets;
    const float* key_bias;
    VXGWanLin token_embedding;
    const VXGWanT5Layer* layers;
    const float* final_norm;
    float* out;
    int32_t tokens;
    int32_t layer_count;
    int32_t dim;
    int32_t reserved;
    int32_t heads;
    int32_t head_dim;
    float eps;
    int32_t size;
} VXGgmlWanT5Desc;

typedef char vxg_wan_lin_size_check[sizeof(VXGWanLin) == 48 ? 1 : -1];
typedef char vxg_wan_dit_block_size_check[sizeof(VXGWanDitBlock) == 536 ? 1 : -1];
typedef char vxg_wan_dit_desc_size_check[sizeof(VXGgmlWanDitDesc) == 456 ? 1 : -1];
typedef char vxg_wan_dit_desc_dims_check[offsetof(VXGgmlWanDitDesc, layers) == 408 ? 1 : -1];
typedef char vxg_wan_t5_layer_size_check[sizeof(VXGWanT5Layer) == 360 ? 1 : -1];
typedef char vxg_wan_t5_desc_size_check[sizeof(VXGgmlWanT5Desc) == 128 ? 1 : -1];

VXG_API int VXGgml_WanDitForward(const VXGgmlWanDitDesc* desc);
/* Drops the kept transformer graphs and the shapes remembered as too large. */
VXG_API void VXGgml_WanResetForwardCache(void);
VXG_API int VXGgml_WanT5Encode(const VXGgmlWanT5Desc* desc);

VXG_EXTERN_C_END

#endif
