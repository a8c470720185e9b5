#ifndef GRAPHOPS_CACHES_H
#define GRAPHOPS_CACHES_H

/* Device copies of host memory: budgets, offloadable weights, preloads and the copies
   back to host memory. Host pointers identify the cached memory across calls. */

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Marks host as a weight whose zero-copy wrap may be dropped least recently used first. */
VXG_API void VXGgml_RegisterOffloadable(void* host);
/* Resident-byte budget of offloadable wraps on every rank; 0 or less means no limit. */
VXG_API void VXGgml_SetOffloadableBudget(int64_t bytes);
/* Forgets every offloadable registration; the wraps stay cached. */
VXG_API void VXGgml_ClearOffloadableState(void);
/* Budget of device copies on every rank; 0 or less means no limit. */
VXG_API void VXGgml_SetDeviceCopyBudget(int64_t bytes);
/* Bytes held by the active rank's device copies. */
VXG_API int64_t VXGgml_DeviceCopyCacheResidentBytes(void);

/* Copies cached device data of host back into host memory (or host ranges into the
   device copy). A pointer without a device copy succeeds without copying. */
VXG_API int VXGgml_SyncHostBuffer(void* host, size_t bytes);
VXG_API int VXGgml_SyncHostBufferRanges(void* host, const int64_t* offsets, const int64_t* lengths, int count);
VXG_API int VXGgml_UploadHostBufferRanges(void* host, const int64_t* offsets, const int64_t* lengths, int count);

/* Uploads a quantized weight identified by key (whose bytes are at data) once per rank.
   1 done or nothing to do, 2 too large for one device buffer (not an error), 0 failure. */
VXG_API int VXGgml_PreloadQuantizedWeight(const void* key, const void* data, int ggml_type, int64_t ne0,
                                          int64_t ne1, int64_t bytes);

VXG_EXTERN_C_END

#endif
