/*
 * Copies the experts that a set of ids uses from host memory into a backend tensor. Ids are first
 * merged into runs of consecutive experts, the runs become byte ranges, and the ranges are
 * prefetched and then queued as asynchronous writes. When filtering cannot apply, one range covers
 * the whole matrix. Queued copies may still read the host memory after the call returns, so it
 * must stay valid until the backend is synchronized.
 */
#include "runtime/moe/expert_streaming.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "runtime/graph/compute.h"
#include "runtime/moe/moe_ffn_settings.h"

namespace vxg {

namespace {
// Kernels may read a little past the last row of a run.
constexpr size_t kRunTailBytes = 512;
constexpr int kCopyLines = 12;
}  // namespace

void build_expert_runs(const int32_t* ids, size_t count, int n_expert, ExpertRuns& runs) {
    thread_local std::vector<uint8_t> s_seen;
    runs.runs.clear();
    runs.used = 0;
    if (count == 0 || n_expert < 1) return;
    const size_t n = size_t(n_expert);
    // Growing by at least double limits reallocations when expert counts creep up. The assign that
    // follows clears the marks, which outlive the call because the vector is thread_local.
    if (s_seen.capacity() < n) s_seen.reserve(std::max(2 * s_seen.capacity(), n));
    s_seen.assign(n, 0);
    for (size_t i = 0; i < count; ++i) {
        // As unsigned, -1 becomes 4294967295, so the single comparison with n rejects negative ids
        // as well as those past the end.
        const uint32_t id = uint32_t(ids[i]);
        if (id < n && !s_seen[id]) {
            s_seen[id] = 1;
            ++runs.used;
        }
    }
    for (size_t e = 0; e < n;) {
        if (!s_seen[e]) {
            ++e;
            continue;
        }
        const size_t first = e;
        while (e < n && s_seen[e]) ++e;
        runs.runs.emplace_back(int32_t(first), int32_t(e - 1));
    }
}

bool expert_stream_ranges(size_t stride, size_t bytes, int n_expert, const ExpertRuns& runs, bool filter,
                          std::vector<MappedRange>& ranges) {
    ranges.clear();
    // The stride must tile the matrix exactly, or offsets computed from it would miss the experts.
    // With every expert in use, a single full copy does the same work.
    const bool per_expert = filter && stride != 0 && n_expert > 0 && stride * size_t(n_expert) == bytes &&
                            !runs.runs.empty() && runs.used < n_expert;
    if (!per_expert) {
        ranges.push_back({0, bytes});
        return false;
    }
    // Runs are separated by at least one unused expert, so a tail of at most one stride cannot
    // reach into the next run.
    const size_t tail = std::min(stride, kRunTailBytes);
    for (const auto& [first, last] : runs.runs) {
        const size_t offset = stride * size_t(first);
        size_t length = stride * size_t(last - first + 1);
        // With stride 1000 and 8 experts, run 1..3 gets 3000 + 512 = 3512 bytes, while a run
        // ending at expert 7 has nothing after it and gets no tail.
        if (last < n_expert - 1) length += tail;
        if (offset + length > bytes) length = bytes - offset;
        ranges.push_back({offset, length});
    }
    return true;
}

size_t stream_expert_weight(ggml_backend_t backend, ggml_tensor* tensor, const void* host, size_t bytes, int n_expert,
                            const ExpertRuns& runs) {
    thread_local std::vector<MappedRange> s_ranges;
    thread_local std::vector<MappedRange> s_pieces;
    thread_local int s_n = 0;
    if (!tensor || !host || bytes == 0) return 0;
    bytes = std::min(bytes, ggml_nbytes(tensor));
    const bool timed = host_moe_timing_mode() == '2';
    const auto start = std::chrono::steady_clock::now();

    const size_t stride = tensor->nb[2];
    const bool filtered =
        expert_stream_ranges(stride, bytes, n_expert, runs, host_moe_expert_filter_enabled(), s_ranges);
    const auto* base = static_cast<const uint8_t*>(host);
    prefetch_mapped_ranges(base, s_ranges);

    size_t total = 0;
    for (const MappedRange& r : s_ranges) {
        s_pieces.assign(1, MappedRange{0, r.length});
        for (const MappedRange& piece : s_pieces)
            ggml_backend_tensor_set_async(backend, tensor, base + r.offset + piece.offset, r.offset + piece.offset,
                                          piece.length);
        total += r.length;
    }

    if (timed) {
        // The copies are asynchronous, so without this wait the time would cover little more than
        // queueing them.
        synchronize_checked(backend);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (++s_n <= kCopyLines) {
            const int copies = filtered ? int(runs.runs.size()) : 1;
            std::fprintf(stderr, "[HOSTMOE-COPY] %s pinned=%d copies=%d %.1f MiB in %.2f ms = %.1f GB/s\n",
                         ggml_get_name(tensor), 0, copies, double(total) / 1048576.0, ms,
                         double(total) / 1e9 / (ms / 1000.0));
            std::fflush(stderr);
        }
    }
    return total;
}

}  // namespace vxg
