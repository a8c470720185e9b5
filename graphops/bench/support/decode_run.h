#pragma once
// What every decode benchmark does around its model: the command line and the backend,
// the library and the bare graph decoding the same positions in turn, and the failure.

#include <functional>
#include <vector>

#include "bench/support/paired_timing.h"

namespace vxg_bench {

struct DecodeRun {
    int backend_type = 2;  // argv[1]: 2 CPU (default), 1 Metal
    int count = 0;         // argv[2]: tokens or steps, as many as max_count positions allow
};

// The run's arguments with the backend made ready; false with the failure printed.
bool start_decode_run(int argc, char** argv, int default_count, int max_count, DecodeRun& run);

// time_pairs with a bandwidth probe over `tokens` decodes, each from x copied into h, the
// library and the bare graph each at positions 0, 1, ... of a sequence of its own.
PairedTiming time_decode_positions(int tokens, const std::vector<float>& x, std::vector<float>& h,
                                   const std::function<bool(int)>& library, const std::function<bool(int)>& bare);

// False with the failure printed when the timing failed.
bool decode_timed(const PairedTiming& t);

}  // namespace vxg_bench
