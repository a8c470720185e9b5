#ifndef GRAPHOPS_DSV4_H
#define GRAPHOPS_DSV4_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* DeepSeek V4 and V4.1 models, opened from their GGUF files by the library. A model is an
   opaque handle used by one thread at a time. */

/* Frees a model and everything it owns; a null handle is ignored. No other call may be
   using the model. */
VXG_API void VXGgml_Dsv4Free(void* model);

/* V4.1 vision companion: a vision encoder read from its own GGUF file onto one device.
   backend names a device registry ("CPU", "MTL", ...; null means "CUDA"); device counts
   that registry's GPU devices from 0. Returns a handle, or null with the last error set. */
VXG_API void* VXGgml_Dsv41VisionLoad(const char* path, const char* backend, int device, int cpu_threads);
/* Writes eight integers: patch size, downsample ratio, text width, maximum image tokens,
   minimum pixels, maximum aspect ratio, image token id, vision width. 0, or -1. */
VXG_API int VXGgml_Dsv41VisionInfo(void* handle, int32_t* out, int n);
/* Encodes grid_rows x grid_cols patches (each patch_size^2 x 3 floats, row-major) into
   text-width rows: image start, each row of merged tokens followed by a newline row, image
   end. out_capacity counts floats. Returns the rows written, or -1 (out untouched). */
VXG_API int VXGgml_Dsv41VisionEncode(void* handle, const float* patches, int grid_rows, int grid_cols, float* out,
                                     int out_capacity);
/* Releases the handle; an encode in progress or an attached model keeps the encoder alive. */
VXG_API void VXGgml_Dsv41VisionFree(void* handle);

VXG_EXTERN_C_END

#endif
