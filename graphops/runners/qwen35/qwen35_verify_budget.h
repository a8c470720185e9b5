#pragma once
// The byte budget of the kept verification graphs: after each store the least recently
// used entries are reset until the total fits, sparing the entry just stored and every
// entry that holds an owner's uncommitted snapshot.

#include <cstdint>

#include "runners/qwen35/qwen35_verify_records.h"

namespace vxg_q35 {

// The budget a VX_Q35_VERIFY_CACHE_BUDGET_MB value gives (null: unset); 0 turns eviction off.
uint64_t parse_q35_verify_budget(const char* value);

// The process budget, read from the environment at first use.
uint64_t q35_verify_cache_budget_bytes();

// Under the verification mutex.
void q35_verify_cache_evict_to_budget(const Q35VerifyCache* keep, uint64_t budget);
void q35_verify_cache_evict_to_budget(const Q35VerifyCache* keep);

}  // namespace vxg_q35
