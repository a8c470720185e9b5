#ifndef GRAPHOPS_MAMBA2_H
#define GRAPHOPS_MAMBA2_H

#include "graphops/api.h"
#include "graphops/descriptors.h"

VXG_EXTERN_C_BEGIN

/* One Mamba2 mixer layer. A projected row holds z (d_inner values), xBC (conv_ch =
   d_inner + 2 * n_group * d_state values: x, then B, then C) and dt (n_head values).
   conv_state is [d_conv - 1][conv_ch], oldest row first; ssm_state is
   [n_head][head_dim][d_state]; conv_weight is [conv_ch][d_conv], oldest tap first;
   norm_weight, where given, is [n_group][d_inner / n_group]. */

/* Runs the layer over the rows of projected, writes hidden_out and advances both states. */
VXG_API int VXGgml_NemotronMamba2PrefillF32(const VXGgmlTensorView2DDesc* projected,
                                            const VXGgmlTensorView2DDesc* hidden_out, float* conv_state,
                                            int conv_state_len, float* ssm_state, int ssm_state_len,
                                            const float* conv_weight, const float* conv_bias, float eps,
                                            const float* dt_bias, const float* A, const float* D,
                                            const float* norm_weight, int d_inner, int d_state, int n_head,
                                            int head_dim, int n_group, int d_conv);

/* One token with the states kept on the device under state_key (non-zero). upload_state
   reloads them from conv_state and ssm_state first; download_state copies the new ones
   back. */
VXG_API int VXGgml_NemotronMamba2DecodeF32(uint64_t state_key, const VXGgmlTensorView2DDesc* projected,
                                           const VXGgmlTensorView2DDesc* hidden_out, float* conv_state,
                                           int conv_state_len, float* ssm_state, int ssm_state_len,
                                           int upload_state, float eps, int download_state,
                                           const float* conv_weight, const float* conv_bias, const float* dt_bias,
                                           const float* A, const float* D, const float* norm_weight, int d_inner,
                                           int d_state, int n_head, int head_dim, int n_group, int d_conv);

/* Copies the newest resident state of state_key with these sizes: 1 copied, -1 none
   (no error), 0 invalid arguments or failure. */
VXG_API int VXGgml_NemotronMamba2DecodeReadState(uint64_t state_key, float* conv_out, int conv_count,
                                                 float* ssm_out, int ssm_count);

/* Drops the resident states whose key has `value` as its upper 32 bits; 0 drops all. */
VXG_API void VXGgml_NemotronMamba2DecodeClear(uint64_t value);

/* One sequence of the batched step, 32 bytes. */
typedef struct VXGgmlNemotronMamba2Seq {
    int32_t first_row; /* row of the first token in projected and out */
    int32_t n_tokens;  /* 0 or less: skipped */
    int64_t unused;
    float* conv_state; /* [d_conv - 1][conv_ch], in/out */
    float* ssm_state;  /* [n_head][head_dim][d_state], in/out */
} VXGgmlNemotronMamba2Seq;

/* Advances each sequence token by token on the host, in place. conv_weight here is
   [d_conv][conv_ch] (tap-major); norm_weight is [d_inner]; row r of projected starts at
   projected + r * proj_stride and row r of out at out + r * d_inner. */
VXG_API int VXGgml_NemotronMamba2BatchedStepF32(int num_seqs, const VXGgmlNemotronMamba2Seq* seqs,
                                                const void* reserved, const float* projected, int proj_stride,
                                                int d_inner, int d_state, int n_head, float eps, int head_dim,
                                                int n_group, int d_conv, const float* conv_weight,
                                                const float* conv_bias, const float* dt_bias, const float* A,
                                                const float* D, const float* norm_weight, float* out);

VXG_EXTERN_C_END

#endif
