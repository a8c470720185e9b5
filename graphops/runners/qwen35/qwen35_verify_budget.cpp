/*
 * Keeps the memory of cached verification graphs within a byte budget, read once from the
 * environment in MiB. While the entries in use exceed it, the one with the lowest stamp is reset
 * and the total is counted again. The entry passed as keep is spared, and so are uncommitted
 * snapshots while owners exist. A budget of 0 turns eviction off.
 */
#include "runners/qwen35/qwen35_verify_budget.h"

#include <cstdlib>

namespace vxg_q35 {

namespace {
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultMiB = 1536;
}  // namespace

uint64_t parse_q35_verify_budget(const char* value) {
    if (!value || !*value) return kDefaultMiB * kMiB;
    char* end = nullptr;
    const long long mb = std::strtoll(value, &end, 10);
    // Text without a leading number and negative values give the default; "2" gives 2097152 bytes.
    if (end == value || mb < 0) return kDefaultMiB * kMiB;
    // Past any real device: no eviction.
    if (uint64_t(mb) > UINT64_MAX / kMiB) return UINT64_MAX;
    return uint64_t(mb) * kMiB;
}

uint64_t q35_verify_cache_budget_bytes() {
    static const uint64_t budget = parse_q35_verify_budget(std::getenv("VX_Q35_VERIFY_CACHE_BUDGET_MB"));
    return budget;
}

void q35_verify_cache_evict_to_budget(const Q35VerifyCache* keep, uint64_t budget) {
    if (budget == 0) return;
    const bool owners = !g_q35vc->owners.empty();
    for (;;) {
        uint64_t total = 0;
        for (const Q35VerifyCache& e : g_q35vc->entries)
            if (e.in_use) total += e.bytes;
        if (total <= budget) return;
        Q35VerifyCache* victim = nullptr;
        for (Q35VerifyCache& e : g_q35vc->entries) {
            if (!e.in_use || &e == keep) continue;
            if (owners && q35v_cache_has_uncommitted_snapshot(e)) continue;
            if (!victim || e.stamp < victim->stamp) victim = &e;
        }
        // Only spared entries are left, so the total may stay above the budget.
        if (!victim) return;
        reset_q35v_cache_entry(*victim);
    }
}

void q35_verify_cache_evict_to_budget(const Q35VerifyCache* keep) {
    q35_verify_cache_evict_to_budget(keep, q35_verify_cache_budget_bytes());
}

}  // namespace vxg_q35
