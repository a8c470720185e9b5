#ifndef GRAPHOPS_CACHE_CONTROL_H
#define GRAPHOPS_CACHE_CONTROL_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* Empties every rank's device copies and the model families' caches; backends stay. */
VXG_API void VXGgml_ClearHostBufferCache(void);
/* Frees caches, graphs and backends. The backend type stays chosen: call
   VXGgml_RecreateBackend before further work. No operation may be in flight. */
VXG_API void VXGgml_Shutdown(void);
/* Shuts down and creates the backend again on the calling thread's rank; 1 when a
   backend exists afterwards (or no type was ever chosen). */
VXG_API int VXGgml_RecreateBackend(void);
/* Frees the reusable compute buffers and graph allocators. */
VXG_API void VXGgml_ReleaseReuseComputeBuffers(void);
/* Forgets every device copy and cached graph made from this host memory. */
VXG_API void VXGgml_InvalidateHostBuffer(void* host);

VXG_EXTERN_C_END

#endif
