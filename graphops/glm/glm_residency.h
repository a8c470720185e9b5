#pragma once
// Gives the weight tensors of a GLM load memory and content: host-resident tensors from
// read-only mappings of the shards (prefaulted), the rest in backend buffers read by
// parallel workers; then the indexer rotation, the capability probes, the executor
// choice and the scheduler's operation offload, and the closing report.

#include <cstdint>
#include <map>
#include <vector>

#include "glm/glm_index.h"
#include "glm/glm_model.h"
#include "glm/glm_weight_loader.h"

namespace vxg_glm {

// Each tensor's record; a tensor listed twice keeps its last one.
using pending_index = std::map<const ggml_tensor*, const pending_weight*>;
pending_index index_pending(const std::vector<pending_weight>& pending);

// Layers whose routed experts stay in host memory.
int host_layer_count(const glm_model& model);

// Serves whole contiguous tensors of the host place from the shard mappings (unless
// VX_GLM_MOE_MMAP is 0) and adds their merged bytes to host_mmap_bytes.
void serve_host_experts(glm_model& model, const shard_files& shards, const pending_index& pending);

// Buffers for every place's tensors without memory; false after a refusal (reported).
bool allocate_weights(glm_model& model);

// Reads every weight not served from a mapping; uploaded gets their bytes. False after a
// size mismatch or a failed read (stderr lines only).
bool upload_weights(const glm_model& model, const shard_files& shards, const std::vector<pending_weight>& pending,
                    uint64_t& uploaded);

// Reads the mapped host tensors once so their pages are resident; false (stderr) when
// that fails.
bool prefault_host_experts(glm_model& model, const shard_files& shards, const pending_index& pending);

// The Hadamard rotation on the places whose indexers use it, then the constant buffers;
// false after a refusal (reported).
bool place_indexer_rotation(glm_model& model);

// flash_attn, fused_indexer and hc_native from what backends[0] supports.
void probe_capabilities(glm_model& model);

// The first reason the segmented tensor-parallel executor cannot run, or null.
const char* tp_fallback_reason(const glm_model& model);
// glm5next under tensor parallelism: segmented graphs or the combined fallback.
void choose_tp_executor(glm_model& model);

// op_offload: on without host experts, VX_GLM_OP_OFFLOAD overriding.
void choose_op_offload(glm_model& model);

// All of the above in order; false after a refusal or a failed read.
bool make_weights_resident(glm_model& model, const shard_files& shards, const std::vector<pending_weight>& pending,
                           uint64_t& uploaded);

// The model summary on stderr.
void print_load_report(const glm_model& model, uint64_t uploaded, double seconds);

}  // namespace vxg_glm
