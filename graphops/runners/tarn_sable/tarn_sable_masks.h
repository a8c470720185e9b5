#pragma once
// Additive F16 masks of the forward's flash attention, filled on the host: a window of
// consecutive cache rows, or a ring cache read whole. Large masks are split by rows.

#include <cstdint>
#include <functional>
#include <vector>

namespace vxg_tarn_sable {

constexpr uint16_t kMaskVisible = 0x0000;
constexpr uint16_t kMaskHidden = 0xFC00;  // F16 minus infinity
// From this many entries a fill runs on several threads.
constexpr int64_t kParallelMaskEntries = int64_t(1) << 21;
constexpr int kMaxMaskThreads = 8;

// mask: rows x kv_len values, row j for the query at position pos + j; column c stands
// for position base + c. Visible: at most min(total - 1, q) and, with window >= 1, at
// least q - window + 1.
void fill_tqs_mask(std::vector<uint16_t>& mask, int kv_len, int rows, int pos, int total, int window, int base);

// kv_len is the ring size and column s ring slot s (position p lives in slot p mod kv_len).
void fill_tqs_ring_mask(std::vector<uint16_t>& mask, int kv_len, int rows, int pos, int window);

// Workers a fill of `elements` entries over `rows` rows uses, with `hw` hardware threads.
int tqs_mask_workers(int rows, int64_t elements, unsigned hw);

// Runs fn(first, end) over [0, rows) in contiguous ranges, on up to 8 threads for large
// element counts. A thread that cannot start raises std::system_error once the started
// ones are joined.
void tqs_parallel_rows(int rows, int64_t elements, const std::function<void(int, int)>& fn);

}  // namespace vxg_tarn_sable
