/*
 * Prepares warming work in two steps: the first tidies the requested ranges into a sorted, joined
 * list, and the second cuts that list into contiguous shares, one per worker. Pieces refer to
 * ranges by index, so a plan is valid only with the merged list it was made from.
 */
#include <algorithm>
#include <cstdint>

#include "deepseek/dsv4_warm.h"

namespace vxg_dsv4 {

std::vector<file_warm_range> merge_file_warm_ranges(std::vector<file_warm_range> ranges) {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const file_warm_range& r) { return r.length == 0; }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end(), [](const file_warm_range& a, const file_warm_range& b) {
        return a.file != b.file ? a.file < b.file : a.offset < b.offset;
    });
    std::vector<file_warm_range> out;
    for (const file_warm_range& r : ranges) {
        if (!out.empty()) {
            file_warm_range& last = out.back();
            const uint64_t last_end = last.offset + last.length;
            const bool same_kind = (last.mapped != nullptr) == (r.mapped != nullptr);
            // Sorted by offset, so r.offset >= last.offset and the displacement is unsigned.
            const bool continues = !r.mapped || !last.mapped ||
                                   uintptr_t(r.mapped) == uintptr_t(last.mapped) + uintptr_t(r.offset - last.offset);
            if (r.file == last.file && same_kind && r.offset <= last_end && continues) {
                // The max keeps a range lying inside the previous one from shortening it: 0-100
                // followed by 10-20 stays 0-100.
                last.length = std::max(last_end, r.offset + r.length) - last.offset;
                continue;
            }
        }
        out.push_back(r);
    }
    return out;
}

file_warm_plan plan_file_warm(const std::vector<file_warm_range>& merged, int32_t threads,
                              uint64_t min_bytes_per_worker) {
    uint64_t total = 0;
    for (const file_warm_range& r : merged) total += r.length;
    if (total == 0) return {};
    const uint64_t m = std::max<uint64_t>(min_bytes_per_worker, 1);
    const uint64_t t = uint64_t(std::max<int32_t>(threads, 1));
    // Rounded up without total + m - 1, which wraps for totals near 2^64.
    const uint64_t wanted = total / m + (total % m != 0 ? 1 : 0);
    const uint64_t workers = std::min(wanted, t);
    // The remainder is spread by the rounding of start: 10 bytes over 3 workers start at 0, 3 and
    // 6, giving shares of 3, 3 and 4.
    const uint64_t q = total / workers, rem = total % workers;
    // rem < workers <= 2^31, so rem * w cannot wrap.
    auto start = [&](uint64_t w) { return w >= workers ? total : q * w + rem * w / workers; };

    file_warm_plan plan(static_cast<size_t>(workers));
    size_t range = 0;
    uint64_t used = 0;
    for (uint64_t w = 0; w < workers; ++w) {
        uint64_t need = start(w + 1) - start(w);
        while (need > 0 && range < merged.size()) {
            // A share may cross ranges and a range may be split. With ranges of 4 and 6 bytes and
            // those shares, worker 1 takes the last byte of the first range and two of the second.
            const uint64_t take = std::min(need, merged[range].length - used);
            if (take > 0) plan[size_t(w)].push_back({uint64_t(range), merged[range].offset + used, take});
            need -= take;
            used += take;
            if (used == merged[range].length) {
                ++range;
                used = 0;
            }
        }
    }
    return plan;
}

}  // namespace vxg_dsv4
