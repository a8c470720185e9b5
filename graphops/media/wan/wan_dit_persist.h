#pragma once
// Kept transformer graphs: up to two shapes stay built and allocated between calls on
// CUDA devices; shapes that leave too little free memory are remembered and run per call.

#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "graphops/wan_dit.h"
#include "media/wan/wan_dit_graph.h"
#include "runtime/core/handles.h"

namespace vxg::wan {

// Everything a kept graph was built from, but the per-call inputs: the descriptor with
// its input pointers cleared (t0 only as present or not) and the records of the blocks
// built, with the bytes no one reads cleared.
struct WanDitKey {
    VXGgmlWanDitDesc desc{};
    std::vector<VXGWanDitBlock> blocks;
    bool operator==(const WanDitKey& o) const;
};
WanDitKey wan_dit_key(const VXGgmlWanDitDesc& d);

struct WanDitPersist {
    bool valid = false;
    PooledContextHandle ctx;
    ggml_gallocr_t galloc = nullptr;
    WanDitGraph g;
    WanDitKey key;

    void reset();
};

// The slot for the call's key, built when new; null declines (the per-call route runs).
WanDitPersist* wan_dit_build_persist(const VXGgmlWanDitDesc& d);

// The persistent route: true when it answered the call (result in *rc), false when it
// declined.
bool wan_dit_run_persistent(const VXGgmlWanDitDesc& d, int* rc);

// Which slot holds a graph (tests): 0, 1 or -1.
int wan_dit_slot_of_for_tests(const VXGgmlWanDitDesc& d);
size_t wan_dit_too_big_count_for_tests();

}  // namespace vxg::wan
