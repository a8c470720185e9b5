#pragma once
// The loader's V4.1 Engram decisions: whether the tables are wished on the devices
// before placement, and how host-mapped tables are read afterwards.

#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_model.h"

namespace vxg_dsv4 {

struct engram_wish {
    bool wish = false;    // device tables wanted
    bool forced = false;  // VX_DSV41_ENGRAM_DEVICE=1
};

// VX_DSV41_ENGRAM_DEVICE and, for V4.1 on GPUs, whether every compute backend can gather
// rows of each Engram table's type. Throws on a bad value or a demand that cannot be met.
engram_wish dsv4_engram_wish(const dsv4_model& m, const tensor_directory& dir, bool cpu_selected);

struct engram_io {
    bool random_access = false;
    bool explicit_request = false;  // VX_DSV41_ENGRAM_RANDOM was set
};

// V4.1 after placement: device tables need no host reads; host tables get the I/O pool.
engram_io dsv4_setup_engram_io(dsv4_model& m);

}  // namespace vxg_dsv4
