#ifndef GRAPHOPS_HOST_MOE_H
#define GRAPHOPS_HOST_MOE_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* CPU threads of offloaded expert layers; 0 or less restores the automatic count. */
VXG_API void VXGgml_SetHostMoeThreads(int threads);
/* Expert-cache statistics; 0 when any pointer is null. */
VXG_API int VXGgml_HostMoeExpertCacheStats(int64_t* reserved, int64_t* budget, int64_t* calls, int64_t* hits,
                                           int64_t* misses);

VXG_EXTERN_C_END

#endif
