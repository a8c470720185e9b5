#ifndef GRAPHOPS_H
#define GRAPHOPS_H

/* The C API of libgraphops. Every entry point returns 1 for success and 0 for
   failure unless its declaration says otherwise; the reason is in VXGgml_GetLastError. */

#include "graphops/api.h"
#include "graphops/control.h"
#include "graphops/bindings.h"
#include "graphops/caches.h"
#include "graphops/host_moe.h"
#include "graphops/tensor_parallel.h"
#include "graphops/cache_control.h"
#include "graphops/bonsai.h"
#include "graphops/fused_desc.h"
#include "graphops/dsv4_fused.h"
#include "graphops/matmul.h"
#include "graphops/fused_blocks.h"
#include "graphops/mps_conv.h"
#include "graphops/op_codes.h"
#include "graphops/elementwise.h"
#include "graphops/norm_rope.h"
#include "graphops/training.h"
#include "graphops/softmax_attention.h"
#include "graphops/attention.h"
#include "graphops/layer_attention.h"
#include "graphops/gptoss.h"
#include "graphops/gemma4.h"
#include "graphops/qwen35.h"
#include "graphops/vision.h"
#include "graphops/mamba2.h"
#include "graphops/conv2d.h"
#include "graphops/qwen_vae.h"
#include "graphops/qwen_text_encoder.h"
#include "graphops/minimax_h3.h"
#include "graphops/dsv4.h"
#include "graphops/wan.h"
#include "graphops/wan_dit.h"
#include "graphops/qwen_image21.h"
#include "graphops/embeddings.h"
#include "graphops/qwen4exp.h"
#include "graphops/tarn_sable.h"

#endif
