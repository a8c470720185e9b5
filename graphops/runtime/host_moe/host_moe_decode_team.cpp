/*
 * Computes one offloaded expert layer by cutting it into small items that the calling thread and
 * parked worker threads claim from shared counters. The entry point checks the layer, converts the
 * input rows, fills a job in a ring slot and publishes it by raising a generation number. The
 * caller then runs the same phases as the workers: gate and up products, activation, down product
 * and weighted sum, each finished before the next starts. One mutex serialises jobs, because the
 * team, the staging buffers and the timing totals are shared.
 */
#include "runtime/host_moe/host_moe_decode_team.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "ggml-cpu.h"
#include "platform/thread_qos.h"
#include "runtime/host_moe/host_moe_decode_accept.h"
#include "runtime/host_moe/host_moe_threads.h"
#include "runtime/moe/moe_ffn_settings.h"

namespace vxg {

namespace {
// Output rows per work item. A width of 100 gives two items, rows 0 to 63 and 64 to 99.
constexpr int kBlockRows = 64;
constexpr int kRingSlots = 4;
constexpr int kReportEvery = 480;

using Clock = std::chrono::steady_clock;
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One stage of a job, shared by the threads running it. claim is the next item to hand out and
// runs past the count once for each thread that finds nothing left, so only done tells when the
// stage is over.
struct Phase {
    std::atomic<int32_t> claim{0};
    std::atomic<int32_t> done{0};

    void reset() {
        claim.store(0);
        done.store(0);
    }
    // Hands out items until none is left, then waits until every item has finished.
    template <class F>
    void run(int32_t count, F&& item) {
        for (;;) {
            const int32_t q = claim.fetch_add(1);
            if (q >= count) break;
            item(q);
            // Counted after the item's writes, so a thread that sees done reach the count also
            // sees the results the next phase reads.
            done.fetch_add(1);
        }
        while (done.load() < count) std::this_thread::yield();
    }
};

// Everything one job needs, at fixed size so that filling a slot allocates no arrays. Pair p is
// choice p % top_k of row p / top_k. Plain fields are written before the job is published and then
// only read, apart from the two phase end times, which the caller alone writes.
struct DecodeJob {
    int32_t rows = 0, top_k = 0, hidden = 0, width = 0, pairs = 0;
    const uint8_t* gate[kDecodeMaxPairs] = {};
    const uint8_t* up[kDecodeMaxPairs] = {};
    const uint8_t* down[kDecodeMaxPairs] = {};
    float weight[kDecodeMaxPairs] = {};
    // Entry m stands for pair m / 2, its gate when m is even and its up when odd. Filled only for
    // more than one row.
    int32_t phase1_order[2 * kDecodeMaxPairs] = {};
    int32_t pair_order[kDecodeMaxPairs] = {};

    DecodeKernels k;
    const uint8_t* gate_in = nullptr;  // converted input rows
    const uint8_t* up_in = nullptr;
    float* gate_out = nullptr;
    float* up_out = nullptr;
    float* act = nullptr;
    uint8_t* act_conv = nullptr;
    float* down_out = nullptr;
    float* out = nullptr;

    int32_t e_blocks = 0, f_blocks = 0;
    Phase phase1, activation, phase2, phase3;

    bool timed = false;
    int64_t start_us = 0;
    std::atomic<int64_t> latest_arrival_us{0};
    std::atomic<int32_t> joined{0};
    int64_t phase1_end_us = 0, activation_end_us = 0;

