#pragma once
// Uploading a DeepSeek model's weights: chunked jobs read from the shard files by a pool
// of loader threads and copied into their device tensors, and the job schedule those
// threads share.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_warm.h"
#include "ggml.h"

namespace vxg_dsv4 {

struct load_job {
    ggml_tensor* tensor = nullptr;
    int32_t shard = 0;
    uint64_t file_offset = 0;    // absolute, in that shard
    uint64_t tensor_offset = 0;  // inside the tensor's data
    uint64_t bytes = 0;
};

struct drop_cache_decision {
    bool drop = false;       // drop each uploaded chunk from the page cache
    bool automatic = false;  // not set by the environment
};

// VX_DSV4_LOAD_DROP_CACHE: set and non-empty decides; otherwise automatic and kept.
drop_cache_decision dsv4_drop_cache_decision();
std::string describe_drop_cache(const drop_cache_decision& d, uint64_t upload_bytes, uint64_t host_mapped_bytes,
                                uint64_t allowance_bytes, uint64_t headroom_bytes);

// VX_DSV4_LOAD_CHUNK_MB MiB (1 to 4096; larger counts as 4096), else 64 MiB.
uint64_t dsv4_load_chunk_bytes();

// The contiguous split of sorted job sizes over `workers` ranges: range w ends after
// the first job at which the running sum reaches total x (w + 1) / workers; the last
// range takes the rest. One (begin, end) pair per worker.
std::vector<std::pair<uint64_t, uint64_t>> contiguous_job_ranges(const std::vector<uint64_t>& job_bytes,
                                                                 int workers);

// Who runs which job. Interleaved: one shared counter. Contiguous: each worker takes
// from the head of its own range and, once that is empty, steals from the tail of the
// range with the most jobs left (at least two). A range's (next, end) pair moves as one
// word, so an owner's take and a thief's steal can never both claim the same job.
class job_schedule {
public:
    job_schedule(uint64_t n_jobs, bool contiguous, const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
    // The next job index for worker w, or -1 when there is none left for it.
    int64_t take(int w);

private:
    static uint64_t pack(uint64_t next, uint64_t end) { return (next << 32) | end; }
    int64_t steal();

    uint64_t n_jobs_;
    bool contiguous_;
    std::atomic<uint64_t> shared_next_{0};
    std::unique_ptr<std::atomic<uint64_t>[]> ranges_;  // packed (next, end)
    size_t n_ranges_;
    std::mutex steal_mutex_;
};

// One positioned read, as fread_at does it (tests script failures through it).
using chunk_read_fn = std::function<fread_status(uint64_t offset, void* buffer, uint64_t length)>;

// Reads a job's chunk, retrying interrupted and transient reads with backoff and printing
// each retry. Empty on success, else the text of the failure line's last part.
std::string read_upload_chunk(const chunk_read_fn& read, const load_job& job, void* buffer, const char* path,
                              const std::function<void(uint32_t)>& sleep_ms);

// Sorts the jobs (shard, then file offset) and uploads them on up to `threads` workers.
bool dsv4_upload_parallel(const shard_files& shards, std::vector<load_job>& jobs, int threads,
                          uint64_t host_mapped_bytes);

}  // namespace vxg_dsv4
