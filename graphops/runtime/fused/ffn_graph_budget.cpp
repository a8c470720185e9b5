/*
 * Turns an environment setting into a byte budget, the budget into a row count per slab, and then
 * drives a callback over the rows slab by slab. A budget of zero lets all rows go in one slab.
 * When a slab reports a failed allocation, the slab size is halved for it and for the rest of the
 * call, and the same first row is tried again.
 */
#include "runtime/fused/ffn_graph_budget.h"

#include <cctype>
#include <cstdlib>

#include "runtime/core/last_error.h"

namespace vxg {

namespace {
constexpr uint64_t kDefaultBudget = 512ull << 20;
constexpr uint64_t kBytesPerFeature = 12;
}  // namespace

uint64_t parse_ffn_graph_budget(const char* value) {
    if (!value || !*value) return kDefaultBudget;
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (!std::isdigit(static_cast<unsigned char>(*p))) return kDefaultBudget;
    uint64_t mib = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Tested before multiplying, so the product cannot overflow. The last digit can still pass
        // the cap, as in 17592186044416, and the clamp after the loop catches that.
        if (mib > (UINT64_MAX >> 20) / 10) {
            mib = UINT64_MAX >> 20;  // saturated: skip the remaining digits
            continue;
        }
        mib = mib * 10 + uint64_t(*p - '0');
    }
    if (negative && mib != 0) return kDefaultBudget;
    if (mib > (UINT64_MAX >> 20)) mib = UINT64_MAX >> 20;
    return mib << 20;
}

uint64_t ffn_graph_budget_bytes() {
    static const uint64_t budget = parse_ffn_graph_budget(std::getenv("VX_GGML_FFN_GRAPH_BUDGET_MB"));
    return budget;
}

int64_t ffn_rows_per_slab(uint64_t budget, int64_t cols, int64_t half_dim, int64_t rows) {
    if (budget == 0) return rows;
    // The feature count is taken as 32 bits, as the estimate always was.
    const uint32_t features = uint32_t(cols) + uint32_t(half_dim);
    const uint64_t per_row = uint64_t(features) * kBytesPerFeature;
    // A row larger than the whole budget still has to run, so it gets a slab of its own.
    if (per_row > budget) return 1;
    const uint64_t fit = per_row == 0 ? uint64_t(rows) : budget / per_row;
    return fit < uint64_t(rows) ? int64_t(fit) : rows;
}

int run_ffn_row_slabs(int64_t rows, int64_t rows_per_slab, const FfnSlabFn& slab) {
    int64_t s = rows_per_slab < 1 ? 1 : rows_per_slab;
    for (int64_t r = 0; r < rows;) {
        const int64_t n = rows - r < s ? rows - r : s;
        bool alloc_failed = false;
        if (slab(r, n, alloc_failed)) {
            r += n;
            continue;
        }
        if (s >= 2 && alloc_failed) {
            s /= 2;
            continue;
        }
        return 0;
    }
    // Attempts that a smaller slab made good may have left an error behind, which a successful
    // call must not report.
    clear_last_error();
    return 1;
}

}  // namespace vxg
