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
    bool ok = false;
};

// One warm-up of each, then `pairs` pairs. A run returns false on failure, which ends the
// timing with ok false.
PairedTiming time_pairs(int pairs, const std::function<bool()>& library, const std::function<bool()>& bare);

// Bytes per second a plain streaming read of a buffer far larger than the caches reaches
// with `threads` threads: the physical limit a decode step that reads its weights once
// can approach.
double read_bandwidth_bytes_per_second(int threads);

// The compute threads the library's CPU work uses here (VX_GGML_CPU_THREADS, else the cores).
int compute_threads();

// The note of a decode that reads bytes of weights per token in seconds: the bytes, the
// rate they are read at, and its share of the machine's read bandwidth.
std::string bandwidth_note(double bytes, double seconds);
// The same against a bandwidth measured before, per `unit` ("token", "step").
std::string bandwidth_note(double bytes, double seconds, double bandwidth, const char* unit);

// The table's header and a row: name, backend type, threads, both medians, the ratio's
// median (min-max), and a free note (for example bytes per token against the bandwidth).
void print_header();
void print_row(const std::string& name, int backend_type, const PairedTiming& t, const std::string& note = "");

}  // namespace vxg_bench
