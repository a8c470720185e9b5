#ifndef GRAPHOPS_EMBEDDINGS_H
#define GRAPHOPS_EMBEDDINGS_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* A sentence-embedding encoder read from a "bert" or "nomic-bert" GGUF file. backend is a
   backend name (null: "CPU"; "metal", "cuda", ...), device the index among that backend's
   GPU devices (0 for the CPU), threads the CPU worker count (below 1: 4; at most 512).
   Returns an opaque encoder, or null with the reason in VXGgml_GetLastError. */
VXG_API void* VXGgml_EmbeddingLoad(const char* path, const char* backend, int device, int threads);

/* Frees an encoder (null does nothing). No encode on it may be running. */
VXG_API void VXGgml_EmbeddingFree(void* encoder);

VXG_EXTERN_C_END

#endif
