#pragma once
// Giving a DeepSeek model's weight descriptions their memory: host tensors served
// straight from read-only mappings of the shard files, device buffers for the rest, the
// upload jobs that fill them, and the pre-read of the mapped host experts.

#include <cstdint>
#include <vector>

#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_model.h"
#include "deepseek/dsv4_upload.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

// A CPU buffer over the whole shard's read-only shared mapping (made once per shard), or
// null when the shard cannot be mapped.
ggml_backend_buffer_t dsv4_mmap_shard(dsv4_model& m, const shard_files& shards, int shard);

// Unless VX_DSV4_MOE_MMAP is 0: places every auxiliary-CPU tensor inside its shard's
// mapping and adds its bytes to host_mapped_bytes. Tensors that cannot be placed are
// left for the upload.
void dsv4_map_host_tensors(dsv4_model& m, const tensor_directory& dir, const shard_files& shards);

// One weight buffer and one cleared cache buffer per backend index for the tensors still
// without memory. False after the allocation refusal.
bool dsv4_alloc_model_buffers(dsv4_model& m);

// Chunked jobs for every weight tensor not served from a mapping; *uploaded_bytes gets
// their sum. False after a size-mismatch refusal for each mismatching tensor.
bool dsv4_build_load_jobs(const dsv4_model& m, const tensor_directory& dir, uint64_t chunk_bytes,
                          std::vector<load_job>& jobs, uint64_t* uploaded_bytes);

// Pre-reads the mapped host experts (not the Engram tables) so the first tokens do not
// fault them in page by page. False when the reads failed.
bool dsv4_prefault_host_experts(dsv4_model& m, const shard_files& shards, int threads);

// Reports that the host experts stay pageable (nothing is registered with a driver here).
void dsv4_pin_host_experts(dsv4_model& m, int host_expert_layers);

}  // namespace vxg_dsv4
