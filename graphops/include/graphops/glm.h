#ifndef GRAPHOPS_GLM_H
#define GRAPHOPS_GLM_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Opens a GLM checkpoint ("glm-dsa" or "glm5next" GGUF; for a split one the shard whose
   name holds "-00001-of-"). max_gpus below 1: up to 8; n_ctx below 1: 8192; n_ubatch
   below 1: 512; cpu_threads below 1: 16; n_cpu_moe below 0: automatic; backend "CPU" for
   the CPU alone, null or "" for any GPU, else a GPU backend name; tp at most 8 ranks;
   keep_ctx non-zero keeps n_ctx as given; spec non-zero loads the NextN draft block when
   usable. Returns an opaque model, or null with the reason in VXGgml_GetLastError. */
VXG_API void* VXGgml_GlmLoadModel(const char* path, int max_gpus, int n_ctx, int n_ubatch, int cpu_threads,
                                  int n_cpu_moe, const char* backend, int tp, int keep_ctx, int spec);

VXG_EXTERN_C_END

#endif
