#pragma once
// Pages in ranges of a memory-mapped file before they are copied to a device.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxg {

struct MappedRange {
    size_t offset = 0;
    size_t length = 0;
};

constexpr size_t kPrefetchPieceBytes = 4u * 1024 * 1024;

// The pieces of at most 4 MiB that the ranges are cut into (zero-length ranges skipped).
std::vector<MappedRange> prefetch_pieces(const std::vector<MappedRange>& ranges);

// Touches one byte of every 4 KiB page of each range, and each range's last byte.
void prefetch_mapped_ranges(const uint8_t* base, const std::vector<MappedRange>& ranges);

// The byte offsets a piece's touch reads (exposed for tests).
std::vector<size_t> prefetch_touch_offsets(size_t length);

}  // namespace vxg
