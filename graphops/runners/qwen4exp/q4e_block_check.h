#pragma once
// Weight tuples are checked against the geometry before any graph is built: a tuple
// whose bytes are not exactly its rows would let a view reach past caller memory.

#include <cstdint>

namespace vxg::q4e {

// Set, of a type ggml multiplies with floats, ne0 a whole number of its blocks, and bytes
// exactly the row size of ne0 elements times rows (times experts).
bool q4e_weight_ok(const void* data, int type, uint64_t bytes, int64_t ne0, int64_t rows, int64_t experts = 1);

}  // namespace vxg::q4e
