/*
 * Reads planned byte ranges of several files in chunks on a team of threads, with the calling
 * thread as worker 0. The entry function merges the ranges, splits them into one plan per worker,
 * opens the descriptors, runs the team over one shared state object and copies its totals into the
 * result. Workers look at the shared error flag and the caller's stop flag before each chunk, so
 * one failure ends the others at their next chunk. The error text and exception are read without
 * the mutex only after the threads are joined.
 */
#include "deepseek/dsv4_warm.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace vxg_dsv4::file_warm_detail {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    return double(ns.count()) / 1e9;
}

// What the workers of one call share.
struct warm_run {
    // Keeps references only, so the arguments must outlive the run; the entry function joins its
    // threads before any of them goes away.
    warm_run(const std::vector<std::string>& p, const std::vector<file_warm_range>& m, const file_warm_plan& pl,
             const file_warm_options& o, const file_ops& f, uint64_t c, std::vector<warm_descriptors>& d)
        : paths(p), merged(m), plan(pl), options(o), ops(f), chunk(c), fds(d) {}

    const std::vector<std::string>& paths;
    const std::vector<file_warm_range>& merged;
    const file_warm_plan& plan;
    const file_warm_options& options;
    const file_ops& ops;
    uint64_t chunk;
    std::vector<warm_descriptors>& fds;

    std::atomic<bool> error{false};
    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> bytes_resident{0};
    std::mutex mutex;  // guards error_text and first_exception
    std::string error_text;
    std::exception_ptr first_exception;

    bool stop_requested() const { return options.stop && options.stop->load(); }

    // The exchange keeps the first text and drops later ones. After a recorded exception the text
    // stays empty here and is filled in once the threads are joined.
    void record_error(std::string text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error.exchange(true)) error_text = std::move(text);
    }
    // Kept even when an ordinary error came first; its message then replaces that error's text in
    // the result.
    void record_exception(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first_exception) first_exception = std::move(e);
        error.store(true);
    }

    void worker(int32_t w);
    void work(int32_t w);
};

// The offset reported is where reading stopped, not where the chunk began: a chunk at 4096 that
// got 100 bytes reports 4196.
std::string read_failure_text(const std::string& path, const exact_read_result& r, uint64_t pos, uint64_t n) {
    const char* kind = r.bad_offset ? "seek error" : r.eof ? "unexpected EOF" : "read error";
    const bool has_errno = r.error_number != 0;
    char text[256];
    std::snprintf(text, sizeof text, "%s at offset %llu: %zu/%zu bytes read, retries=%u, errno=%d%s%s%s", kind,
                  static_cast<unsigned long long>(pos + r.bytes_done), size_t(r.bytes_done), size_t(n), r.retries,
                  r.error_number, has_errno ? " (" : "", has_errno ? std::strerror(r.error_number) : "",
                  has_errno ? ")" : "");
    return path + ": " + text;
}

// An exception leaving a thread's function would terminate the process, so it is stored for the
// calling thread instead.
void warm_run::worker(int32_t w) {
    try {
        work(w);
    } catch (...) {
        record_exception(std::current_exception());
    }
}

