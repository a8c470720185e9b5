#pragma once
// The files of one DeepSeek V4 model and the directory of where every tensor's bytes lie.
// Files are opened in GGUF no-allocation mode: only metadata is read here.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vxg_dsv4 {

// Entry 0 is the loader's path; a split model lists its shards in order; a drafter is
// appended last. Tensors name their file by index.
using shard_files = std::vector<std::string>;

struct tensor_source {
    int32_t shard = 0;
    uint64_t offset = 0;  // absolute: the file's data section plus the tensor's offset
    uint64_t bytes = 0;
    int32_t type = 0;
    int64_t ne[4] = {1, 1, 1, 1};
};

using tensor_directory = std::map<std::string, tensor_source>;

// Byte counts placement needs; the vectors have one entry per layer.
struct placement_bytes {
    std::vector<uint64_t> layer_bytes;   // Engram tables excepted
    std::vector<uint64_t> expert_bytes;  // "_exps." tensors
    std::vector<uint64_t> engram_bytes;  // V4.1 ".engram_embd." tensors
    uint64_t nonlayer_bytes = 0;
    uint64_t dspark_bytes = 0;
};

// Largest accepted "split.count" (shard numbers have five digits).
inline constexpr int32_t kMaxShardCount = 99999;

// The shard list from the first file's "split.count". False (with the refusal text) when
// the count cannot be a shard count.
bool dsv4_shard_list(const std::string& path, const gguf_context* first, shard_files& out, std::string& refusal);

// False, after printing why to standard error, when the file is shorter than its tensors
// need. A file whose size cannot be taken counts as complete.
bool dsv4_check_shard_complete(const char* path, const gguf_context* g, const ggml_context* ctx);

// The layer of a "blk.<L>." name; false for any other name or a number out of int32 range.
bool dsv4_parse_layer(const char* name, int32_t* layer);

// Opens every shard in order, checks it is complete and records its tensors (a name in
// two shards keeps the later one) and their bytes by class. False on failure: with the
// refusal text, or with it empty when a shard was incomplete (already reported).
bool dsv4_read_tensor_directory(const shard_files& shards, int32_t n_layer, bool is_v41, tensor_directory& dir,
                                placement_bytes& bytes, std::string& refusal);

// Inserts (or overwrites) the entries of one opened file; returns the sum of their bytes.
uint64_t dsv4_add_file_tensors(const gguf_context* g, const ggml_context* ctx, int32_t shard,
                               tensor_directory& dir);

}  // namespace vxg_dsv4
