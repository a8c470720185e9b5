/*
 * Sets up a decode benchmark and times the library against a bare graph, with both starting from
 * the same input at position 0.
 */
#include "bench/support/decode_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "graphops.h"
#include "runtime/core/backend.h"

namespace vxg_bench {

bool start_decode_run(int argc, char** argv, int default_count, int max_count, DecodeRun& run) {
    run.backend_type = argc > 1 ? std::atoi(argv[1]) : 2;
    // The limit counts positions 0 to max_count, hence the + 1, and the cap keeps the requested
    // pairs within them.
    run.count = std::clamp(argc > 2 ? std::atoi(argv[2]) : default_count, 1, probed_pairs_within(max_count + 1));
    if (vxg::ensure_backend(run.backend_type)) return true;
    std::fprintf(stderr, "no backend of type %d: %s\n", run.backend_type, VXGgml_GetLastError());
    return false;
}

PairedTiming time_decode_positions(int tokens, const std::vector<float>& x, std::vector<float>& h,
                                   const std::function<bool(int)>& library, const std::function<bool(int)>& bare) {
    int p_lib = 0, p_bare = 0;
    BandwidthProbe probe(compute_threads());
    return time_pairs(
        tokens,
        [&] {
            // The input is restored before each decode, so whatever the previous one left in h
            // doesn't reach the next. Both sides pay for this copy inside their call.
            h = x;
            return library(p_lib++);
        },
        [&] {
            h = x;
            return bare(p_bare++);
        },
        &probe);
}

bool decode_timed(const PairedTiming& t) {
    if (t.ok) return true;
    std::fprintf(stderr, "decode failed: %s\n", VXGgml_GetLastError());
    return false;
}

}  // namespace vxg_bench