    // Workers holding this slot; it must be back at zero before the slot is filled again.
    std::atomic<int32_t> active{0};
};

float dot(ggml_vec_dot_t f, int n, const void* x, const void* y) {
    float s = 0.0f;
    f(n, &s, 0, x, 0, y, 0, 1);
    return s;
}

// A worker that arrives after the last item was claimed falls through the phases without touching
// a buffer.
void run_job(DecodeJob& j, bool caller) {
    if (j.timed && !caller) {
        j.joined.fetch_add(1);
        const int64_t t = now_us();
        int64_t seen = j.latest_arrival_us.load();
        while (t > seen && !j.latest_arrival_us.compare_exchange_weak(seen, t)) {
        }
    }
    const bool several = j.rows > 1;
    const int32_t width = j.width, hidden = j.hidden, top_k = j.top_k, n = j.pairs;

    // With two blocks and one row, q = 5 gives m = 2 and b = 1: the gate of pair 1, output rows
    // from 64 up. Each item owns its own range of the destination, so threads write without locks.
    j.phase1.run(j.e_blocks * 2 * n, [&](int32_t q) {
        const int32_t m = several ? j.phase1_order[q / j.e_blocks] : q / j.e_blocks;
        const int32_t b = q % j.e_blocks;
        const int32_t p = m / 2;
        const int32_t r = several ? p / top_k : 0;
        const bool is_up = (m & 1) != 0;
        const uint8_t* w = is_up ? j.up[p] : j.gate[p];
        const size_t row = is_up ? j.k.up_row : j.k.gate_row;
        const uint8_t* x = is_up ? j.up_in + size_t(r) * j.k.up_in_row : j.gate_in + size_t(r) * j.k.gate_in_row;
        const ggml_vec_dot_t f = is_up ? j.k.up_dot : j.k.gate_dot;
        float* dst = (is_up ? j.up_out : j.gate_out) + size_t(p) * width;
        const int32_t end = std::min(kBlockRows * (b + 1), width);
        for (int32_t i = kBlockRows * b; i < end; ++i) dst[i] = dot(f, hidden, w + size_t(i) * row, x);
    });
    if (caller && j.timed) j.phase1_end_us = now_us();

    // One item is a whole pair, since the conversion to the down kernel's operand type takes the
    // full width at once.
    j.activation.run(n, [&](int32_t p) {
        const float* g = j.gate_out + size_t(p) * width;
        const float* u = j.up_out + size_t(p) * width;
        float* a = j.act + size_t(p) * width;
        for (int32_t i = 0; i < width; ++i) a[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
        j.k.to_down_dot(a, j.act_conv + size_t(p) * j.k.act_row, width);
    });
    if (caller && j.timed) j.activation_end_us = now_us();

    auto down_dot = [&](int32_t p, int32_t i) {
        return dot(j.k.down_dot, width, j.down[p] + size_t(i) * j.k.down_row, j.act_conv + size_t(p) * j.k.act_row);
    };
    // A single row sums its experts inside the item and needs no buffer per pair. The fused adds
    // run in choice order here and in phase3, so the result does not depend on which thread took
    // which item.
    if (!several) {
        j.phase2.run(j.f_blocks, [&](int32_t b) {
            const int32_t end = std::min(kBlockRows * (b + 1), hidden);
            for (int32_t i = kBlockRows * b; i < end; ++i) {
                float acc = 0.0f;
                for (int32_t c = 0; c < top_k; ++c) acc = std::fma(j.weight[c], down_dot(c, i), acc);
                j.out[i] = acc;
            }
        });
        return;
    }
    // Products are kept per pair, because pairs that share an expert can belong to different rows;
    // phase3 can add them up only once all are there.
    j.phase2.run(j.f_blocks * n, [&](int32_t q) {
        const int32_t p = j.pair_order[q / j.f_blocks];
        const int32_t b = q % j.f_blocks;
        const int32_t end = std::min(kBlockRows * (b + 1), hidden);
        for (int32_t i = kBlockRows * b; i < end; ++i) j.down_out[size_t(p) * hidden + i] = down_dot(p, i);
    });
    j.phase3.run(j.rows * j.f_blocks, [&](int32_t q) {
        const int32_t r = q / j.f_blocks;
        const int32_t b = q % j.f_blocks;
        const int32_t end = std::min(kBlockRows * (b + 1), hidden);
        for (int32_t i = kBlockRows * b; i < end; ++i) {
            float acc = 0.0f;
            for (int32_t c = 0; c < top_k; ++c) {
                const int32_t p = r * top_k + c;
                acc = std::fma(j.weight[p], j.down_out[size_t(p) * hidden + i], acc);
            }
            j.out[size_t(r) * hidden + i] = acc;
        }
    });
}

// Workers wait on cv_ between jobs, and job number g lives in slot g % kRingSlots. acquire and
// then run must be called by one thread at a time, which g_team_mutex ensures.
class alignas(128) DecodeTeam {
public:
    explicit DecodeTeam(int workers) {
        try {
            for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { worker_loop(); });
        } catch (...) {
            // The destructor does not run when the constructor throws, and destroying a joinable
            // std::thread terminates the process, so threads already started are joined here.
            shutdown();
            throw;
        }
    }
    ~DecodeTeam() { shutdown(); }

    int workers() const { return int(threads_.size()); }

    // Returns the slot of the next generation: slot 2 when generation_ is 5. A worker with a stale
    // number may briefly raise active on it, but fails its recheck and leaves the other fields
    // alone.
    DecodeJob& acquire() {
        DecodeJob& job = ring_[(generation_.load() + 1) % kRingSlots];
        while (job.active.load() != 0) std::this_thread::yield();
        return job;
    }

    void run(DecodeJob& job) {
        // Raised before sleeping_ is read, while a worker raises sleeping_ before it tests the
        // generation. At least one side therefore sees the other, and no wake-up is lost.
        generation_.fetch_add(1);
        if (sleeping_.load() > 0) {
            { std::lock_guard<std::mutex> lock(mutex_); }
            // Passing through the mutex first means a worker that had tested the old generation is
            // by now really waiting, so the notification reaches it.
            cv_.notify_all();
        }
        run_job(job, true);
    }

    void shutdown() {
        stop_.store(true);
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv_.notify_all();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void worker_loop() {
        platform::set_current_thread_user_interactive();
        int64_t last = 0;
        while (!stop_.load()) {
            const int64_t g = generation_.load();
            if (g == last) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_.fetch_add(1);
                cv_.wait(lock, [&] { return generation_.load() != last || stop_.load(); });
                sleeping_.fetch_sub(1);
                continue;
            }
            DecodeJob& job = ring_[g % kRingSlots];
            // Enter first, then check again: if the generation has moved on, the caller may be
            // refilling this slot. Once active is raised and the number still matches, acquire
            // waits for this worker.
            job.active.fetch_add(1);
            if (generation_.load() == g) {
                run_job(job, false);
                // Set only after a job was run, so a worker that backed out loops to the newest
                // generation. Jobs it missed are finished without it.
                last = g;
            }
            job.active.fetch_sub(1);
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int64_t> generation_{0};
    std::atomic<int32_t> sleeping_{0};
    std::atomic<bool> stop_{false};
    DecodeJob ring_[kRingSlots];
};

// Serialises jobs, the team's start and release, and the staging below.
std::mutex g_team_mutex;
std::unique_ptr<DecodeTeam> g_decode_team;
// Makes later calls decline at once instead of retrying a failed start, until release clears it.
bool g_team_start_failed = false;

// Kept between jobs to reuse capacity. Resizing for the next job is possible because run returns
// only after every phase is done, when no worker reads these buffers any more.
struct Staging {
    std::vector<uint8_t> gate_in, up_in, act_conv;
    std::vector<float> gate_out, up_out, act, down_out;
};
Staging g_staging;

struct KernelReport {
    double total = 0, arrival = 0, phase1 = 0, activation = 0, joined = 0;
    int calls = 0;
};
KernelReport g_report;

bool kernel_timing() { return host_moe_timing_mode() == '4'; }

// The caller must hold g_team_mutex. The calling thread counts as one of the threads, so 4 gives 3
// workers and 1 gives a team without workers.
DecodeTeam* team_locked() {
    if (g_decode_team) return g_decode_team.get();
    if (g_team_start_failed) return nullptr;
    ggml_cpu_init();
    const int threads = host_moe_default_thread_count();
    const int workers = threads < 2 ? 0 : threads - 1;
    try {
        g_decode_team = std::make_unique<DecodeTeam>(workers);
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "[host-moe] the one-token decode team could not start %d thread(s) (%s); offloaded layers "
                     "decode on the ggml graph path\n",
                     workers, e.what());
        g_team_start_failed = true;
        return nullptr;
    }
    return g_decode_team.get();
}

// Items that read the same expert weights run next to each other.
void sort_orders(DecodeJob& j) {
    const int32_t n = j.pairs;
    std::iota(j.phase1_order, j.phase1_order + 2 * n, 0);
    // std::less gives pointers into different arrays a total order; equal weights fall back to the
    // index.
    std::sort(j.phase1_order, j.phase1_order + 2 * n, [&](int32_t a, int32_t b) {
        const uint8_t* wa = (a & 1) ? j.up[a / 2] : j.gate[a / 2];
        const uint8_t* wb = (b & 1) ? j.up[b / 2] : j.gate[b / 2];
        return wa != wb ? std::less<const uint8_t*>()(wa, wb) : a < b;
    });
    std::iota(j.pair_order, j.pair_order + n, 0);
    std::sort(j.pair_order, j.pair_order + n, [&](int32_t a, int32_t b) {
        return j.down[a] != j.down[b] ? std::less<const uint8_t*>()(j.down[a], j.down[b]) : a < b;
    });
}

void report_locked(const DecodeJob& j, int workers, int64_t end_us) {
    KernelReport& r = g_report;
    r.total += double(end_us - j.start_us);
    // Clamps to 0 when no worker arrived, as the stored time is then still 0.
    r.arrival += double(std::max<int64_t>(j.latest_arrival_us.load() - j.start_us, 0));
    r.phase1 += double(j.phase1_end_us - j.start_us);
    r.activation += double(j.activation_end_us - j.phase1_end_us);
    r.joined += double(j.joined.load());
    if (++r.calls < kReportEvery) return;
    const double c = r.calls;
    std::fprintf(stderr,
                 "[HOSTMOE-KERNEL] %d workers: %.0f us a call = phase1 %.0f + phase2 %.0f + down/sum %.0f; last worker "
                 "joined after %.0f us (%.1f of %d joined in time)\n",
                 workers, r.total / c, r.phase1 / c, r.activation / c, (r.total - r.phase1 - r.activation) / c,
                 r.arrival / c, r.joined / c, workers);
    r = KernelReport{};
}

void convert_rows(ggml_from_float_t f, const float* input, int rows, int hidden, size_t row_bytes,
                  std::vector<uint8_t>& dst) {
    dst.resize(size_t(rows) * row_bytes);
    for (int r = 0; r < rows; ++r) f(input + size_t(r) * hidden, dst.data() + size_t(r) * row_bytes, hidden);
}
}  // namespace

bool host_moe_decode_experts_rows(const HostMoeSegment& s, const float* input, const int* ids, const float* weights,
                                  float* out) {
    DecodeKernels k;
    // Runs before the lock is taken. The fixed job arrays and the weight pointers below rely on
    // the bounds it puts on rows, top_k and ids.
    if (!host_moe_decode_accepts(s, input, ids, weights, out, k)) return false;
    std::lock_guard<std::mutex> lock(g_team_mutex);
    DecodeTeam* team = team_locked();
    if (!team) return false;

    const int32_t rows = s.rows, top_k = s.top_k, hidden = s.hidden, width = s.expert_width;
    const int32_t n = rows * top_k;
    Staging& st = g_staging;
    convert_rows(k.to_gate_dot, input, rows, hidden, k.gate_in_row, st.gate_in);
    if (k.to_up_dot) convert_rows(k.to_up_dot, input, rows, hidden, k.up_in_row, st.up_in);
    st.gate_out.resize(size_t(n) * width);
    st.up_out.resize(size_t(n) * width);
    st.act.resize(size_t(n) * width);
    st.act_conv.resize(size_t(n) * k.act_row);
    if (rows > 1) st.down_out.resize(size_t(n) * hidden);

    DecodeJob& j = team->acquire();
    j.rows = rows;
    j.top_k = top_k;
    j.hidden = hidden;
    j.width = width;
    j.pairs = n;
    const auto* gate = static_cast<const uint8_t*>(s.gate.data);
    const auto* up = static_cast<const uint8_t*>(s.up.data);
    const auto* down = static_cast<const uint8_t*>(s.down.data);
    const uint64_t experts = uint64_t(s.experts);
    for (int32_t p = 0; p < n; ++p) {
        const uint64_t e = uint64_t(ids[p]);
        // The experts lie back to back, so 6 experts in 600 bytes put expert 2 at byte 200.
        j.gate[p] = gate + e * (s.gate.bytes / experts);
        j.up[p] = up + e * (s.up.bytes / experts);
        j.down[p] = down + e * (s.down.bytes / experts);
        j.weight[p] = weights[p];
    }
    if (rows > 1) sort_orders(j);

    j.k = k;
    j.gate_in = st.gate_in.data();
    j.up_in = k.to_up_dot ? st.up_in.data() : st.gate_in.data();
    j.gate_out = st.gate_out.data();
    j.up_out = st.up_out.data();
    j.act = st.act.data();
    j.act_conv = st.act_conv.data();
    j.down_out = rows > 1 ? st.down_out.data() : nullptr;
    j.out = out;
    j.e_blocks = (width + kBlockRows - 1) / kBlockRows;
    j.f_blocks = (hidden + kBlockRows - 1) / kBlockRows;
    // The slot still holds the counters of its earlier job, which would make threads skip items
    // and end the waits too soon.
    for (Phase* ph : {&j.phase1, &j.activation, &j.phase2, &j.phase3}) ph->reset();
    j.timed = kernel_timing();
    j.joined.store(0);
    j.latest_arrival_us.store(0);
    if (j.timed) j.start_us = now_us();
    team->run(j);
    if (j.timed) report_locked(j, team->workers(), now_us());
    return true;
}

bool host_moe_decode_experts(const HostMoeSegment& s, const float* input, const int* ids, const float* weights,
                             float* out) {
    return s.rows == 1 && host_moe_decode_experts_rows(s, input, ids, weights, out);
}

// Takes the job mutex, so it waits for a running job before the workers are joined.
void host_moe_decode_release() {
    std::lock_guard<std::mutex> lock(g_team_mutex);
    g_decode_team.reset();
    g_team_start_failed = false;
}

int host_moe_decode_team_workers() {
    std::lock_guard<std::mutex> lock(g_team_mutex);
    return g_decode_team ? g_decode_team->workers() : -1;
}

}  // namespace vxg
