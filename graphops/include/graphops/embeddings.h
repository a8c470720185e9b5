#ifndef GRAPHOPS_EMBEDDINGS_H
#define GRAPHOPS_EMBEDDINGS_H

#include <stdint.h>

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* A sentence-embedding encoder read from a "bert" or "nomic-bert" GGUF file. backend is a
   backend name (null: "CPU"; "metal", "cuda", ...), device the index among that backend's
   GPU devices (0 for the CPU), threads the CPU worker count (below 1: 4; at most 512).
   Returns an opaque encoder, or null with the reason in VXGgml_GetLastError. */
VXG_API void* VXGgml_EmbeddingLoad(const char* path, const char* backend, int device, int threads);

/* Encodes n_seqs token sequences (tokens back to back, lengths[s] each; at most 1024
   sequences of 1 .. context tokens, 65536 tokens in all) into out: row s of the model's
   embedding width at s * width, each of unit length. out_len is out's capacity in floats.
   Returns 0, or -1 with the reason in VXGgml_GetLastError (rows already written may
   remain in out). Calls on one encoder are serialised. */
VXG_API int VXGgml_EmbeddingEncode(void* encoder, const int32_t* tokens, const int32_t* lengths, int n_seqs,
                                   float* out, int out_len);

/* Frees an encoder (null does nothing). No encode on it may be running. */
VXG_API void VXGgml_EmbeddingFree(void* encoder);

VXG_EXTERN_C_END

#endif
