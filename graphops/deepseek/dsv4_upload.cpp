/*
 * Loads tensor weights from shard files into ggml backend tensors with a team of threads. The
 * upload sorts the jobs, splits them into ranges of roughly equal bytes, and starts workers that
 * share one job_schedule and one set of atomic totals. Each worker repeatedly takes a job index,
 * reads that chunk into its own buffer with retries, and copies it to the tensor. The first
 * failure sets a shared flag that the others check before taking another job, so the team winds
 * down and the upload returns false. Job order and count must stay fixed once the workers start,
 * because the schedule hands out plain indices.
 */
#include "deepseek/dsv4_upload.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "deepseek/dsv4_warm_mode.h"
#include "ggml-backend.h"

namespace vxg_dsv4 {

namespace {

constexpr double kGib = 1073741824.0;

}  // namespace

drop_cache_decision dsv4_drop_cache_decision() {
    const char* v = std::getenv("VX_DSV4_LOAD_DROP_CACHE");
    // Text without a leading number parses as 0, so a value like "abc" means keep and still counts
    // as set by the environment.
    if (v && *v) return {std::strtoll(v, nullptr, 10) != 0, false};
    return {false, true};
}

// The automatic text always says keeping and leaves out allowance and headroom; it fits because
// dsv4_drop_cache_decision pairs automatic only with drop false.
std::string describe_drop_cache(const drop_cache_decision& d, uint64_t upload_bytes, uint64_t host_mapped_bytes,
                                uint64_t allowance_bytes, uint64_t headroom_bytes) {
    char buf[512];
    if (!d.automatic)
        std::snprintf(buf, sizeof(buf),
                      "%s each uploaded chunk's page cache (VX_DSV4_LOAD_DROP_CACHE set; %.1f GiB upload + %.1f GiB "
                      "host-mapped + %.1f GiB headroom against a %.1f GiB allowance)",
                      d.drop ? "dropping" : "keeping", double(upload_bytes) / kGib, double(host_mapped_bytes) / kGib,
                      double(headroom_bytes) / kGib, double(allowance_bytes) / kGib);
    else
        std::snprintf(buf, sizeof(buf),
                      "keeping each uploaded chunk's page cache (automatic: host memory allowance unknown; %.1f GiB "
                      "upload + %.1f GiB host-mapped; VX_DSV4_LOAD_DROP_CACHE=1 drops)",
                      double(upload_bytes) / kGib, double(host_mapped_bytes) / kGib);
    return buf;
}

uint64_t dsv4_load_chunk_bytes() {
    const long long mb = dsv4_env_int("VX_DSV4_LOAD_CHUNK_MB", 0);
    if (mb < 1) return uint64_t(64) << 20;
    // The cap comes before the shift, so a huge setting cannot overflow, and the shift is done in
    // 64 bits because 4096 MiB is 2^32 bytes.
    return uint64_t(std::min(mb, 4096LL)) << 20;
}

std::vector<std::pair<uint64_t, uint64_t>> contiguous_job_ranges(const std::vector<uint64_t>& job_bytes,
                                                                 int workers) {
    const uint64_t n = job_bytes.size();
    const int W = std::max(workers, 1);
    // 128 bits hold both the sum of 64-bit sizes and its product with the worker number below,
    // which could overflow 64 bits.
    unsigned __int128 total = 0;
    for (uint64_t b : job_bytes) total += b;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t begin = 0, j = 0;
    unsigned __int128 sum = 0;
    for (int w = 0; w < W - 1; ++w) {
        // The share is cumulative and rounds down: 40 bytes over 3 workers gives targets 13 and
        // 26, so four jobs of 10 split as (0,2), (2,3), (3,4). One big job can pass several
        // targets at once, which leaves the following ranges empty.
        const unsigned __int128 target = total * unsigned(w + 1) / unsigned(W);
        // Up to and including the first job at which the running sum reaches the target.
        while (j < n && sum < target) sum += job_bytes[j++];
        ranges.emplace_back(begin, j);
        begin = j;
    }
    ranges.emplace_back(begin, n);
    return ranges;
}

job_schedule::job_schedule(uint64_t n_jobs, bool contiguous, const std::vector<std::pair<uint64_t, uint64_t>>& ranges)
    : n_jobs_(n_jobs), contiguous_(contiguous), ranges_(new std::atomic<uint64_t>[ranges.size()]),
      n_ranges_(ranges.size()) {
    // Job indices and range ends are packed into 32-bit halves of one word, so a larger count
    // would spill from one half into the other.
    if (n_jobs > 0xffffffffULL) throw std::runtime_error("too many weight upload jobs");
    for (size_t i = 0; i < ranges.size(); ++i) ranges_[i].store(pack(ranges[i].first, ranges[i].second));
}

int64_t job_schedule::take(int w) {
    if (!contiguous_) {
        // The counter keeps growing after the last job, so late callers get an index past the end
        // and return -1.
        const uint64_t i = shared_next_.fetch_add(1);
        return i < n_jobs_ ? int64_t(i) : -1;
    }
    if (w >= 0 && size_t(w) < n_ranges_) {
        std::atomic<uint64_t>& r = ranges_[size_t(w)];
        uint64_t v = r.load();
        // Adding 1 to the high half advances next and leaves end alone. A failed exchange reloads
        // v, so the emptiness test is repeated on the current pair; on success v still holds the
        // old pair, whose next is the job claimed.
        while ((v >> 32) < (v & 0xffffffffULL))
            if (r.compare_exchange_weak(v, v + (uint64_t(1) << 32))) return int64_t(v >> 32);
    }
    return steal();
}

// Thieves run one at a time under the mutex, but owners take without it, so the claim still has to
// be a compare-exchange. Within a range next only grows and end only shrinks, so a word never
// returns to an earlier value and a stale snapshot cannot match.
int64_t job_schedule::steal() {
    std::lock_guard<std::mutex> lock(steal_mutex_);
    for (;;) {
        size_t best = n_ranges_;
        uint64_t best_left = 0, best_v = 0;
        for (size_t i = 0; i < n_ranges_; ++i) {
            const uint64_t v = ranges_[i].load();
            const uint64_t next = v >> 32, end = v & 0xffffffffULL;
            const uint64_t left = end > next ? end - next : 0;
            if (left > best_left) {
                best = i;
                best_left = left;
                best_v = v;
            }
        }
        // A range's last job is left to its owner, so -1 here does not mean that all jobs are
        // taken. Every range therefore needs a worker that keeps calling take until it gets -1.
        // With at least two left, end is at least 2 and the decrement cannot borrow from next.
        if (best == n_ranges_ || best_left < 2) return -1;
        // The owner may have taken from the head meanwhile; then look again.
        if (ranges_[best].compare_exchange_strong(best_v, best_v - 1)) return int64_t((best_v & 0xffffffffULL) - 1);
    }
}

std::string read_upload_chunk(const chunk_read_fn& read, const load_job& job, void* buffer, const char* path,
                              const std::function<void(uint32_t)>& sleep_ms) {
    uint64_t done = 0;
    uint32_t retries = 0;
    int err = 0;
    const char* label = nullptr;
    // Checked up front so that file_offset + done cannot wrap around in the loop.
    if (job.bytes > UINT64_MAX - job.file_offset) {
        label = "seek error";
        err = EOVERFLOW;
    }
    while (!label && done < job.bytes) {
        const fread_status st =
            read(job.file_offset + done, static_cast<unsigned char*>(buffer) + done, job.bytes - done);
        // Bytes are credited before the status is examined, so a read that fails partway resumes
        // after what it delivered. The clamp keeps the remaining length from wrapping below zero.
        done += std::min(st.count, job.bytes - done);
        err = st.error_number;
        if (st.seek_failed) {
            label = "seek error";
        } else if (done == job.bytes) {
            break;
        } else if (st.eof) {
            label = "unexpected EOF";
        } else if (err == 0 && st.count > 0) {
            continue;
        } else if (err == 0) {
            label = "unexpected EOF";
        } else if ((err == EINTR || err == ENOMEM || err == EAGAIN) && retries < 5) {
            // The delay doubles from 10 ms to 160 ms over five retries. The budget covers the
            // whole chunk and is not reset when a read makes progress.
            const uint32_t backoff = 10u << retries;
            ++retries;
            std::fprintf(stderr,
                         "[dsv4] read retry %u/5 for %s: %zu/%zu bytes read, resume offset %llu of %s, errno=%d (%s), "
                         "backoff=%ums\n",
                         retries, ggml_get_name(job.tensor), size_t(done), size_t(job.bytes),
                         (unsigned long long)(job.file_offset + done), path, err, std::strerror(err), backoff);
            sleep_ms(backoff);
        } else {
            label = "read error";
        }
    }
    if (!label) return "";
    char text[256];
    std::snprintf(text, sizeof(text), "%s at offset %llu: %zu/%zu bytes read, retries=%u, errno=%d%s%s%s", label,
                  (unsigned long long)(job.file_offset + done), size_t(done), size_t(job.bytes), retries, err,
                  err ? " (" : "", err ? std::strerror(err) : "", err ? ")" : "");
    return text;
}

namespace {

struct upload_totals {
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> read_ns{0};
    std::atomic<uint64_t> copy_ns{0};
    std::atomic<uint64_t> bytes{0};
};

uint64_t since_ns(std::chrono::steady_clock::time_point t0) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}

void upload_worker(int w, const shard_files& shards, const std::vector<load_job>& jobs, job_schedule& schedule,
                   bool drop, bool timing, upload_totals& totals) {
    // Handles are opened on first use and kept until the worker ends, so each thread has its own
    // stream position in every shard.
    std::vector<std::FILE*> files(shards.size(), nullptr);
    std::vector<unsigned char> buffer;
    for (;;) {
        if (totals.failed.load()) break;
        const int64_t index = schedule.take(w);
        if (index < 0) break;
        const load_job& job = jobs[size_t(index)];
        if (job.shard < 0 || size_t(job.shard) >= shards.size()) {
            totals.failed.store(true);
            break;
        }
        const char* path = shards[size_t(job.shard)].c_str();
        std::FILE*& f = files[size_t(job.shard)];
        if (!f) f = std::fopen(path, "rb");
        if (!f) {
            std::fprintf(stderr, "[dsv4] cannot open %s\n", path);
            totals.failed.store(true);
            break;
        }
        // The buffer only grows, so it settles at the largest chunk this worker has seen.
        if (buffer.size() < job.bytes) buffer.resize(size_t(job.bytes));
        const auto t0 = std::chrono::steady_clock::now();
        const std::string error = read_upload_chunk(
            [f](uint64_t offset, void* out, uint64_t length) { return fread_at(f, offset, out, length); }, job,
            buffer.data(), path, [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
        if (!error.empty()) {
            std::fprintf(stderr, "[dsv4] %s in %s: %s\n", ggml_get_name(job.tensor), path, error.c_str());
            totals.failed.store(true);
            break;
        }
        const uint64_t read_ns = since_ns(t0);
        // The copy time runs until the totals are updated, so it includes the cache drop when that
        // is on.
        const auto t1 = std::chrono::steady_clock::now();
        // The set call is synchronous, so the buffer can be refilled by the next job.
        ggml_backend_tensor_set(job.tensor, buffer.data(), size_t(job.tensor_offset), size_t(job.bytes));
        // Linux has no per-descriptor cache switch: the chunk just read is dropped instead.
        if (drop) static_cast<void>(posix_fadvise(fileno(f), off_t(job.file_offset), off_t(job.bytes),
                                                  POSIX_FADV_DONTNEED));
        if (timing) {
            totals.read_ns.fetch_add(read_ns);
            totals.copy_ns.fetch_add(since_ns(t1));
            totals.bytes.fetch_add(job.bytes);
        }
    }
    for (std::FILE* f : files)
        if (f) std::fclose(f);
}

}  // namespace

bool dsv4_upload_parallel(const shard_files& shards, std::vector<load_job>& jobs, int threads,
                          uint64_t host_mapped_bytes) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const load_job& a, const load_job& b) {
        return a.shard != b.shard ? a.shard < b.shard : a.file_offset < b.file_offset;
    });
    // Never more workers than jobs, and at least one: with no jobs a single worker starts, gets -1
    // and exits.
    const int W = int(std::max<int64_t>(1, std::min<int64_t>(threads, int64_t(jobs.size()))));
    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    for (const load_job& j : jobs) {
        total += j.bytes;
        sizes.push_back(j.bytes);
    }
    const drop_cache_decision d = dsv4_drop_cache_decision();
    if (total != 0)
        std::fprintf(stderr, "[dsv4] load page cache: %s\n",
                     describe_drop_cache(d, total, host_mapped_bytes, 0, uint64_t(8) << 30).c_str());
    const char* mode = std::getenv("VX_DSV4_LOAD_CONTIGUOUS");
    // Contiguous is the default; any set value that parses as 0, including empty or non-numeric
    // text, selects the shared counter.
    const bool contiguous = !(mode && std::strtoll(mode, nullptr, 10) == 0);
    job_schedule schedule(jobs.size(), contiguous,
                          contiguous ? contiguous_job_ranges(sizes, W) : std::vector<std::pair<uint64_t, uint64_t>>{});
    const bool timing = dsv4_env_int("VX_DSV4_PERF", 0) > 0;

    upload_totals totals;
    std::vector<std::thread> team;
    try {
        for (int w = 0; w < W; ++w)
            team.emplace_back(upload_worker, w, std::cref(shards), std::cref(jobs), std::ref(schedule), d.drop, timing,
                              std::ref(totals));
    } catch (...) {
        // Destroying a joinable thread terminates the process, and the started workers refer to
        // locals of this function, so they are told to stop and joined before the exception
        // leaves.
        totals.failed.store(true);
        for (std::thread& t : team) t.join();
        throw;
    }
    for (std::thread& t : team) t.join();

    const uint64_t bytes = totals.bytes.load();
    if (timing && bytes > 0) {
        // Times are summed over the threads, so the rates are per thread: 8 GiB read by 4 threads
        // in 10 s each gives 40 s and 0.2 GiB/s.
        const double read_s = double(totals.read_ns.load()) * 1e-9, copy_s = double(totals.copy_ns.load()) * 1e-9;
        const double gib = double(bytes) / kGib;
        std::fprintf(stderr,
                     "[dsv4] load split over %d %s thread(s): file reads %.1fs (%.2f GiB/s per thread), host->device "
                     "%.1fs (%.2f GiB/s per thread), %.1f%% of thread time in reads\n",
                     W, contiguous ? "contiguous" : "interleaved", read_s, read_s > 0 ? gib / read_s : 0.0, copy_s,
                     copy_s > 0 ? gib / copy_s : 0.0, 100.0 * read_s / std::max(read_s + copy_s, 1e-9));
    }
    return !totals.failed.load();
}

}  // namespace vxg_dsv4
