#pragma once
// The one way graphs add flash attention: the flash-attention node where the backend can
// run it, else the same attention from ggml's matrix products and soft-max.

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

// Attention from ggml_mul_mat and ggml_soft_max_ext, result F32 [Dv, Hq, Nq, B] as the
// flash-attention node's. Query rows are split so one piece's scores stay within budget
// bytes (0 or less: 256 MiB), in no more pieces than the context holds and, unless
// graph_sized (the caller's graph counts the budget's pieces), than a graph of ggml's
// default size holds (larger pieces then, whose memory the allocation may refuse).
ggml_tensor* vxg_attention_explicit(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    ggml_tensor* mask, float scale, float max_bias, float logit_softcap,
                                    ggml_tensor* sinks, int64_t budget, bool graph_sized = false);

// ggml_flash_attn_ext with precision and sinks, or vxg_attention_explicit when backend
// (null: no check) cannot run it; each replacement is counted and warned once per label.
ggml_tensor* vxg_flash_attn_ext_guarded(ggml_context* ctx, ggml_backend_t backend, const char* label, ggml_tensor* q,
                                        ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                                        float max_bias, float logit_softcap, ggml_tensor* sinks, ggml_prec precision);

int64_t vxg_flash_attn_fallback_count();
