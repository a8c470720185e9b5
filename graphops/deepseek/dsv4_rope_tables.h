#pragma once
// The rotary tables of the fused operators: cosine and sine of every position for the
// raw and the compressed caches, computed once by ggml's own rotary embedding so that
// the fused kernels agree with the unfused graphs bit for bit.

#include <vector>

#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

// Two F32 [n_rot, n_ctx] tensors per compute device in its cache context.
void dsv4_create_rope_tensors(dsv4_model& m);

// n_rot x n_ctx floats (cosine, sine pairs per position) computed on the auxiliary CPU
// backend; false when the compute failed (the backend-failure flag is then set).
bool dsv4_build_rope_table_host(const dsv4_model& m, bool compressed, std::vector<float>& out);

// Copies each non-empty host table into the tensors of every compute device that has one.
void dsv4_upload_rope_tables(dsv4_model& m);

}  // namespace vxg_dsv4
