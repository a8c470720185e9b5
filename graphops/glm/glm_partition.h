#pragma once
// How tensor-parallel ranks divide a GLM layer: attention heads in groups whose output
// columns fill whole quantisation blocks, routed-expert rows in whole blocks, with the
// larger shares rotating so that no rank is the larger one in every layer.

#include <cstdint>

#include "glm/glm_index.h"
#include "glm/glm_model.h"

namespace vxg_glm {

// The fewest heads of width head_dim whose columns fill whole blocks of block elements;
// 0 when either is 0.
int64_t heads_per_block(int64_t block, int64_t head_dim);

// The head group every layer's output weight allows (lcm over the layers); 0 when a
// layer allows none.
int64_t required_head_group(const glm_model& model, const tensor_index& index);

// Sets tp_head_group, or refuses (false) when the groups cannot be dealt to the ranks.
bool choose_head_group(glm_model& model, const tensor_index& index);

// The block expert rows are cut in; clears tp_split_experts with a notice when the rows
// are not whole blocks for every rank.
int64_t choose_expert_row_block(glm_model& model, const tensor_index& index);

// out[0..n_rank]: rank r owns heads [out[r], out[r + 1]). split: in groups of group heads,
// else rank 0 holds them all.
void head_bounds_of(int n_head, int group, int n_rank, bool split, int* out);

// out[0..n_rank]: rank r owns expert rows [out[r], out[r + 1]) of layer il. split: in
// units of block rows whose remainder moves one rank per layer, else rank 0 holds all.
void expert_row_bounds_of(int n_ff_exp, int64_t block, int n_rank, int il, bool split, int* out);

// The bounds of every layer of the model under its rank count and shard mode.
void partition_layers(glm_model& model, int64_t expert_block);

}  // namespace vxg_glm
