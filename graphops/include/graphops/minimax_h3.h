#ifndef GRAPHOPS_MINIMAX_H3_H
#define GRAPHOPS_MINIMAX_H3_H

#include <stdbool.h>

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

struct ggml_context;
struct ggml_tensor;
struct ggml_backend;

/* MiniMax H3 generator. Shapes are in ggml order [ne0, ne1, ...] (ne0 fastest); a type
   field holds a ggml type code. The records are filled byte for byte by the front-end. */

/* One linear layer: weight [in, out] of type, rows contiguous; bias F32 [out] or 0. */
typedef struct VXGH3Lin {
    const void* weight;
    const float* bias;
    int64_t in;
    int64_t out;
    int64_t reserved;
    int32_t type;
    int32_t pad_;
} VXGH3Lin;

/* One 2-D convolution: kernel [kw, kh, in, out]; weight 0 = layer absent. */
typedef struct VXGH3Conv {
    const void* weight;
    const float* bias;
    int64_t kw;
    int64_t kh;
    int64_t in_channels;
    int64_t out_channels;
    int32_t type;
    int32_t pad_;
} VXGH3Conv;

/* One 1-D convolution, or transposed convolution: kernel [k, dim1, dim2]; dim1 is the
   in channels of a convolution and the out channels of a transposed one. */
typedef struct VXGH3Conv1d {
    const void* weight;
    const float* bias;
    int64_t k;
    int64_t dim1;
    int64_t dim2;
    int64_t bias_len;
    int32_t type;
    int32_t stride;
    int32_t padding;
    int32_t dilation;
} VXGH3Conv1d;

/* A causal 3-D convolution as kt consecutive 2-D kernels [kw, kh, in, out]. */
typedef struct VXGH3Conv3d {
    const void* weight;
    const float* bias;
    int64_t kw;
    int64_t kh;
    int64_t kt;
    int64_t in_channels;
    int64_t out_channels;
    int32_t type;
    int32_t pad_;
} VXGH3Conv3d;

/* Snake activation: alpha (frequency) and beta (divisor), F32 [channels] each. */
typedef struct VXGH3Snake1d {
    const float* alpha;
    const float* beta;
    int32_t channels;
    int32_t pad_;
} VXGH3Snake1d;

/* Anti-aliased Snake: up-sample by 2 with up_filter, Snake, down-sample by 2 with
   down_filter (both F32 [taps]). */
typedef struct VXGH3Act1d {
    const float* alpha;
    const float* beta;
    const float* up_filter;
    const float* down_filter;
    int32_t channels;
    int32_t taps;
} VXGH3Act1d;

/* The vision patch merger: optional layer norm, then fc1 and fc2. norm_before_merge
   non-zero: the norm runs on the tokens before they are grouped. */
typedef struct VXGH3VisMerger {
    const float* norm_weight;
    const float* norm_bias;
    VXGH3Lin fc1;
    VXGH3Lin fc2;
    int32_t norm_before_merge;
    int32_t pad_;
} VXGH3VisMerger;

/* Graph helpers: each adds nodes to ctx and returns the new tensor; nothing is computed.
   They do not check their arguments: rot_dims is even and at most head_dim, pad widths
   are below their axis size, and h3_vit_rope takes F32. */

/* Rotate-half rotary embedding on the first rot_dims values of every head of x
   [head_dim, heads, tokens]; cos and sin hold rot_dims values per token. rot_dims <= 0
   returns x itself. */
VXG_API struct ggml_tensor* h3_vit_rope(struct ggml_context* ctx, struct ggml_tensor* x, struct ggml_tensor* cos,
                                        struct ggml_tensor* sin, int head_dim, int heads, int tokens, int rot_dims);

/* The power of two that V is divided by before its F16 cast in flash attention over
   n_keys keys: 1 up to 256 keys, then the least e with e * 256 >= n_keys. */
VXG_API float h3_flash_v_scale(int n_keys);

/* Soft-max attention of q [head_dim, heads, tokens] over k and v [head_dim, kv heads,
   tokens] (kv heads divide heads), no mask; F32 [head_dim * heads, tokens]. Flash
   attention when use_flash is set, VX_H3_NO_FLASH does not begin with '1' and backend
   runs it (a null backend is not asked); otherwise matrix products and soft-max. */
VXG_API struct ggml_tensor* h3_attend(struct ggml_context* ctx, struct ggml_backend* backend, struct ggml_tensor* q,
                                      struct ggml_tensor* k, struct ggml_tensor* v, int head_dim, int heads,
                                      int tokens, float scale, bool use_flash);

