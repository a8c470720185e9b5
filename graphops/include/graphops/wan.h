#ifndef GRAPHOPS_WAN_H
#define GRAPHOPS_WAN_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Records of the Wan video models. Tensors are [W, H, C, T] (width fastest, then height,
   channels, frames), F32 on the host. Pointers are host addresses the library reads during
   the call; weights of 4096 bytes and more may stay resident on the device, keyed by their
   address, until the host-buffer cache is cleared or the address invalidated. */

/* A causal 3-D convolution as kt 2-D taps, 56 bytes. Tap i is [k, k, cin, cout] of the
   weight type (1 F16, else F32); tap 0 meets the oldest frame of each window. A null tap 0
   marks an absent optional convolution. kt is 3 (two frames of history) or 1; k = 3 pads
   by 1, any other k by 0. bias: F32 [cout] or null. */
typedef struct VXGWanVaeConv {
    const void* tap[3];
    const float* bias;
    int32_t kt;
    int32_t k;
    int32_t cin;
    int32_t cout;
    int32_t weight_type;
    int32_t reserved;
} VXGWanVaeConv;

/* RMS norm over channels, 16 bytes; gamma F32 [channels], required. */
typedef struct VXGWanVaeNorm {
    const float* gamma;
    int32_t channels;
    int32_t reserved;
} VXGWanVaeNorm;

/* A residual block, 200 bytes: conv2(silu(norm2(conv1(silu(norm1(x)))))) plus x, or plus
   the shortcut convolution of x when its tap 0 is set. */
typedef struct VXGWanVaeResBlockW {
    VXGWanVaeNorm norm1;
    VXGWanVaeNorm norm2;
    VXGWanVaeConv conv1;
    VXGWanVaeConv conv2;
    VXGWanVaeConv shortcut;
} VXGWanVaeResBlockW;

/* Single-head attention over the positions of each frame, 56 bytes; all F32 and required:
   qkv [C, 3C] (q, k, v output rows in that order), qkv bias [3C], projection [C, C] and
   its bias [C]. */
typedef struct VXGWanVaeAttnW {
    VXGWanVaeNorm norm;
    const float* qkv_w;
    const float* qkv_b;
    const float* proj_w;
    const float* proj_b;
    const void* reserved;
} VXGWanVaeAttnW;

/* A resampler, 112 bytes: upsamplers hold the temporal convolution in conv[0] and the
   spatial one in conv[1], downsamplers the spatial one in conv[0] and the temporal one in
   conv[1]. The temporal convolution always has three taps (its kt is not read) and no
   spatial padding; the spatial one uses tap 0. A null temporal tap 0: no temporal step. */
typedef struct VXGWanVaeResample {
    VXGWanVaeConv conv[2];
} VXGWanVaeResample;

/* Latent [W, H, C, T] to pixels, 3432 bytes. The output has 1 + 4 (T - 1) frames when the
   first two upsamplers are temporal; expected_elements must be its element count and out
   must hold that many floats. variant 2 adds resampling shortcuts and, with patch 2, a
   final 2x2 unpatchify. size must be 3432. */
typedef struct VXGgmlWanVaeDecodeDesc {
    const float* latent;
    float* out;
    int64_t expected_elements;
    VXGWanVaeConv post_conv; /* kt = 1 */
    VXGWanVaeConv input_conv;
    VXGWanVaeResBlockW mid_block0;
    VXGWanVaeResBlockW mid_block1;
    VXGWanVaeAttnW mid_attn;
    VXGWanVaeResBlockW stages[4][3];
    VXGWanVaeResample upsamplers[3];
    VXGWanVaeNorm head_norm;
    VXGWanVaeConv head_conv;
    int32_t W;
    int32_t H;
    int32_t T;
    int32_t C;
    int32_t variant;
    int32_t patch;
    int32_t size;
    int32_t reserved;
} VXGgmlWanVaeDecodeDesc;

/* Pixels [W, H, C, T] to the latent mean (the first z channels of the quant
   convolution), 2632 bytes; size must be 2632. */
typedef struct VXGgmlWanVaeEncodeDesc {
    const float* video;
    float* out;
    int64_t expected_elements;
    VXGWanVaeConv input_conv;
    VXGWanVaeResBlockW stages[4][2];
    VXGWanVaeResample downsamplers[3];
    VXGWanVaeResBlockW mid_block0;
    VXGWanVaeResBlockW mid_block1;
    VXGWanVaeAttnW mid_attn;
    VXGWanVaeNorm head_norm;
    VXGWanVaeConv head_conv;
    VXGWanVaeConv quant_conv;
    int32_t W;
    int32_t H;
    int32_t C;
    int32_t T;
    int32_t z;
    int32_t variant;
    int32_t size;
    int32_t reserved;
} VXGgmlWanVaeEncodeDesc;

/* The front-end fills these byte for byte: their sizes are part of the API. */
typedef char vxg_wan_vae_conv_size_check[sizeof(VXGWanVaeConv) == 56 ? 1 : -1];
typedef char vxg_wan_vae_norm_size_check[sizeof(VXGWanVaeNorm) == 16 ? 1 : -1];
typedef char vxg_wan_vae_res_block_size_check[sizeof(VXGWanVaeResBlockW) == 200 ? 1 : -1];
typedef char vxg_wan_vae_attn_size_check[sizeof(VXGWanVaeAttnW) == 56 ? 1 : -1];
typedef char vxg_wan_vae_resample_size_check[sizeof(VXGWanVaeResample) == 112 ? 1 : -1];
typedef char vxg_wan_vae_decode_size_check[sizeof(VXGgmlWanVaeDecodeDesc) == 3432 ? 1 : -1];
typedef char vxg_wan_vae_encode_size_check[sizeof(VXGgmlWanVaeEncodeDesc) == 2632 ? 1 : -1];
typedef char vxg_wan_vae_decode_dims_check[offsetof(VXGgmlWanVaeDecodeDesc, W) == 3400 ? 1 : -1];
typedef char vxg_wan_vae_encode_dims_check[offsetof(VXGgmlWanVaeEncodeDesc, W) == 2600 ? 1 : -1];

/* Writes expected_elements floats to out on success. Descriptors that disagree with
   themselves (channel counts, kernel sizes, frame counts a temporal step cannot take,
   more than 64 temporal convolutions per time chunk) are refused before any graph. */
VXG_API int VXGgml_WanVaeDecode(const VXGgmlWanVaeDecodeDesc* desc);
VXG_API int VXGgml_WanVaeEncode(const VXGgmlWanVaeEncodeDesc* desc);

VXG_EXTERN_C_END

#endif
