#ifndef GRAPHOPS_BINDINGS_H
#define GRAPHOPS_BINDINGS_H

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* Waits for pending asynchronous work of the active rank; 1 when it waited. */
VXG_API int VXGgml_HostReadBarrier(void);

VXG_EXTERN_C_END

#endif
