#ifndef GRAPHOPS_BONSAI_H
#define GRAPHOPS_BONSAI_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Bonsai block formats: type 142 (2-bit, 128 values in 34 bytes) and 143 (ternary,
   128 values in 28 bytes). Row sizes and conversion to float also serve ggml types 0-42. */

/* Bytes of count values of the type; 0 when the count does not fit the type's blocks. */
VXG_API int64_t VXGgml_RowSize(int type, int64_t count);
/* 0 on success, -1 for bad arguments or counts, -2 for a type that is not served. */
VXG_API int VXGgml_DequantizeToF32(int type, const void* src, int64_t count, float* dst);
/* Each Bonsai block becomes two ggml Q2_0 blocks. 0, -1 (bad arguments, overlap) or -2. */
VXG_API int VXGgml_TranscodeBonsaiToQ2_0(int type, const void* src, int64_t count, void* dst);

/* Registers the rotation that every product with the weight applies first: signs (width
   values of +1 or -1) and a normalised Hadamard transform per hadamard_block channels
   (64 ... 1024). direction 0 rotates activations, 1 rotates fetched rows. groups >= 2
   regroups lane_width x lanes_per_group x groups channels first (direction 0 only).
   1 on success; 0 with the last error set. */
VXG_API int VXGgml_BonsaiRegisterWeight(const void* weight, int width, const float* signs, int hadamard_block,
                                        int direction, int lane_width, int lanes_per_group, int groups);
VXG_API void VXGgml_BonsaiUnregisterWeight(const void* weight);

VXG_EXTERN_C_END

#endif
