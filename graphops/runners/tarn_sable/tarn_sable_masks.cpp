/*
 * Fills attention masks with one line of kv_len entries per query row, marking which cache rows
 * that query may see. The two fill functions differ in how a column maps to a cache row, linear
 * from a base or wrapped around a ring. Both go through fill_rows, which sizes the vector and
 * shares the lines out over threads when the mask is large.
 */
#include "runners/tarn_sable/tarn_sable_masks.h"

#include <algorithm>
#include <thread>

namespace vxg_tarn_sable {

namespace {

// With window 4, row 6 sees from row 3 and row 3 from row 0; a window below 1 sets no limit.
int first_visible(int q, int window) { return window >= 1 && q >= window ? q - window + 1 : 0; }

void set_run(uint16_t* row, int from, int count, uint16_t value) { std::fill(row + from, row + from + count, value); }

// Sizes mask to rows x kv_len and fills row j through fill_row(row, q = pos + j).
template <class Row>
void fill_rows(std::vector<uint16_t>& mask, int kv_len, int rows, int pos, Row fill_row) {
    if (kv_len <= 0 || rows <= 0) {
        mask.clear();
        return;
    }
    // resize keeps old entries, so fill_row must write the full line.
    mask.resize(size_t(rows) * size_t(kv_len));
    uint16_t* data = mask.data();
    tqs_parallel_rows(rows, int64_t(rows) * kv_len, [=](int first, int end) {
        for (int j = first; j < end; ++j) fill_row(data + size_t(j) * size_t(kv_len), pos + j);
    });
}

}  // namespace

int tqs_mask_workers(int rows, int64_t elements, unsigned hw) {
    if (elements < kParallelMaskEntries) return 1;
    // hardware_concurrency may return 0 when the count is unknown.
    const int threads = hw <= 1 ? 1 : int(hw);
    return std::max(1, std::min({threads, rows, kMaxMaskThreads}));
}

void tqs_parallel_rows(int rows, int64_t elements, const std::function<void(int, int)>& fn) {
    if (rows <= 0) return;
    const int n = tqs_mask_workers(rows, elements, std::thread::hardware_concurrency());
    if (n == 1) {
        fn(0, rows);
        return;
    }
    // Rounds up: 5 rows over 4 workers give chunks of 2, so the fourth would start at 6 and the
    // loop stops early.
    const int chunk = (rows + n - 1) / n;
    std::vector<std::thread> workers;
    workers.reserve(size_t(n));
    try {
        for (int i = 1; i < n; ++i) {
            const int first = i * chunk, end = std::min((i + 1) * chunk, rows);
            if (first >= end) break;
            workers.emplace_back(fn, first, end);
        }
    } catch (...) {
        // Joinable threads must not reach their destructors.
        for (std::thread& t : workers) t.join();
        throw;
    }
    fn(0, std::min(chunk, rows));
    for (std::thread& t : workers) t.join();
}

void fill_tqs_mask(std::vector<uint16_t>& mask, int kv_len, int rows, int pos, int total, int window, int base) {
    fill_rows(mask, kv_len, rows, pos, [=](uint16_t* row, int q) {
        // Column i stands for row base + i. With base 2, kv_len 6, window 4, total 8 and q 6,
        // columns 1 to 4 are visible, that is rows 3 to 6.
        const int hi = std::min(std::min(total - 1, q) - base, kv_len - 1);
        const int lo = std::max(0, first_visible(q, window) - base);
        if (hi < lo) {
            set_run(row, 0, kv_len, kMaskHidden);
            return;
        }
        set_run(row, 0, lo, kMaskHidden);
        set_run(row, lo, hi - lo + 1, kMaskVisible);
        set_run(row, hi + 1, kv_len - hi - 1, kMaskHidden);
    });
}

void fill_tqs_ring_mask(std::vector<uint16_t>& mask, int kv_len, int rows, int pos, int window) {
    fill_rows(mask, kv_len, rows, pos, [=](uint16_t* row, int q) {
        const int from = first_visible(q, window);
        set_run(row, 0, kv_len, kMaskHidden);
        // With kv_len 8, window 4 and q 9, rows 6 to 9 fill columns 6 and 7, then wrap to 0 and 1.
        const int start = from % kv_len;
        const int count = std::min(kv_len, q + 1 - from);
        const int run = std::min(kv_len - start, count);
        set_run(row, start, run, kMaskVisible);
        if (count > run) set_run(row, 0, count - run, kMaskVisible);
    });
}

}  // namespace vxg_tarn_sable