void warm_run::work(int32_t w) {
    std::vector<unsigned char> scratch;
    std::unique_ptr<unsigned char[]> buffer;
    for (const file_warm_piece& piece : plan[size_t(w)]) {
        const file_warm_range& range = merged[size_t(piece.range)];
        const std::string& path = paths[size_t(range.file)];
        const int32_t fd = fds[size_t(w)][size_t(range.file)];
        // A piece of 10 bytes with a chunk of 4 is handled as 4, 4 and 2.
        for (uint64_t done = 0; done < piece.length;) {
            if (error.load()) return;
            if (stop_requested()) {
                stopped.store(true);
                return;
            }
            const uint64_t pos = piece.offset + done;
            const uint64_t n = std::min(piece.length - done, chunk);
            // The mapped pointer stands for byte range.offset, not the start of the file: with a
            // range at 4096, position 5000 lies 904 bytes past it.
            const void* addr =
                range.mapped ? static_cast<const char*>(range.mapped) + (pos - range.offset) : nullptr;
            bool was_read = false;
            if (addr && options.skip_resident && fully_resident(addr, n, scratch)) {
                bytes_resident.fetch_add(n);
            } else {
                // Allocated at the first read, so a worker that finds all its chunks resident
                // needs no buffer. A full chunk is enough because n never exceeds it.
                if (!buffer) {
                    buffer.reset(new (std::nothrow) unsigned char[size_t(chunk)]);
                    if (!buffer) {
                        record_error("cannot allocate a " + std::to_string(chunk) + "-byte warm buffer");
                        return;
                    }
                }
                const exact_read_result r = read_range_exact(
                    buffer.get(), n, pos,
                    [&](uint64_t off, void* out, uint64_t len) { return ops.pread(fd, out, size_t(len), off); },
                    [&](const exact_read_retry& t) {
                        std::fprintf(stderr,
                                     "[dsv4] warm read retry %u/5: %zu/%zu bytes read, resume offset %llu of %s, "
                                     "errno=%d (%s), backoff=%ums\n",
                                     t.attempt, size_t(t.bytes_done), size_t(t.length),
                                     static_cast<unsigned long long>(t.resume_offset), path.c_str(), t.error_number,
                                     std::strerror(t.error_number), t.backoff_ms);
                    },
                    [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
                if (!r.ok) {
                    record_error(read_failure_text(path, r, pos, n));
                    return;
                }
                bytes_read.fetch_add(n);
                was_read = true;
            }
            // Runs for chunks skipped as resident too. Coming after the read, the touches can be
            // served from the page cache instead of waiting for the disk.
            if (addr && options.populate_mapped) populate(addr, n);
            // Called on the worker's own thread, possibly at the same time as other workers, so
            // the callback must allow concurrent calls. If it throws, the whole run fails.
            if (options.on_chunk) options.on_chunk(w, range.file, pos, n, was_read);
            done += n;
        }
    }
}

}  // namespace

file_warm_result warm_file_ranges_with_io(const std::vector<std::string>& paths,
                                          const std::vector<file_warm_range>& ranges,
                                          const file_warm_options& options, const file_ops& ops) {
    const auto t0 = std::chrono::steady_clock::now();
    file_warm_result res;
    const std::vector<file_warm_range> merged = merge_file_warm_ranges(ranges);
    // Rejects bad file indices before any file is opened. Empty ranges were dropped by the merge,
    // so their index is not checked.
    for (const file_warm_range& r : merged) {
        res.bytes_planned += r.length;
        if (r.file < 0 || size_t(r.file) >= paths.size()) {
            res.ok = false;
            res.error = "warm range names file index " + std::to_string(r.file) + " of " +
                        std::to_string(paths.size());
            return res;
        }
    }
    // At least 1, since a zero chunk would make the worker loop advance by nothing. It is also the
    // least share per worker in the plan.
    const uint64_t chunk = std::max<uint64_t>(options.chunk_bytes, 1);
    const file_warm_plan plan = plan_file_warm(merged, options.threads, chunk);
    res.workers = int32_t(plan.size());
    if (plan.empty()) return res;

    std::vector<warm_descriptors> fds;
    fds.reserve(plan.size());
    for (size_t w = 0; w < plan.size(); ++w) fds.emplace_back(ops, paths.size());
    warm_run run(paths, merged, plan, options, ops, chunk, fds);

    // Every descriptor is opened before any thread starts, so workers never share one.
    for (size_t w = 0; w < plan.size() && !run.error.load() && !run.stopped.load(); ++w) {
        for (const file_warm_piece& piece : plan[w]) {
            if (run.stop_requested()) {
                run.stopped.store(true);
                break;
            }
            const int32_t file = merged[size_t(piece.range)].file;
            int32_t& fd = fds[w][size_t(file)];
            // A worker can have several pieces in one file; it opens that file once.
            if (fd >= 0) continue;
            fd = ops.open_read(paths[size_t(file)].c_str());
            if (fd < 0) {
                // Saved at once, because building the message may change errno.
                const int err = errno;
                run.record_error("cannot open " + paths[size_t(file)] + " for warming: " + std::strerror(err));
                break;
            }
        }
    }

    if (!run.error.load() && !run.stopped.load()) {
        std::vector<std::thread> team;
        bool started = true;
        try {
            team.reserve(plan.size() - 1);
            for (size_t w = 1; w < plan.size(); ++w) team.emplace_back([&run, w] { run.worker(int32_t(w)); });
        } catch (...) {
            // Recording the exception also sets the error flag, so threads already started quit at
            // their next chunk. They must still be joined below, as destroying a joinable
            // std::thread terminates the process.
            run.record_exception(std::current_exception());
            started = false;
        }
        if (started) run.worker(0);
        for (std::thread& t : team) t.join();
    }

    if (run.first_exception) {
        try {
            std::rethrow_exception(run.first_exception);
        } catch (const std::exception& e) {
            run.error_text = std::string("warm worker failed: ") + e.what();
        } catch (...) {
            run.error_text = "warm worker failed: unknown exception";
        }
    }
    res.ok = !run.error.load();
    // A requested stop is not an error: ok stays true unless something also failed, and the byte
    // counts cover the chunks finished before it.
    res.stopped = run.stopped.load();
    res.bytes_read = run.bytes_read.load();
    res.bytes_resident = run.bytes_resident.load();
    res.error = std::move(run.error_text);
    res.seconds = seconds_since(t0);
    for (warm_descriptors& d : fds) d.close_all();
    return res;
}

}  // namespace vxg_dsv4::file_warm_detail
