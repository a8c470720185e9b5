#ifndef GRAPHOPS_QWEN_IMAGE21_H
#define GRAPHOPS_QWEN_IMAGE21_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Host records of one Qwen-Image 2.1 denoising step. Little-endian, 8-byte pointers,
   natural alignment; the front-end fills them byte for byte. Shapes are [ne0, ne1]. */

/* One projection matrix: `out` rows of `in` elements of ggml type `type`; data null =
   absent. bytes must be the ggml byte size of an [in, out] tensor of that type. */
typedef struct VXGQi21Weight {
    const void* data;
    int32_t type;
    int32_t reserved;
    int64_t in;
    int64_t out;
    uint64_t bytes;
} VXGQi21Weight;

/* A low-rank adapter: output = (W x) * multiplier + up (down x). In use when rank > 0 or
   multiplier is set. down: rank rows of in elements; up: out rows of rank elements. */
typedef struct VXGQi21Lora {
    const void* down;
    const void* up;
    const float* multiplier;
    int32_t type;
    int32_t rank;
    int64_t in;
    int64_t out;
} VXGQi21Lora;

/* One run [start, end) of the joint sequence, its rows taken from the text array (kind 0)
   or the image array (any other kind) from source_offset on. */
typedef struct VXGQi21Segment {
    int32_t start;
    int32_t end;
    int32_t source_offset;
    int32_t kind;
} VXGQi21Segment;

/* One transformer block. mlp_up.data null: mlp_gate holds gate and up (gate first). */
typedef struct VXGQi21Layer {
    VXGQi21Weight to_q;
    VXGQi21Weight to_k;
    VXGQi21Weight to_v;
    VXGQi21Weight to_out;
    VXGQi21Weight mlp_gate;
    VXGQi21Weight mlp_up;
    VXGQi21Weight mlp_out;
    const float* q_norm;
    const float* k_norm;
} VXGQi21Layer;

/* Adapters for every projection. global: img_in, txt_in.in_layer, txt_in.out_layer,
   timestep_embedder.linear_1, timestep_embedder.linear_2, modulation.1, norm_out.linear,
   proj_out. layer_adapters: null or 7 per layer in the layer's weight order. head: null
   or a [hidden, channels] matrix of head_type (F32 or F16) that replaces proj_out. */
typedef struct VXGQi21LoraSet {
    int32_t size; /* 416 */
    int32_t layers;
    VXGQi21Lora global[8];
    const VXGQi21Lora* layer_adapters;
    const void* head;
    int32_t head_type;
    int32_t reserved;
} VXGQi21LoraSet;

/* One forward pass. timestep: [256, 2], row 0 for the target tokens and the output norm,
   row 1 for the prefix. output: [channels, total - prefix]. */
typedef struct VXGQi21Desc {
    const float* image_rows;
    const float* text_rows;
    const float* timestep;
    const float* rope_cos;
    const float* rope_sin;
    float* output;
    VXGQi21Weight img_in;
    VXGQi21Weight txt_in_in;
    VXGQi21Weight txt_in_out;
    VXGQi21Weight time_linear_1;
    VXGQi21Weight time_linear_2;
    VXGQi21Weight modulation;
    VXGQi21Weight norm_out;
    VXGQi21Weight proj_out;
    const float* text_norm;
    const VXGQi21Layer* layers;
    const VXGQi21Segment* segments;
    int32_t size; /* 472 */
    int32_t hidden;
    int32_t heads;
    int32_t head_dim;
    int32_t channels;
    int32_t text_width;
    int32_t image_row_count;
    int32_t text_row_count;
    int32_t total;
    int32_t prefix;
    int32_t layer_count;
    int32_t segment_count;
    float eps;
    int32_t reserved;
    const void* cache_key;
    int32_t cache_type; /* 0-4 */
    int32_t ranks;
    const VXGQi21LoraSet* adapters;
} VXGQi21Desc;

/* state: 0 no cache (or not filled), 1 filled, 2 declined. */
typedef struct VXGQi21PrefixCacheInfo {
    int32_t state;
    int32_t k_type;
    int32_t v_type;
    int32_t prefix;
    int64_t bytes;
} VXGQi21PrefixCacheInfo;

#ifdef __cplusplus
#define VXG_QI21_SIZE_CHECK(cond, what) static_assert(cond, what)
#else
#define VXG_QI21_SIZE_CHECK(cond, what) _Static_assert(cond, what)
#endif
VXG_QI21_SIZE_CHECK(sizeof(VXGQi21Weight) == 40, "VXGQi21Weight is 40 bytes");
VXG_QI21_SIZE_CHECK(sizeof(VXGQi21Lora) == 48, "VXGQi21Lora is 48 bytes");
VXG_QI21_SIZE_CHECK(sizeof(VXGQi21Segment) == 16, "VXGQi21Segment is 16 bytes");
VXG_QI21_SIZE_CHECK(sizeof(VXGQi21Layer) == 296, "VXGQi21Layer is 296 bytes");
VXG_QI21_SIZE_CHECK(sizeof(VXGQi21LoraSet) == 416, "VXGQi21LoraSet is 416 bytes");
VXG_QI21_SIZE_CHECK(offsetof(VXGQi21LoraSet, layer_adapters) == 392, "layer adapters at 392");
VXG_QI21_SIZE_CHECK(sizeof(VXGQi21Desc) == 472, "VXGQi21Desc is 472 bytes");
VXG_QI21_SIZE_CHECK(offsetof(VXGQi21Desc, text_norm) == 368, "text norm at 368");
VXG_QI21_SIZE_CHECK(offsetof(VXGQi21Desc, size) == 392, "size at 392");
VXG_QI21_SIZE_CHECK(offsetof(VXGQi21Desc, eps) == 440, "eps at 440");
VXG_QI21_SIZE_CHECK(offsetof(VXGQi21Desc, cache_key) == 448, "cache key at 448");
VXG_QI21_SIZE_CHECK(offsetof(VXGQi21Desc, adapters) == 464, "adapters at 464");
VXG_QI21_SIZE_CHECK(sizeof(VXGQi21PrefixCacheInfo) == 24, "VXGQi21PrefixCacheInfo is 24 bytes");
#undef VXG_QI21_SIZE_CHECK

/* 0 failure (last error set), 1 full run, 2 prefix extracted into the cache, 3 cached
   prefix used, 4 prefix cache declined (full run). */
VXG_API int32_t VXGgml_QwenImage21Forward(const VXGQi21Desc* desc);
/* One descriptor per rank (rank order), n from 2 to 16; same result codes. */
VXG_API int32_t VXGgml_QwenImage21ForwardTp(const VXGQi21Desc* const* descs, int32_t n);
/* Destroys every retained forward graph. */
VXG_API void VXGgml_QwenImage21ResetForwardCache(void);
/* Destroys every prefix cache with that key, on every rank. */
VXG_API void VXGgml_QwenImage21ReleasePrefixCache(const void* key);
VXG_API void VXGgml_QwenImage21ReleasePrefixCaches(void);
/* 1 when out is non-null (out zeroed, then filled from the key's cache on the active rank). */
VXG_API int32_t VXGgml_QwenImage21GetPrefixCacheInfo(const void* key, VXGQi21PrefixCacheInfo* out);

VXG_EXTERN_C_END

#endif