/* weight x; with prescale set and a quantized weight, 1024 * (weight (x / 1024)) so
   that small activations keep their precision in the quantized product. */
VXG_API struct ggml_tensor* h3_mm(struct ggml_context* ctx, struct ggml_tensor* weight, struct ggml_tensor* x,
                                  int prescale);

/* Reflect padding (the edge is not repeated) of x [W, H, C] in ne0 and ne1. */
VXG_API struct ggml_tensor* h3_reflect_pad(struct ggml_context* ctx, struct ggml_tensor* x, int left, int right,
                                           int top, int bottom);

/* Edge padding of x [W, H, C] in ne0. */
VXG_API struct ggml_tensor* h3_replicate_pad_1d(struct ggml_context* ctx, struct ggml_tensor* x, int left,
                                                int right);

/* As h3_reflect_pad on x [W, H, C, T], keeping ne3. */
VXG_API struct ggml_tensor* h3_reflect_pad_4d(struct ggml_context* ctx, struct ggml_tensor* x, int left, int right,
                                              int top, int bottom);

/* x [ne0, ne1, ne2, T] with n zero frames in front along ne3. */
VXG_API struct ggml_tensor* h3_causal_pad_front(struct ggml_context* ctx, struct ggml_tensor* x, int n);

/* Diffusion transformer. One text block (224 bytes): q_norm and k_norm F32 [Dh] or 0;
   qkv D -> 3X (q, k, v rows), out X -> D, up D -> 2F (gate rows, then up rows),
   down F -> D. */
typedef struct VXGH3DitTextBlock {
    const float* norm1;
    const float* norm2;
    const float* q_norm;
    const float* k_norm;
    VXGH3Lin qkv;
    VXGH3Lin out;
    VXGH3Lin up;
    VXGH3Lin down;
} VXGH3DitTextBlock;

/* One main block (272 bytes): as a text block, with its modulation projection Y -> 18D. */
typedef struct VXGH3DitBlock {
    const float* norm1;
    const float* norm2;
    const float* q_norm;
    const float* k_norm;
    VXGH3Lin modulation;
    VXGH3Lin qkv;
    VXGH3Lin out;
    VXGH3Lin up;
    VXGH3Lin down;
} VXGH3DitBlock;

/* Sequence positions [start, end) use the six modulation columns from column_base. The
   segments tile [0, S) in order. */
typedef struct VXGH3DitSegment {
    int32_t start;
    int32_t end;
    int32_t column_base;
    int32_t reserved;
} VXGH3DitSegment;

/* kind 0: conditioning video rows, else conditioning audio rows; rows <= 0 is skipped. */
typedef struct VXGH3DitChunk {
    int32_t kind;
    int32_t rows;
} VXGH3DitChunk;

/* One denoising step (528 bytes, size = 528). Host arrays F32 [a, b] hold b rows of a
   floats. The joint sequence is, in row order: T text rows (when text is present), the
   conditioning rows, Na audio rows, Nv video rows; S is their total, audio_start and
   video_start point at the audio and video rows, and cos and sin have one column of R
   values per row. video_in holds the Ncv conditioning video rows, then the Nv noisy
   ones. */
typedef struct VXGgmlMiniMaxH3DitDesc {
    int32_t size;
    int32_t layers;
    int32_t text_layers;
    int32_t segments;
    const float* video_in;      /* [Cv, Ncv + Nv] */
    const float* audio_in;      /* [Ca, Na] */
    const float* text_in;       /* [Ct, T] or 0 */
    const float* modulation_in; /* [Y, n] */
    const float* rope_cos;      /* [R, S] */
    const float* rope_sin;      /* [R, S] */
    float* video_out;           /* [Cv, Nv] */
    float* audio_out;           /* [Ca, Na] */
    VXGH3Lin video_in_proj;
    VXGH3Lin audio_in_proj;
    VXGH3Lin text_proj;
    const VXGH3DitTextBlock* text_blocks;
    const float* text_final_norm;
    const VXGH3DitBlock* blocks;
    const VXGH3DitSegment* segment_table;
    const float* final_norm;
    VXGH3Lin final_modulation; /* Y -> 2D: shift, scale per modulation row */
    VXGH3Lin video_out_proj;
    VXGH3Lin audio_out_proj;
    int32_t seq_len;
    int32_t text_count;
    int32_t cond_video_rows;
    int32_t pad0_;
    const float* cond_audio_in; /* [Ca, Nca] or 0 */
    const VXGH3DitChunk* chunk_table;
    int32_t chunks;
    int32_t cond_audio_rows;
    int32_t audio_start;
    int32_t audio_rows;
    int32_t video_start;
    int32_t video_rows;
    int32_t final_audio_column;
    int32_t final_video_column;
    int32_t hidden;
    int32_t heads;
    int32_t head_dim;
    int32_t attn_width;
    int32_t ffn_width;
    int32_t rope_width;
    int32_t modulation_width;
    int32_t modulation_rows;
    int32_t video_channels;
    int32_t audio_channels;
    int32_t text_width;
    float eps;
    float video_out_scale;
    float audio_out_scale;
} VXGgmlMiniMaxH3DitDesc;

