#pragma once
// The V4.1 routed-expert tensor-parallel executor. Its ranks, strips and workers come
// with the executor itself; until then it owns nothing.

#include <cstdint>
#include <string>

namespace vxg_dsv41_tp {

// Where one expert weight tensor lies, as the loader hands it to the executor.
struct source {
    std::string path;      // shard file
    uint64_t offset = 0;   // absolute offset of the tensor's data in that file
    int32_t type = 0;      // ggml type
    int64_t ne[4] = {1, 1, 1, 1};
};

class executor {};

}  // namespace vxg_dsv41_tp
