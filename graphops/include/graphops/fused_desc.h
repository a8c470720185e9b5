#ifndef GRAPHOPS_FUSED_DESC_H
#define GRAPHOPS_FUSED_DESC_H

#include "graphops/api.h"

/* The parameter record of the library's own CPU graph operators. One numbering of kinds
   serves every such operator; the work functions receive the record as user data. */

/* The eight bytes "VXDSV4FU", most significant first. */
#define VXG_DSV4_FUSED_MAGIC 0x5658445356344655ULL

typedef struct vxg_dsv4_fused_desc {
    uint64_t magic;
    int32_t kind;
    int32_t i0, i1, i2, i3; /* integer parameters of the kind, 0 when unused */
    float f0, f1;           /* float parameters of the kind, 0 when unused */
} vxg_dsv4_fused_desc;

/* Kinds 1-14 belong to the fused operators of the DeepSeek V4 engine. */
enum vxg_fused_kind {
    VXG_MATMUL_F32 = 15,               /* precise dense product */
    VXG_MATMUL_ID_F32 = 16,            /* precise per-expert product */
    VXG_ATTN_PARTIAL = 17,             /* i0 mask given, i2 keys per block, f0 score scale */
    VXG_ATTN_FINISH = 18,              /* i1 sinks given */
    VXG_ATTN_SOFTMAX = 19,             /* i0 mask given, i1 sinks given, f0 score scale */
    VXG_ATTN_MASK_COMPACT = 20,        /* i0 number of keys */
    VXG_MATMUL_Q8_F32 = 21,            /* Q8_0 weight times float input */
    VXG_MATMUL_ID_QUANT_STRIP = 22,    /* i0 rows of the whole weight, i1 first row of the strip */
    VXG_MATMUL_ID_QUANT_PAIR = 23,     /* i0, i1 as the strip */
    VXG_VISION_ATTN_72 = 24,           /* f0 score scale */
    VXG_MOE_WEIGHTED_SUM = 25          /* hybrid recurrent prefill */
};

#endif