/* Writes Cv x Nv floats to video_out and Ca x Na to audio_out. */
VXG_API int VXGgml_MiniMaxH3DitForward(const VXGgmlMiniMaxH3DitDesc* desc);

/* Text encoder. One layer (368 bytes): attention and feed-forward norms F32 [E]; q_norm
   and k_norm F32 [Dh] or 0; projections q E -> H Dh, k and v E -> Hkv Dh, out H Dh -> E,
   gate and up E -> F, down F -> E. */
typedef struct VXGH3TextLayer {
    const float* attn_norm;
    const float* ffn_norm;
    const float* q_norm;
    const float* k_norm;
    VXGH3Lin q;
    VXGH3Lin k;
    VXGH3Lin v;
    VXGH3Lin out;
    VXGH3Lin gate;
    VXGH3Lin up;
    VXGH3Lin down;
} VXGH3TextLayer;

/* size = 96. Slice i of additions [E, N, A] is added after layer i, for i < A. */
typedef struct VXGgmlMiniMaxH3TextEncodeDesc {
    int32_t size;
    int32_t layers;
    const float* hidden_in; /* [E, N] */
    float* hidden_out;      /* [E, N] */
    const float* rope_cos;  /* [Dh, N] */
    const float* rope_sin;  /* [Dh, N] */
    const float* final_norm;     /* [E] or 0 */
    const float* layer_additions; /* [E, N, A] or 0 */
    const VXGH3TextLayer* layer_table;
    int32_t hidden;
    int32_t heads;
    int32_t kv_heads;
    int32_t head_dim;
    int32_t tokens;
    int32_t causal;
    float eps;
    int32_t additions;
} VXGgmlMiniMaxH3TextEncodeDesc;

/* Writes E x N floats to hidden_out. */
VXG_API int VXGgml_MiniMaxH3TextEncode(const VXGgmlMiniMaxH3TextEncodeDesc* desc);

/* Vision encoder. One block (224 bytes): layer norms (scale, shift; each 0 = not
   applied), fused qkv D -> 3D, out D -> D, fc1 D -> F, fc2 F -> D. */
typedef struct VXGH3VisBlock {
    const float* norm1_scale;
    const float* norm1_shift;
    const float* norm2_scale;
    const float* norm2_shift;
    VXGH3Lin qkv;
    VXGH3Lin out;
    VXGH3Lin fc1;
    VXGH3Lin fc2;
} VXGH3VisBlock;

/* size = 160. mergers holds taps + 1 records: the final merger, then one per tap. */
typedef struct VXGgmlMiniMaxH3VisionEncodeDesc {
    int32_t size;
    int32_t layers;
    int32_t taps;
    int32_t pad0_;
    const float* patches_in;   /* [P, N] */
    const float* positions_in; /* [D, N] */
    const float* rope_cos;     /* [Dh, N] */
    const float* rope_sin;     /* [Dh, N] */
    float* out;                /* [O, N / m^2 x (taps + 1)] */
    VXGH3Lin patch_embed;
    const VXGH3VisBlock* block_table;
    const int32_t* tap_layers;
    const VXGH3VisMerger* mergers;
    int32_t tokens;
    int32_t hidden;
    int32_t heads;
    int32_t head_dim;
    int32_t patch_width;
    int32_t merge_size;
    int32_t out_width;
    float eps;
} VXGgmlMiniMaxH3VisionEncodeDesc;

/* Writes O x (N / m^2) x (taps + 1) floats to out; VX_H3_VIS_STOP probes instead. */
VXG_API int VXGgml_MiniMaxH3VisionEncode(const VXGgmlMiniMaxH3VisionEncodeDesc* desc);

/* Video VAE decoder. One block (224 bytes): norm scales F32 [D]; output gains F32 [D] or
   0; qkv D -> 3D (per head its q, k, v values); out D -> D; up D -> 2F (gate rows
   first); down F -> D. */
