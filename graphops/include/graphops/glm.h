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

/* Model facts; 0 for a null model. */
VXG_API int VXGgml_GlmVocabSize(void* model);
VXG_API int VXGgml_GlmCtxSize(void* model);
VXG_API int VXGgml_GlmHiddenSize(void* model);
/* 1 when the NextN draft block is loaded. */
VXG_API int VXGgml_GlmHasMtp(void* model);
/* The active slot's position count; 0 without one. */
VXG_API int VXGgml_GlmNPast(void* model);
/* Empties the active slot: 1, or 0 without one or when the reset failed. */
VXG_API int VXGgml_GlmResetChecked(void* model);
VXG_API int VXGgml_GlmReset(void* model);
/* Moves the active slot back to n_past (glm5next: only to 0 or where it is): 1/0. */
VXG_API int VXGgml_GlmRewind(void* model, int n_past);
/* Saves the active slot's position and KDA state (one snapshot per model): 1/0. */
VXG_API int VXGgml_GlmKdaStateCapture(void* model);
/* Puts the captured slot, when active, back at the captured position and state: that
   position, or -1 when there is no snapshot for it at or before its position. */
VXG_API int VXGgml_GlmKdaStateRestore(void* model);
/* A new empty sequence slot's id (not made active), or -1 when it does not fit. */
VXG_API int VXGgml_GlmSlotAlloc(void* model);
VXG_API int VXGgml_GlmSetActiveSlot(void* model, int slot);
/* Frees a slot; freeing the active one activates the lowest remaining id. */
VXG_API int VXGgml_GlmSlotFree(void* model, int slot);
/* The slots the engine may free when a graph does not fit, in order; n = 0 empties. */
VXG_API int VXGgml_GlmSetReclaimableSlots(void* model, const int* ids, int n);
/* Moves up to cap ids of slots the engine freed (oldest first) into out; the count. */
VXG_API int VXGgml_GlmTakeReclaimedSlots(void* model, int* out, int cap);
/* Runs n tokens on the active slot (in ubatches of the model's size); logits, when not
   null, receives the n_vocab logits of the last token. Queued vision rows are used and
   dropped. 1 on success, 0 on any failure (a token id outside the vocabulary, a context
   overflow: nothing runs). */
VXG_API int VXGgml_GlmForward(void* model, const int* tokens, int n, float* logits);
/* Verifies n proposed tokens on the active slot like a forward (n_past advances by n;
   glm5next right after a KDA snapshot at this position: ubatches of at most 8). hidden,
   when not null, receives n x n_embd floats (each token's normalised hidden state);
   logits, when not null, n x n_vocab floats when all_logits is non-zero, else the last
   token's n_vocab. 1/0 (a failing ubatch keeps the ones before it). */
VXG_API int VXGgml_GlmSpecForward(void* model, const int* tokens, int n, float* hidden, float* logits,
                                  int all_logits);
/* One NextN draft step of token at position from hidden (n_embd floats: the trunk's
   hidden state before it): logits (n_vocab) and hidden_out (n_embd), each when not null.
   Writes the block's cache row position only; n_past stays. 1/0. */
VXG_API int VXGgml_GlmMtpDraftStep(void* model, int token, const float* hidden, int position, float* logits,
                                   float* hidden_out);
/* Feeds n accepted tokens with their n hidden rows through the NextN block at position..
   so that its cache rows follow the trunk's; n_past stays. 1/0. */
VXG_API int VXGgml_GlmMtpCatchUp(void* model, const int* tokens, int n, const float* hidden, int position);
/* Advances n (2..16) distinct slots by one token each in one graph: slots[i] takes
   tokens[i] at positions[i], which must be its position count. logits receives n rows of
   n_vocab floats, row i for slots[i]. The active slot is neither used nor changed. 1, or
   0 with every slot unchanged (VX_GLM_BD_DEBUG=1 logs why). */
VXG_API int VXGgml_GlmForwardBatchedDecode(void* model, int n, const int* slots, const int* tokens,
                                           const int* positions, float* logits);
/* Queues n_rows x n_embd floats replacing the embeddings of the next forward call's tokens
   from index position on (glm5next only): 1/0. */
VXG_API int VXGgml_GlmQueueVisionRows(void* model, const float* rows, int n_rows, int position);
/* Drops every queued row; null is ignored. */
VXG_API void VXGgml_GlmClearVisionRows(void* model);
/* Destroys the model; null is ignored. */
VXG_API void VXGgml_GlmFree(void* model);

VXG_EXTERN_C_END

#endif
