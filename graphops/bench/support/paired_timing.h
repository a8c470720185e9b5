#pragma once
// Timing that holds on a noisy machine: the library and the bare ggml graph run in turn
// (A B A B ...) in one process, and what is quoted is the median of the per-pair ratios,
// with their minimum and maximum. Every benchmark prints its rows through print_row, one
// table for scripts/bench.sh.

#include <functional>
#include <string>

namespace vxg_bench {

struct PairedTiming {
    double library_seconds = 0;  // median of the library's runs
    double bare_seconds = 0;     // median of the bare graph's runs
    double ratio_median = 0, ratio_min = 0, ratio_max = 0;  // library / bare, pair by pair
    double bandwidth = 0;  // bytes per second, median of a probe's passes between the pairs
    bool ok = false;
};

class BandwidthProbe;

// One warm-up of each, then `pairs` pairs. A run returns false on failure, which ends the
// timing with ok false.
// With a probe, a pass of it runs every four pairs, so the bandwidth a decode is held
// against is the machine's at the same moments (it swings from second to second on a
// shared machine); each pass is followed by one untimed run of each side.
PairedTiming time_pairs(int pairs, const std::function<bool()>& library, const std::function<bool()>& bare,
                        BandwidthProbe* probe = nullptr);

// The most pairs time_pairs with a probe can time when each side has `runs` runs to spend
// (the positions of a sequence, say): the warm-up, the pairs and a run after every pass.
int probed_pairs_within(int runs);

// A plain streaming read of a buffer far larger than the caches by a team of threads made
// once and held at a start line: what a decode step that reads its weights once can
// approach. One pass reads the whole buffer and returns its bytes per second.
class BandwidthProbe {
public:
    explicit BandwidthProbe(int threads);
    ~BandwidthProbe();
    BandwidthProbe(const BandwidthProbe&) = delete;
    BandwidthProbe& operator=(const BandwidthProbe&) = delete;
    double pass();

private:
    struct Team;
    Team* team_;
};

// The best of a few passes of a probe with `threads` threads.
double read_bandwidth_bytes_per_second(int threads);

// The compute threads the library's CPU work uses here (VX_GGML_CPU_THREADS, else the cores).
int compute_threads();

// The note of a decode that reads bytes of weights per `unit` ("token", "step") in the
// library's median time: the bytes, the rate they are read at, and its share of the
// bandwidth the probe measured between the pairs.
std::string bandwidth_note(double bytes, const PairedTiming& t, const char* unit = "token");
// The same for `seconds` against a bandwidth measured apart.
std::string bandwidth_note(double bytes, double seconds, double bandwidth, const char* unit);

// The table's header and a row: name, backend type, threads, both medians, the ratio's
// median (min-max), and a free note (for example bytes per token against the bandwidth).
void print_header();
void print_row(const std::string& name, int backend_type, const PairedTiming& t, const std::string& note = "");

}  // namespace vxg_bench
