#ifndef GRAPHOPS_QWEN35_VERIFY_H
#define GRAPHOPS_QWEN35_VERIFY_H

#include <stdint.h>

#include "graphops/api.h"
#include "graphops/qwen35.h"

VXG_EXTERN_C_BEGIN

/* n_rows candidate rows of one sequence through a whole Qwen 3.5 hybrid model in one
   graph: their key/value rows land at position .. position + n_rows - 1, logits of the
   last n_logit_rows rows (all rows when it is below 1 or not below n_rows) go to logits.
   hidden_out (optional) receives the final normalised rows, capture_out (optional) the
   residual entering each of the n_capture capture_layers. The recurrent states go to
   conv_state_out / ssm_state_out, or with want_snapshots stay on the device for the
   owner: *status_out is 1 (written to the host or in place), 0 (one snapshot), K (K
   per-row snapshots) or -1 (the state after the last row is live on the device).
   state_on_device: the owner's live device state is read instead of the host states.
   Argument 26 is reserved. Returns 1 on success, 0 with the last error set. */
VXG_API int VXGgml_Qwen35ModelVerifyOwned(
    const VXGgmlQwen35LayerDesc* layers, int n_layers, const float* hidden, int n_embd, int position, int n_rows,
    int position_delta, int n_heads, int n_kv_heads, int head_dim, int kv_rows, int n_rot, int rope_mode,
    int kv_type, int d_conv, int head_k_dim, int head_v_dim, int n_k_heads, int n_v_heads, float eps,
    float freq_base, float freq_scale, int n_expert, int n_expert_used, int n_ff_exp, int reserved, int norm_topk,
    float expert_weights_scale, float* logits, int n_vocab, const void* lm_head, int lm_head_type,
    int64_t lm_head_ne0, int64_t lm_head_ne1, int64_t lm_head_bytes, const float* output_norm, float* hidden_out,
    int n_logit_rows, const int* mrope_positions, const int* mrope_sections, int tp_degree, void** tp_plan_out,
    float* capture_out, const int* capture_layers, int n_capture, int n_snapshot_rows, int* status_out,
    int state_on_device, int want_snapshots, uint64_t owner_id);

/* Snapshot row of the owner's last verification to the host (one pointer per delta-net
   layer, null skips); the host then holds the state. 1, or 0. */
VXG_API int VXGgml_Qwen35FetchStateSnapshotOwned(unsigned row, void** conv_out, void** ssm_out, int n_rec,
                                                 uint64_t owner_id);
/* Makes snapshot row (negative: the state after the last row) the owner's live device
   state. 1, or 0. */
VXG_API int VXGgml_Qwen35CommitStateSnapshotOwned(int row, int n_rec, uint64_t owner_id);
/* The owner's live device state to the host; it is then no longer live. 1, or 0. */
VXG_API int VXGgml_Qwen35DrainDeviceStateOwned(void** conv_out, void** ssm_out, int n_rec, uint64_t owner_id);

/* Owner and cache release. */
VXG_API void VXGgml_Qwen35ReleaseVerifyOwner(uint64_t owner_id);
VXG_API void VXGgml_Qwen35ResetVerifyCacheOwner(uint64_t owner_id);
VXG_API void VXGgml_Qwen35ResetVerifyCache(void);
VXG_API void VXGgml_Qwen35ReleaseVerifyTpGraphs(void);
VXG_API void VXGgml_Qwen35ReleaseVerifyGraphsPreserveState(void);
VXG_API void VXGgml_Qwen35ResetVerifyCacheForHostPointer(const void* host);

VXG_EXTERN_C_END

#endif