typedef struct VXGH3VaeDecBlock {
    const float* norm1_scale;
    const float* norm2_scale;
    const float* attn_gain;
    const float* ffn_gain;
    VXGH3Lin qkv;
    VXGH3Lin out;
    VXGH3Lin up;
    VXGH3Lin down;
} VXGH3VaeDecBlock;

/* size = 256. cos and sin hold R values for each of L + K + 1 tokens. */
typedef struct VXGgmlMiniMaxH3VideoVaeDecodeDesc {
    int32_t size;
    int32_t blocks;
    const float* latents_in;   /* [Cl, L] */
    float* out;                /* [Co, L] */
    const float* rope_cos;     /* [R, L + K + 1] */
    const float* rope_sin;     /* [R, L + K + 1] */
    const float* extra_tokens; /* [D, K] */
    const float* final_norm_scale;
    const float* final_norm_shift; /* or 0 */
    VXGH3Lin in_proj1;
    VXGH3Lin in_proj2;
    VXGH3Lin out_proj;
    const VXGH3VaeDecBlock* block_table;
    int32_t tokens;
    int32_t latent_channels;
    int32_t hidden;
    int32_t heads;
    int32_t head_dim;
    int32_t ffn_width;
    int32_t rope_width;
    int32_t extra_count;
    int32_t out_width;
    float eps;
} VXGgmlMiniMaxH3VideoVaeDecodeDesc;

/* Writes Co x L floats to out. */
VXG_API int VXGgml_MiniMaxH3VideoVaeDecode(const VXGgmlMiniMaxH3VideoVaeDecodeDesc* desc);

/* Audio VAE decoder (size = 272). conv_table: the U up-sampling transposed convolutions,
   then for each stage and each of its B residual blocks six convolutions (conv 1 of
   dilation pairs 0, 1, 2, then conv 2 of pairs 0, 1, 2). activations: for each stage and
   block six (before conv 1 and before conv 2 of pairs 0, 1, 2), then the final one. */
typedef struct VXGgmlMiniMaxH3AudioVaeDecodeDesc {
    int32_t size;
    int32_t stages;
    int64_t reserved0;
    const float* latents_in; /* [T, C] */
    float* out;              /* [N] */
    VXGH3Conv1d conv_pre1;
    VXGH3Conv1d conv_pre2;
    VXGH3Conv1d conv_post;
    const VXGH3Conv1d* conv_table;
    const VXGH3Act1d* activations;
    const int32_t* up_strides;
    int32_t frames;
    int32_t latent_channels;
    int32_t res_blocks;
    int32_t samples;
    int64_t reserved1;
} VXGgmlMiniMaxH3AudioVaeDecodeDesc;

/* Writes N samples, clamped to [-1, 1], to out. */
VXG_API int VXGgml_MiniMaxH3AudioVaeDecode(const VXGgmlMiniMaxH3AudioVaeDecodeDesc* desc);

/* Audio VAE encoder. A residual unit (176 bytes): x + conv2(snake2(conv1(snake1(x)))). */
typedef struct VXGH3AudioResUnit {
    VXGH3Snake1d snake1;
    VXGH3Conv1d conv1;
    VXGH3Snake1d snake2;
    VXGH3Conv1d conv2;
} VXGH3AudioResUnit;

/* One trunk stage (616 bytes): three residual units, then down(snake(x)). */
typedef struct VXGH3AudioEncStage {
    VXGH3AudioResUnit units[3];
    VXGH3Snake1d snake;
    VXGH3Conv1d down;
} VXGH3AudioEncStage;

/* size = 640. The trunk makes [Tf, W]; W = H Dh with Dh a multiple of Cz. qkv.bias is
   unused and must be 0: the qkv bias is its own field. */
typedef struct VXGgmlMiniMaxH3AudioVaeEncodeDesc {
    int32_t size;
    int32_t stages;
    const float* audio_in; /* [S] */
    float* out;            /* [Tf, Cz] */
    VXGH3Conv1d conv_in;
    const VXGH3AudioEncStage* stage_table;
    VXGH3Snake1d final_snake;
    VXGH3Conv1d conv_out;
    const float* norm1_scale; /* [W] or 0, and so on */
    const float* norm1_shift;
    const float* norm2_scale;
    const float* norm2_shift;
    const float* norm3_scale; /* [Cz] or 0, and so on */
    const float* norm3_shift;
    const float* norm4_scale;
    const float* norm4_shift;
    VXGH3Lin qkv;             /* W -> 3W */
    const float* qkv_bias;    /* [3W] */
    VXGH3Lin pooled;          /* Cz -> Cz */
    VXGH3Lin skip;            /* W -> Cz */
    VXGH3Lin gate;            /* Cz -> Fz */
    VXGH3Lin up;              /* Cz -> Fz */
    VXGH3Lin down;            /* Fz -> Cz */
    int32_t heads;
    int32_t pad0_;
    VXGH3Conv1d final_conv;   /* over the latent frames */
    int32_t samples;
    int32_t frames;
    int32_t latent_width;
    int32_t width;
    float eps;
    int32_t pad1_;
} VXGgmlMiniMaxH3AudioVaeEncodeDesc;

