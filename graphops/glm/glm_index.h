#pragma once
// The tensor index of a GLM checkpoint: where every tensor's bytes lie across the shard
// files, and the bytes per trunk layer that placement weighs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "glm/glm_model.h"
#include "gguf.h"

namespace vxg_glm {

struct tensor_source {
    int32_t shard = 0;
    uint64_t offset = 0;  // absolute: the file's data section plus the tensor's offset
    uint64_t nbytes = 0;
    int32_t type = 0;
    int64_t ne[4] = {1, 1, 1, 1};
};

using tensor_index = std::map<std::string, tensor_source>;
using shard_files = std::vector<std::string>;

struct byte_tallies {
    std::vector<uint64_t> layer_bytes;         // per trunk layer
    std::vector<uint64_t> layer_expert_bytes;  // its "_exps." tensors
    uint64_t nextn_bytes = 0;
    uint64_t other_bytes = 0;  // names outside any layer
    uint64_t tok_bytes = 0;
    uint64_t other_bytes_nonemb = 0;
    bool has_eh_proj = false;
};

// The shards named by the first file's "split.count"; refuses (false) a count that five
// digits cannot number.
bool glm_shard_list(const std::string& path, const gguf_context* first, shard_files& out);

// One tensor of a shard header, in file order (a name may come twice across shards).
struct scanned_tensor {
    std::string name;
    uint64_t nbytes = 0;
};

// Reads every shard's header into the index; refuses (false) a shard that cannot be
// opened or is shorter than its tensors need.
bool scan_shards(const shard_files& shards, tensor_index& index, std::vector<scanned_tensor>& scanned);

// The byte tallies of the scanned tensors under the hyper-parameters.
void tally_shards(const std::vector<scanned_tensor>& scanned, const tensor_index& index, const glm_hparams& hp,
                  byte_tallies& bytes);

// Adds one tensor's bytes to the tallies by its name.
void tally_tensor(const char* name, uint64_t nbytes, const glm_hparams& hp, byte_tallies& bytes);

// Whether the index holds "blk.<layer>.<suffix>".
bool has_block_tensor(const tensor_index& index, int layer, const char* suffix);

}  // namespace vxg_glm
