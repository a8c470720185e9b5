#pragma once
// The micro-batch timing lines of VX_DSV4_PERF: above 1 one line per micro-batch, above
// 2 also every node where the computing backend changes.

#include <cstdint>

#include "deepseek/graph_build_result.h"

namespace vxg_dsv4 {

// The setting's integer value, read once per process; tests read it again.
int dsv4_perf_level();
void dsv4_reread_perf_level();

struct ubatch_timing {
    double build_ms = 0.0, alloc_ms = 0.0, inputs_ms = 0.0, compute_ms = 0.0;
};

void dsv4_print_ubatch_perf(const graph_build_result& r, int64_t nt, int64_t p0, const ubatch_timing& t, bool reused,
                            int level);

}  // namespace vxg_dsv4
