/*
 * Brings mapped pages into memory by reading from them, with the reads spread over a shared thread
 * pool. Ranges are first cut into bounded pieces, and each piece is one unit of work, so a single
 * long range can still be read in parallel.
 */
#include "runtime/memory/prefetch_mapped_ranges.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/core/engram_io_pool.h"

namespace vxg {

namespace {
constexpr size_t kPageStride = 4096;

vxg_dsv41::engram_io_pool& prefetch_pool() {
    // Built on the first call and reused by later ones.
    static vxg_dsv41::engram_io_pool pool(16);
    return pool;
}

// The sum gives the reads a result that is used; without it the compiler could drop the loop.
uint64_t touch(const uint8_t* p, size_t length) {
    uint64_t sum = 0;
    for (size_t off = 0; off < length; off += kPageStride) sum += p[off];
    // Strides start at p, which need not be page-aligned. With p 4000 bytes into a page and length
    // 200, only this read reaches the second page.
    if (length > 0) sum += p[length - 1];
    return sum;
}
}  // namespace

std::vector<MappedRange> prefetch_pieces(const std::vector<MappedRange>& ranges) {
    std::vector<MappedRange> pieces;
    for (const MappedRange& r : ranges) {
        for (size_t done = 0; done < r.length; done += kPrefetchPieceBytes) {
            // The last piece takes the remainder: 10 MiB becomes 4, 4 and 2 MiB.
            const size_t n = r.length - done < kPrefetchPieceBytes ? r.length - done : kPrefetchPieceBytes;
            pieces.push_back({r.offset + done, n});
        }
    }
    return pieces;
}

// Mirrors the loop in touch() and must change with it. The last offset can repeat: length 4097
// gives 0, 4096, 4096.
std::vector<size_t> prefetch_touch_offsets(size_t length) {
    std::vector<size_t> out;
    for (size_t off = 0; off < length; off += kPageStride) out.push_back(off);
    if (length > 0) out.push_back(length - 1);
    return out;
}

void prefetch_mapped_ranges(const uint8_t* base, const std::vector<MappedRange>& ranges) {
    if (!base) return;
    auto& pool = prefetch_pool();
    const std::vector<MappedRange> pieces = prefetch_pieces(ranges);
    if (pieces.empty()) return;
    std::atomic<uint64_t> sum{0};
    std::lock_guard<std::mutex> run_lock(pool.run_mutex());
    // Captures locals by reference, so all pieces must finish before this function returns.
    auto touch_piece = [&](size_t i) { sum.fetch_add(touch(base + pieces[i].offset, pieces[i].length)); };
    if (pieces.size() == 1 || pool.worker_count() == 0) {
        for (size_t i = 0; i < pieces.size(); ++i) touch_piece(i);
        return;
    }
    pool.run_pooled_locked(pieces.size(), touch_piece);
}

}  // namespace vxg
