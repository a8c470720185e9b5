#pragma once
// Test support: the forward of a BertKit encoder in plain loops over double, one
// sequence at a time, from the values the kit wrote.

#include <cstdint>
#include <vector>

#include "testing/bert_kit.h"

namespace vxg_test {

// One unit-length embedding per sequence, n_embd values each, back to back.
std::vector<double> bert_reference(const GgufKit& kit, const BertKitConfig& c,
                                   const std::vector<std::vector<int32_t>>& sequences);

}  // namespace vxg_test
