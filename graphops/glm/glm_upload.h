#pragma once
// Reads weight bytes from the shard files with worker threads and writes them into the
// device tensors they belong to.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "glm/glm_index.h"
#include "glm/glm_weight_loader.h"

namespace vxg_glm {

// The window of file span one strided read covers.
inline constexpr size_t kStripWindow = size_t(1) << 20;

// Gathers total bytes of total / strip strips (strip k at offset + k * stride) into dst
// back to back, reading up to window bytes of file span at a time through scratch.
bool read_file_strips(std::FILE* file, uint64_t offset, size_t stride, size_t strip, size_t total, void* dst,
                      std::vector<uint8_t>& scratch, size_t window);

// Workers an upload of jobs starts with the given thread budget.
int upload_worker_count(int threads, size_t jobs);

// Runs every job (sorted by file and offset first); false after a failed open or read.
bool upload_parallel(const shard_files& files, std::vector<load_job>& jobs, int threads);

}  // namespace vxg_glm
