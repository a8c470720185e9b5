#include "bench/support/paired_timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "graphops.h"
#include "runtime/core/backend.h"

namespace vxg_bench {

namespace {

double seconds(const std::function<bool()>& run, bool* ok) {
    const auto t0 = std::chrono::steady_clock::now();
    *ok = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A probe pass before every this many pairs.
constexpr int kPairsPerProbePass = 4;

// Runs of each side time_pairs makes with a probe: the warm-up, the pairs, one after each pass.
int probed_runs(int pairs) { return 1 + pairs + (pairs + kPairsPerProbePass - 1) / kPairsPerProbePass; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

PairedTiming time_pairs(int pairs, const std::function<bool()>& library, const std::function<bool()>& bare,
                        BandwidthProbe* probe) {
    PairedTiming t;
    if (!library() || !bare()) return t;
    std::vector<double> lib, base, ratio, bandwidth;
    for (int i = 0; i < pairs; ++i) {
        // A probe pass every few pairs; it leaves the thread pools asleep, and the first
        // graph after that pays their waking, so one untimed run of each side follows.
        if (probe && i % kPairsPerProbePass == 0) {
            bandwidth.push_back(probe->pass());
            if (!library() || !bare()) return t;
        }
        bool ok_a = false, ok_b = false;
        // Alternate which side goes first, so neither always runs on warm caches.
        double a, b;
        if (i % 2 == 0) {
            a = seconds(library, &ok_a);
            b = seconds(bare, &ok_b);
        } else {
            b = seconds(bare, &ok_b);
            a = seconds(library, &ok_a);
        }
        if (!ok_a || !ok_b) return t;
        lib.push_back(a);
        base.push_back(b);
        ratio.push_back(a / b);
    }
    t.bandwidth = median(bandwidth);
    t.library_seconds = median(lib);
    t.bare_seconds = median(base);
    t.ratio_median = median(ratio);
    t.ratio_min = *std::min_element(ratio.begin(), ratio.end());
    t.ratio_max = *std::max_element(ratio.begin(), ratio.end());
    t.ok = true;
    return t;
}

int probed_pairs_within(int runs) {
    int pairs = std::max(0, runs - 1);
    while (pairs > 0 && probed_runs(pairs) > runs) --pairs;
    return pairs;
}

struct BandwidthProbe::Team {
    std::vector<std::vector<uint64_t>> parts;
    std::vector<uint64_t> sums;
    std::mutex mutex;
    std::condition_variable start;
    int pass = 0;
    bool quit = false;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
};

BandwidthProbe::BandwidthProbe(int threads) : team_(new Team) {
    threads = std::max(1, threads);
    const size_t per_thread = (size_t(512) << 20) / size_t(threads) / sizeof(uint64_t);
    team_->parts.assign(size_t(threads), std::vector<uint64_t>(per_thread, 1));
    team_->sums.assign(size_t(threads), 0);
    // One team for every pass, asleep at a start line between passes (it shares the
    // machine with the decode it is measured beside), so a pass times the reads and not
    // the making of threads, which a decode's thread pool does not pay per token either.
    for (int i = 0; i < threads; ++i) {
        team_->threads.emplace_back([t = team_, i] {
            const std::vector<uint64_t>& p = t->parts[size_t(i)];
            for (int r = 1;; ++r) {
                {
                    std::unique_lock<std::mutex> lock(t->mutex);
                    t->start.wait(lock, [&] { return t->pass >= r || t->quit; });
                    if (t->pass < r) return;
                }
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (size_t j = 0; j + 3 < p.size(); j += 4) {
                    s0 += p[j];
                    s1 += p[j + 1];
                    s2 += p[j + 2];
                    s3 += p[j + 3];
                }
                t->sums[size_t(i)] += s0 + s1 + s2 + s3;
                t->done.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
}

BandwidthProbe::~BandwidthProbe() {
    {
        std::lock_guard<std::mutex> lock(team_->mutex);
        team_->quit = true;
    }
    team_->start.notify_all();
    for (std::thread& th : team_->threads) th.join();
    uint64_t total = 0;
    for (uint64_t s : team_->sums) total += s;
    if (total == 0 && team_->pass > 0) std::printf("(bandwidth probe read nothing)\n");
    delete team_;
}

double BandwidthProbe::pass() {
    // The library's CPU workers would poll for their next graph on the cores the probe reads
    // with; asleep, they leave the machine to it until the next graph wakes them.
    vxg::pause_cpu_pools();
    Team& t = *team_;
    const int threads = int(t.threads.size());
    const auto t0 = std::chrono::steady_clock::now();
    int r;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        r = ++t.pass;
    }
    t.start.notify_all();
    while (t.done.load(std::memory_order_acquire) < r * threads) std::this_thread::yield();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(t.parts[0].size() * sizeof(uint64_t)) * threads / s;
}

double read_bandwidth_bytes_per_second(int threads) {
    BandwidthProbe probe(threads);
    double best = 0;
    for (int r = 0; r < 5; ++r) best = std::max(best, probe.pass());
    return best;
}

int compute_threads() {
    if (const char* v = std::getenv("VX_GGML_CPU_THREADS")) {
        const int n = std::atoi(v);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

void print_header() {
    std::printf("| %-40s | %-7s | %-7s | %12s | %12s | %-22s | %s\n", "benchmark", "backend", "threads", "library",
                "bare ggml", "ratio median (min-max)", "note");
}

std::string bandwidth_note(double bytes, const PairedTiming& t, const char* unit) {
    const double bandwidth = t.bandwidth > 0 ? t.bandwidth : read_bandwidth_bytes_per_second(compute_threads());
    return bandwidth_note(bytes, t.library_seconds, bandwidth, unit);
}

std::string bandwidth_note(double bytes, double seconds, double bandwidth, const char* unit) {
    char note[200];
    std::snprintf(note, sizeof(note), "%.0f MB/%s, %.1f GB/s of %.1f GB/s read bandwidth (%.2f)", bytes / 1e6, unit,
                  bytes / seconds / 1e9, bandwidth / 1e9, bytes / seconds / bandwidth);
    return note;
}

void print_row(const std::string& name, int backend_type, const PairedTiming& t, const std::string& note) {
    const char* backend = backend_type == 1   ? "metal"
                          : backend_type == 2 ? "cpu"
                          : backend_type == 3 ? "cuda"
                                              : "other";
    if (!t.ok) {
        std::printf("| %-40s | %-7s | %7d | %12s | %12s | %-22s | %s\n", name.c_str(), backend, compute_threads(),
                    "failed", "", "", VXGgml_GetLastError());
        return;
    }
    char ratio[64];
    std::snprintf(ratio, sizeof(ratio), "%.3f (%.3f-%.3f)", t.ratio_median, t.ratio_min, t.ratio_max);
    std::printf("| %-40s | %-7s | %7d | %9.1f us | %9.1f us | %-22s | %s\n", name.c_str(), backend, compute_threads(),
                t.library_seconds * 1e6, t.bare_seconds * 1e6, ratio, note.c_str());
}

}  // namespace vxg_bench
