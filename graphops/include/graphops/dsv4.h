#ifndef GRAPHOPS_DSV4_H
#define GRAPHOPS_DSV4_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* DeepSeek V4 and V4.1 models, opened from their GGUF files by the library. A model is an
   opaque handle used by one thread at a time. */

/* Frees a model and everything it owns; a null handle is ignored. No other call may be
   using the model. */
VXG_API void VXGgml_Dsv4Free(void* model);

VXG_EXTERN_C_END

#endif
