/*
 * Warms the host-side Engram tables at load time and reports which memory advice applies to them.
 * dsv4_warm_engram takes the mode from the environment, collects the tables, and either warms them
 * before returning or hands a copied job to run_background on the model's thread. Both routes work
 * in one of two ways: file ranges read by pread threads, or memory spans given to an
 * engram_io_pool. The background thread keeps using the model through a pointer, so the model may
 * only go away after that thread has been joined.
 */
#include "deepseek/engram_warm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "deepseek/dsv4_warm.h"
#include "deepseek/dsv4_warm_mode.h"

namespace vxg_dsv41 {

// The match is exact, so "01" and "1 " throw instead of being read as 1. The thread count matters
// only when value is null.
bool resolve_engram_random(const char* value, uint32_t io_threads) {
    if (!value) return io_threads > 1;
    if (std::strcmp(value, "1") == 0) return true;
    if (std::strcmp(value, "0") == 0) return false;
    throw std::runtime_error("VX_DSV41_ENGRAM_RANDOM must be 0 or 1 (unset selects automatically)");
}

}  // namespace vxg_dsv41

namespace vxg_dsv4 {

namespace {

constexpr uint64_t kChunkBytes = uint64_t(64) << 20;
// The stop flag is read between pieces of this size, so on the pool route up to 1 GiB may still be
// warmed after a stop is requested.
constexpr size_t kBackgroundPieceBytes = size_t(1) << 30;

double gib(uint64_t bytes) { return double(bytes) / double(uint64_t(1) << 30); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The table tensors of the Engram layers, in layer order.
std::vector<const ggml_tensor*> engram_tables(const dsv4_model& m) {
    // Layers that are out of range or have no table are passed over, so the result may be shorter
    // than the layout list, or empty.
    std::vector<const ggml_tensor*> out;
    for (const auto& layout : m.engram.layers)
        if (layout.layer >= 0 && size_t(layout.layer) < m.layers.size() && m.layers[size_t(layout.layer)].engram_embd)
            out.push_back(m.layers[size_t(layout.layer)].engram_embd);
    return out;
}

// Finds the shard by comparing buffer pointers. A tensor without a buffer, or in an ordinary host
// buffer, gives -1.
int mapped_shard_of(const dsv4_model& m, const ggml_tensor* t) {
    if (!t->buffer) return -1;
    for (size_t s = 0; s < m.shard_map_bufs.size(); ++s)
        if (m.shard_map_bufs[s] == t->buffer) return int(s);
    return -1;
}

// Tables served from a known mapping become file ranges; the rest are left out.
std::vector<file_warm_range> engram_ranges(const dsv4_model& m, const std::vector<const ggml_tensor*>& tables) {
    std::vector<file_warm_range> out;
    for (const ggml_tensor* t : tables) {
        if (!t->data) continue;
        const int s = mapped_shard_of(m, t);
        // The buffers and the mapping addresses are separate vectors, so an index found in one is
        // checked against the other before use.
        if (s < 0 || size_t(s) >= m.shard_maps.size() || !m.shard_maps[size_t(s)]) continue;
        const auto* base = static_cast<const char*>(m.shard_maps[size_t(s)]);
        // The file offset is the distance from the mapping's base, which holds only if the mapping
        // begins at byte 0 of the shard. A table at base + 8192 gets offset 8192.
        out.push_back({int32_t(s), uint64_t(static_cast<const char*>(t->data) - base), uint64_t(ggml_nbytes(t)),
                       t->data});
    }
    return out;
}

// stop is borrowed and has to outlive the warm. The foreground caller passes null, so that warm
// has no flag to stop it.
file_warm_options engram_warm_options(int threads, const std::atomic<bool>* stop) {
    file_warm_options o;
    o.threads = threads;
    o.chunk_bytes = kChunkBytes;
    o.skip_resident = true;
    o.populate_mapped = false;
    o.stop = stop;
    return o;
}

// Borrowed memory: a span does not keep its table alive.
struct span {
    const void* data;
    size_t bytes;
};

// Everything the background warmer needs, copied so it owns it.
struct background_job {
    // The one field that is not a copy. The thread reads the stop flag and the final report's data
    // through it.
    dsv4_model* model;
    std::vector<span> spans;
    std::vector<std::string> paths;
    // Filled only for the pread route, while spans serves the pool route. Tables outside a shard
    // mapping are missing here but still count in total.
    std::vector<file_warm_range> ranges;
    bool pread;
    uint64_t total;
    unsigned threads;
    bool random_access;
    bool explicit_request;
};

// Catches everything, because an exception leaving a std::thread's function terminates the
// process. A failure is printed and followed by the advice line; a stop returns without printing
// either.
void run_background(const background_job& job) {
    dsv4_model& m = *job.model;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        if (job.pread) {
            const file_warm_result r = file_warm_detail::warm_file_ranges_with_io(
                job.paths, job.ranges, engram_warm_options(int(job.threads), &m.engram_warm_stop),
                file_warm_detail::system_file_ops{});
            if (r.stopped) return;
            if (r.ok)
                std::fprintf(stderr,
                             "[dsv41] warmed %.2f GiB of Engram pages in %.2fs (background, %d pread threads: %.2f GiB "
                             "read, %.2f GiB already resident)\n",
                             gib(job.total), seconds_since(t0), r.workers, gib(r.bytes_read), gib(r.bytes_resident));
            else
                std::fprintf(stderr, "[dsv41] background Engram warming stopped: %s\n", r.error.c_str());
        } else {
            // A pool of its own, so row gathering on the model's pool is never blocked.
            vxg_dsv41::engram_io_pool pool(job.threads);
            for (const span& s : job.spans) {
                // A table of 2.5 GiB takes three calls, of 1, 1 and 0.5 GiB. An empty span takes
                // none, so its data pointer is not looked at.
                for (size_t off = 0; off < s.bytes; off += kBackgroundPieceBytes) {
                    if (m.engram_warm_stop.load()) return;
                    if (!s.data) throw std::runtime_error("Invalid Engram warming range");
                    pool.warm(static_cast<const char*>(s.data) + off, std::min(s.bytes - off, kBackgroundPieceBytes));
                }
            }
            std::fprintf(stderr, "[dsv41] warmed %.2f GiB of Engram pages in %.2fs (background, %u I/O threads)\n",
                         gib(job.total), seconds_since(t0), job.threads);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[dsv41] background Engram warming stopped: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[dsv41] background Engram warming stopped: unknown exception\n");
    }
    engram_advice_report(m, job.random_access, job.explicit_request);
}

}  // namespace

void engram_advice_report(const dsv4_model& m, bool random_access, bool explicit_request) {
    if (random_access) {
        size_t unsupported = 0, skipped = 0;
        // Tables in a shard mapping count as unsupported and the others as skipped; the accepted
        // and failed figures are constant zeros.
        for (const ggml_tensor* t : engram_tables(m)) (mapped_shard_of(m, t) >= 0 ? unsupported : skipped)++;
        std::fprintf(stderr,
                     "[dsv41] Engram mmap advice: RANDOM (%s; accepted=%zu, unsupported=%zu, skipped=%zu, failed=%zu)\n",
                     explicit_request ? "override=1" : "automatic: parallel I/O", size_t(0), unsupported, skipped,
                     size_t(0));
        return;
    }
    // Only the default line is left out for on-device tables. The RANDOM line above does not
    // depend on where they are.
    if (m.engram_on_device) return;
    std::fprintf(stderr, "[dsv41] Engram mmap advice: default (%s)\n",
                 explicit_request ? "override=0" : "automatic: one I/O thread");
}

bool dsv4_warm_engram(dsv4_model& m, const std::vector<std::string>& shard_paths, bool random_access,
                      bool explicit_request) {
    if (m.engram_on_device) return true;
    const char* warm_env = std::getenv("VX_DSV41_ENGRAM_WARM");
    // strtol returns 0 for text without a leading number, so "off" disables warming just as "0"
    // does. An unset variable becomes -1, which leads to the background route.
    const long mode = warm_env ? std::strtol(warm_env, nullptr, 10) : -1;
    if (warm_env && mode == 0) {
        engram_advice_report(m, random_access, explicit_request);
        return true;
    }
    const std::vector<const ggml_tensor*> tables = engram_tables(m);
    uint64_t total = 0;
    std::vector<span> spans;
    for (const ggml_tensor* t : tables) {
        // Counts all tables, including those that get no file range, so the printed total can
        // exceed the bytes read plus those already resident.
        total += uint64_t(ggml_nbytes(t));
        spans.push_back({t->data, ggml_nbytes(t)});
    }
    const bool pread = dsv4_warm_pread();
    const int pread_threads = dsv4_load_thread_count();
    std::vector<file_warm_range> ranges;
    if (pread) ranges = engram_ranges(m, tables);
    // The loader makes the pool for host tables; a record without one warms on the caller.
    std::unique_ptr<vxg_dsv41::engram_io_pool> own_pool;
    vxg_dsv41::engram_io_pool* pool = m.engram_pool.get();
    // The calling thread works alongside the pool's workers and is counted with them.
    const unsigned pool_threads = pool ? unsigned(pool->worker_count() + 1) : 1u;

    if (mode >= 1) {
        const auto t0 = std::chrono::steady_clock::now();
        if (pread) {
            std::fprintf(stderr, "[dsv41] warming %.2f GiB of Engram pages with %d pread threads...\n", gib(total),
                         pread_threads);
            const file_warm_result r = file_warm_detail::warm_file_ranges_with_io(
                shard_paths, ranges, engram_warm_options(pread_threads, nullptr), file_warm_detail::system_file_ops{});
            // Returns before the advice line, so a failed warm prints only its start and its
            // error.
            if (!r.ok) {
                std::fprintf(stderr, "[dsv41] warming the Engram tables failed: %s\n", r.error.c_str());
                return false;
            }
            std::fprintf(stderr,
                         "[dsv41] warmed %.2f GiB of Engram pages in %.2fs (%d pread threads: %.2f GiB read, %.2f GiB "
                         "already resident)\n",
                         gib(total), seconds_since(t0), r.workers, gib(r.bytes_read), gib(r.bytes_resident));
        } else {
            std::fprintf(stderr, "[dsv41] warming %.2f GiB of Engram pages with %u I/O threads...\n", gib(total),
                         pool_threads);
            if (!pool) {
                // A size of 1 agrees with the pool_threads value already printed for the case
                // without a pool.
                own_pool = std::make_unique<vxg_dsv41::engram_io_pool>(1);
                pool = own_pool.get();
            }
            for (const span& s : spans) pool->warm(s.data, s.bytes);
            std::fprintf(stderr, "[dsv41] warmed %.2f GiB of Engram pages in %.2fs (%u I/O threads)\n", gib(total),
                         seconds_since(t0), pool_threads);
        }
        engram_advice_report(m, random_access, explicit_request);
        return true;
    }

    // The cap of 16 applies to the background pool only; the pread count is used as given.
    const unsigned threads = pread ? unsigned(pread_threads) : std::min(pool_threads, 16u);
    std::fprintf(stderr,
                 "[dsv41] warming %.2f GiB of Engram pages in the background with %u %s threads; requests run at "
                 "page-cache speed once it finishes (VX_DSV41_ENGRAM_WARM=0 disables)\n",
                 gib(total), threads, pread ? "pread" : "I/O");
    // One warmer per model: a second call waits for the first rather than dropping it.
    if (m.engram_warm_thread.joinable()) m.engram_warm_thread.join();
    // Initialised by position, so the order here must follow the fields of background_job.
    // shard_paths is copied because the caller's vector may be gone while the thread runs.
    background_job job{&m,    std::move(spans), shard_paths, std::move(ranges), pread, total, threads, random_access,
                       explicit_request};
    // The job moves into the closure, so the thread refers to no local of this call. The join
    // above must come first: assigning to a std::thread that is still joinable terminates the
    // process.
    m.engram_warm_thread = std::thread([job = std::move(job)] { run_background(job); });
    // Success here means that the warmer was started. If it fails later, that shows only on
    // stderr.
    return true;
}

}  // namespace vxg_dsv4
