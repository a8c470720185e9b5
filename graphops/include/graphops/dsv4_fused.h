#ifndef GRAPHOPS_DSV4_FUSED_H
#define GRAPHOPS_DSV4_FUSED_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

struct ggml_tensor;

/* The CPU function of the DeepSeek V4 engine's fused custom nodes (kinds 1-14 of the
   fused-operator numbering); userdata is the node's vxg_dsv4_fused_desc. A bad record,
   an unknown kind or an impossible shape ends the process through ggml's assertion. */
VXG_API void vxg_dsv4_fused_cpu(struct ggml_tensor* dst, int ith, int nth, void* userdata);

/* The block scale of the quantisation round trip for a block whose largest magnitude is
   amax: format 0 (E4M3 values) and 1 (E2M1 values) a power of two, format 2 an E4M3
   value. NaN for any other format. */
VXG_API float vxg_dsv41_quant_scale(float amax, int format);

VXG_EXTERN_C_END

#endif
