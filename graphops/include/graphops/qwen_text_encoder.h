#ifndef GRAPHOPS_QWEN_TEXT_ENCODER_H
#define GRAPHOPS_QWEN_TEXT_ENCODER_H

#include "graphops/api.h"
#include "graphops/record_size.h"

struct ggml_context;
struct ggml_tensor;

VXG_EXTERN_C_BEGIN

/* The Qwen text encoder's decoder trunk over one prompt of T tokens in one graph on the
   active rank: no cache, nothing kept. Shapes are ggml order; F32 unless stated. */

/* One projection: `out` rows of `in` values of a ggml type, with its byte size. */
typedef struct VXGgmlQwenTeWeight {
    const void* data;
    int32_t type;
    int32_t reserved;
    int64_t in;
    int64_t out;
    uint64_t bytes;
    const float* bias; /* [out] or null */
} VXGgmlQwenTeWeight;
VXG_RECORD_SIZE(VXGgmlQwenTeWeight, 48);

typedef struct VXGgmlQwenTeLayer {
    const float* attn_norm; /* [hidden] */
    const float* mlp_norm;  /* [hidden] */
    VXGgmlQwenTeWeight q;   /* hidden -> heads x head_dim */
    VXGgmlQwenTeWeight k;   /* hidden -> kv heads x head_dim */
    VXGgmlQwenTeWeight v;   /* hidden -> kv heads x head_dim */
    VXGgmlQwenTeWeight o;   /* heads x head_dim -> hidden */
    VXGgmlQwenTeWeight gate;
    VXGgmlQwenTeWeight up;
    VXGgmlQwenTeWeight down; /* -> hidden */
    const float* q_norm;     /* [head_dim] */
    const float* k_norm;     /* [head_dim] */
} VXGgmlQwenTeLayer;
VXG_RECORD_SIZE(VXGgmlQwenTeLayer, 368);

typedef struct VXGgmlQwenTeTrunkDesc {
    const float* input;    /* [hidden, T] embedded tokens */
    float* output;         /* [hidden, T] after the last layer */
    const float* rope_cos; /* [head_dim, T], one full row per position */
    const float* rope_sin; /* [head_dim, T] */
    const VXGgmlQwenTeLayer* layers;
    int32_t layer_count;
    int32_t size; /* sizeof(VXGgmlQwenTeTrunkDesc) = 88 */
    int32_t hidden; /* head_dim x heads */
    int32_t heads;
    int32_t kv_heads; /* divides heads */
    int32_t head_dim;
    int32_t T;
    float eps; /* of every RMS norm */
    const float* additions; /* null, or addition_count arrays [hidden, T] */
    int32_t addition_count; /* layers 0 .. count-1 get one added to their output */
    int32_t reserved;
} VXGgmlQwenTeTrunkDesc;
VXG_RECORD_SIZE(VXGgmlQwenTeTrunkDesc, 88);

/* VX_QWEN21_TE_PRESCALE beginning with "1" computes quantized projections on inputs
   scaled by 2^-10. VX_QWEN_TE_TRACE_DIR (with VX_QWEN_TE_TRACE_LAYER, default 0) writes
   that layer's intermediates as raw F32 files "fused.LNN.<point>.f32". Both are read
   at every call. */
VXG_API int32_t VXGgml_QwenTeTrunk(const VXGgmlQwenTeTrunkDesc* desc);

/* Rotate-half rotary embedding of x [head_dim, heads, T] with cos and sin [head_dim, T]:
   x cos + concat(-x2, x1) sin, x1 and x2 the two halves of each head. */
VXG_API struct ggml_tensor* qte_rope_half(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* cos,
                                          struct ggml_tensor* sin, int32_t head_dim, int32_t heads, int32_t T);

/* W x; with bit 0 of prescale set, (W (x 2^-10)) 1024. */
VXG_API struct ggml_tensor* qi_mm(struct ggml_context* ctx, struct ggml_tensor* W, struct ggml_tensor* x,
                                  int32_t prescale);

VXG_EXTERN_C_END

#endif
