#pragma once
// What split GGUF checkpoints share across loaders: the names of the shards and how far
// into a file its tensors reach.

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vxg {

// Shard paths of a checkpoint split into count files: when the path holds "-00001-of-",
// that marker (first place) renders each of 1..count as "-%05d-of-". Otherwise, or for a
// count below 2, the path alone.
std::vector<std::string> gguf_split_paths(const std::string& path, int64_t count);

// Where a file's tensor data ends: the largest data offset + tensor offset + size and the
// first tensor reaching it ("?" for a file without tensors). Sums past size_t, which no
// file can hold, set overflow and stop at that tensor.
struct gguf_tensor_extent {
    size_t end = 0;
    const char* last = "?";
    bool overflow = false;
};
gguf_tensor_extent gguf_tensor_data_end(const gguf_context* g, const ggml_context* ctx);

// The size of a file opened for reading, or -1 when it cannot be opened or measured.
int64_t readable_file_size(const char* path);

}  // namespace vxg
