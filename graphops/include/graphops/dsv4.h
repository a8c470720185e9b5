#ifndef GRAPHOPS_DSV4_H
#define GRAPHOPS_DSV4_H

#include "graphops/api.h"

VXG_EXTERN_C_BEGIN

/* DeepSeek V4 and V4.1 models, opened from their GGUF files by the library. A model is an
   opaque handle used by one thread at a time. */

/* Loads a model from its GGUF file (or the first of its shards). max_devices limits the
   GPUs taken (0 or less: no limit); n_ctx below 1 means 16384; ubatch -1 chooses
   automatically (0 and other negatives mean 512); n_threads are the threads of a CPU
   compute backend (below 1: 16); dspark_path names a separate drafter GGUF (null or empty:
   none); n_cpu_moe is the number of layers whose routed experts stay on the host
   (negative: automatic); backend is null for any GPU, "CPU" or "cpu" for the CPU only, or
   a device registry name; tp_ranks is 0, or 2..8 for V4.1 expert tensor parallelism.
   Returns a model with one active slot, or null (the last error says why, or is empty
   when only standard-error lines were written). */
VXG_API void* VXGgml_Dsv4LoadModel(const char* path, int max_devices, int n_ctx, int ubatch, int n_threads,
                                   const char* dspark_path, int n_cpu_moe, const char* backend, int tp_ranks);

/* Frees a model and everything it owns; a null handle is ignored. No other call may be
   using the model. */
VXG_API void VXGgml_Dsv4Free(void* model);

/* Sequence slots. Each slot holds one token sequence; forwards, rewinds and truncations
   work on the active slot. Slot ids start at 0 and are never reused. */

/* A new (not active) slot's id, or -1. */
VXG_API int VXGgml_Dsv4SlotAlloc(void* model);
/* 0, or -1 when the slot is unknown (the active slot stays as it was). */
VXG_API int VXGgml_Dsv4SetActiveSlot(void* model, int slot);
/* Frees a slot that is not the active one and the graphs built for it: 0, or -1. */
VXG_API int VXGgml_Dsv4SlotFree(void* model, int slot);
/* Empties the active slot, failed or not: 1 when it is healthy and empty afterwards. */
VXG_API int VXGgml_Dsv4ResetChecked(void* model);
/* The active slot's position (0 for a null model). */
VXG_API int VXGgml_Dsv4NPast(void* model);
/* V4.1 without a drafter: the slot's position, checkpoint (-1 without) and whether it is
   usable; 1, or 0 when refused. */
VXG_API int VXGgml_Dsv4SlotStatus(void* model, int slot, int* n_past, int* checkpoint, int* usable);
/* Whether VXGgml_Dsv4Truncate would cut that slot, at n_past, to keep. */
VXG_API int VXGgml_Dsv4SlotCanReuse(void* model, int slot, int n_past, int keep);
/* V4.1: drops the graphs built for the slot; 1 or 0. */
VXG_API int VXGgml_Dsv4SlotReleaseGraphs(void* model, int slot);
/* V4.1 without a drafter: whether retained + 1 slots like this one fit the budget and
   every device. */
VXG_API int VXGgml_Dsv4SlotCanRetain(void* model, int slot, int retained, uint64_t budget_bytes);
/* Whether one more slot like the active one fits on every device. */
VXG_API int VXGgml_Dsv4SlotCanAlloc(void* model);
/* Moves the active slot back to n_past; 1, or 0 with nothing changed. */
VXG_API int VXGgml_Dsv4Rewind(void* model, int n_past);
/* V4.1: the alignment truncation needs; 0 for V4 or a null model. */
VXG_API int VXGgml_Dsv4TruncateAlign(void* model);
/* V4.1: cuts the active slot to n positions; 1, or 0 (a failure while cutting leaves the
   slot failed). */
VXG_API int VXGgml_Dsv4Truncate(void* model, int n);

/* Serving on the active slot. */

/* Runs n tokens from the slot's position; logits (may be null) receive the last token's
   n_vocab floats. 0, or -1 bad arguments or a token outside the vocabulary, -2 context
   overflow, -3 the forward failed (the slot is left failed), -4 the slot had already
   failed. */
VXG_API int VXGgml_Dsv4Forward(void* model, const int32_t* tokens, int n, float* logits);
/* Speculative verify of n tokens in one micro-batch: logits receive n rows of n_vocab
   floats and the block becomes the slot's speculative window. 1, or 0. */
VXG_API int VXGgml_Dsv4ForwardSpec(void* model, const int32_t* tokens, int n, float* logits);
/* DSpark draft of one block after token at the slot's position: block-size tokens and
   confidences. Returns the block size, or 0; the slot is left as it was. */
VXG_API int VXGgml_Dsv4DsparkDraft(void* model, int token, int32_t* out_tokens, float* out_confidence);
/* V4.1: attaches a vision companion (handle of VXGgml_Dsv41VisionLoad) for the model's
   life. 0, -1 null argument, -2 refused or failed. */
VXG_API int VXGgml_Dsv41AttachVision(void* model, void* vision_handle);
/* V4.1: a forward whose masked positions (image_mask bytes 0 or 1) take the next of
   n_image_rows rows of n_embd floats of image_embd. Return codes as VXGgml_Dsv4Forward,
   with -2 also for refused input. */
VXG_API int VXGgml_Dsv41ForwardVision(void* model, const int32_t* tokens, const uint8_t* image_mask,
                                      const float* image_embd, int n_tokens, int n_image_rows, float* logits);
/* Sizes; 0 for a null model (the block size also without a drafter). */
VXG_API int VXGgml_Dsv4VocabSize(void* model);
VXG_API int VXGgml_Dsv4CtxSize(void* model);
VXG_API int VXGgml_Dsv4UBatch(void* model);
VXG_API int VXGgml_Dsv4DsparkBlockSize(void* model);

/* Batched decode: one token for each of n (2..16) distinct slots in one graph; slots[i],
   tokens[i] and n_past[i] describe member i, and logits receives n rows of vocabulary
   floats in member order. Every member advances by one position, or none does. 0 ok; -1 a
   null pointer, n outside 2..16 or a token outside the vocabulary; -2 not eligible (the
   fused graph option is off, a drafter is loaded, or a slot is unknown, failed, given
   twice, full or not at n_past[i]); -3 the graph could not be built or run (members whose
   caches may have been written are then failed until reset). Neither reads nor changes
   the active slot. */
VXG_API int VXGgml_Dsv4ForwardBatchedDecode(void* model, int n, const int32_t* slots, const int32_t* tokens,
                                            const int32_t* n_past, float* logits);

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