/* Writes Tf x Cz floats to out. */
VXG_API int VXGgml_MiniMaxH3AudioVaeEncode(const VXGgmlMiniMaxH3AudioVaeEncodeDesc* desc);

/* Video VAE encoders. A residual block (200 bytes): x, or shortcut(x), plus
   conv2(silu(norm2(conv1(silu(norm1(x)))))); norms null = none, shortcut weight 0 = identity. */
typedef struct VXGH3ResBlock {
    const float* norm1_scale;
    const float* norm1_shift;
    const float* norm2_scale;
    const float* norm2_shift;
    VXGH3Conv conv1; /* 3 x 3, required */
    VXGH3Conv conv2; /* 3 x 3, required */
    VXGH3Conv shortcut; /* 1 x 1 */
} VXGH3ResBlock;

/* One stage (464 bytes): two residual blocks, then the downsample (weight 0 = none). */
typedef struct VXGH3EncStage {
    VXGH3ResBlock block1;
    VXGH3ResBlock block2;
    VXGH3Conv downsample;
    int32_t downsample_stride;
    int32_t pad_;
} VXGH3EncStage;

/* size = 240. Writes the first Q channels [W', H', Q] to out. */
typedef struct VXGgmlMiniMaxH3VideoVaeEncodeDesc {
    int32_t size;
    int32_t stages;
    const float* image_in; /* [W, H, 3] */
    float* out;
    VXGH3Conv conv_in;
    const VXGH3EncStage* stage_table;
    const float* out_norm_scale; /* [Cout] or 0 */
    const float* out_norm_shift;
    VXGH3Conv conv_out;
    VXGH3Conv final_conv; /* stride 1, no padding; weight 0 = none */
    int32_t width;
    int32_t height;
    int32_t out_channels;
    int32_t groups;
    float eps;
    int32_t pad_;
} VXGgmlMiniMaxH3VideoVaeEncodeDesc;

VXG_API int VXGgml_MiniMaxH3VideoVaeEncode(const VXGgmlMiniMaxH3VideoVaeEncodeDesc* desc);

/* The causal 3-D form (224 bytes); the shortcut has kt = 1 and a 1 x 1 kernel. */
typedef struct VXGH3ResBlock3d {
    const float* norm1_scale;
    const float* norm1_shift;
    const float* norm2_scale;
    const float* norm2_shift;
    VXGH3Conv3d conv1;
    VXGH3Conv3d conv2;
    VXGH3Conv3d shortcut;
} VXGH3ResBlock3d;

/* One stage (520 bytes). */
typedef struct VXGH3EncStage3d {
    VXGH3ResBlock3d block1;
    VXGH3ResBlock3d block2;
    VXGH3Conv3d downsample;
    int32_t spatial_stride;
    int32_t temporal_stride;
} VXGH3EncStage3d;

/* size = 272. Writes [W', H', Q, T'] to out; VX_H3_ENC3D_STOP selects a probe point
   (0 conv in, k stage k, 100 out norm, 101 conv out) whose tensor VX_H3_ENC3D_DUMP names
   a file for, and then out is not written. */
typedef struct VXGgmlMiniMaxH3VideoVaeEncode3DDesc {
    int32_t size;
    int32_t stages;
    const float* clip_in; /* [W, H, 3, T] */
    float* out;
    VXGH3Conv3d conv_in;
    const VXGH3EncStage3d* stage_table;
    const float* out_norm_scale;
    const float* out_norm_shift;
    VXGH3Conv3d conv_out;
    VXGH3Conv3d final_conv; /* first temporal kernel only */
    int32_t width;
    int32_t height;
    int32_t frames;
    int32_t latent_frames;
    int32_t out_channels;
    int32_t groups;
    float eps;
    int32_t pad_;
} VXGgmlMiniMaxH3VideoVaeEncode3DDesc;

VXG_API int VXGgml_MiniMaxH3VideoVaeEncode3D(const VXGgmlMiniMaxH3VideoVaeEncode3DDesc* desc);

VXG_EXTERN_C_END

#endif
