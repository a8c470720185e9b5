#include "bench/support/paired_timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "graphops.h"

namespace vxg_bench {

namespace {

double seconds(const std::function<bool()>& run, bool* ok) {
    const auto t0 = std::chrono::steady_clock::now();
    *ok = run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

PairedTiming time_pairs(int pairs, const std::function<bool()>& library, const std::function<bool()>& bare) {
    PairedTiming t;
    if (!library() || !bare()) return t;
    std::vector<double> lib, base, ratio;
    for (int i = 0; i < pairs; ++i) {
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
    t.library_seconds = median(lib);
    t.bare_seconds = median(base);
    t.ratio_median = median(ratio);
    t.ratio_min = *std::min_element(ratio.begin(), ratio.end());
    t.ratio_max = *std::max_element(ratio.begin(), ratio.end());
    t.ok = true;
    return t;
}

double read_bandwidth_bytes_per_second(int threads) {
    threads = std::max(1, threads);
    const size_t per_thread = (size_t(512) << 20) / size_t(threads) / sizeof(uint64_t);
    std::vector<std::vector<uint64_t>> parts(static_cast<size_t>(threads), std::vector<uint64_t>(per_thread, 1));
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    // One team for every pass, held at a start line, so a pass times the reads and not
    // the making of threads (which a decode's thread pool does not pay per token either).
    constexpr int kPasses = 5;
    std::atomic<int> pass{0}, done{0};
    std::vector<std::thread> team;
    for (int i = 0; i < threads; ++i) {
        team.emplace_back([&, i] {
            const std::vector<uint64_t>& p = parts[size_t(i)];
            for (int r = 1; r <= kPasses; ++r) {
                while (pass.load(std::memory_order_acquire) < r) std::this_thread::yield();
                uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (size_t j = 0; j + 3 < p.size(); j += 4) {
                    s0 += p[j];
                    s1 += p[j + 1];
                    s2 += p[j + 2];
                    s3 += p[j + 3];
                }
                sums[size_t(i)] += s0 + s1 + s2 + s3;
                done.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    }
    double best = 0;
    for (int r = 1; r <= kPasses; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        pass.store(r, std::memory_order_release);
        while (done.load(std::memory_order_acquire) < r * threads) std::this_thread::yield();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, double(per_thread * sizeof(uint64_t)) * threads / s);
    }
    for (std::thread& th : team) th.join();
    uint64_t total = 0;
    for (uint64_t s : sums) total += s;
    if (total == 0) std::printf("(bandwidth probe read nothing)\n");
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

std::string bandwidth_note(double bytes, double seconds) {
    return bandwidth_note(bytes, seconds, read_bandwidth_bytes_per_second(compute_threads()), "token");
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
