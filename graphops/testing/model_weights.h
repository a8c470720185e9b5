#pragma once
// Test support for the model fixtures: seeded random values, weights as a ggml type holds
// them, and the row and column slices of a rank's share.

#include <cstdint>
#include <random>
#include <vector>

namespace vxg_test {

// n values uniform in offset +- scale.
std::vector<float> random_values(std::mt19937& rng, size_t n, float scale, float offset = 0.0f);
// n values uniform in +- scale from their own generator.
std::vector<float> seeded_values(size_t n, uint32_t seed, float scale = 1.0f);
// The values a weight of this type holds (rows of row values): stored and read back.
std::vector<float> as_stored(const std::vector<float>& v, int type, int64_t row);
// Rows [first, first + count) of a matrix of rows of width values.
std::vector<float> rows_of(const std::vector<float>& m, int64_t width, int64_t first, int64_t count);
// Columns [first, first + count) of every row.
std::vector<float> columns_of(const std::vector<float>& m, int64_t width, int64_t first, int64_t count);

}  // namespace vxg_test
