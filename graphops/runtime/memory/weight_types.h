#pragma once
// Which ggml weight types the caller may name, and their row sizes, checked before a
// type code from the caller reaches ggml (whose size helpers assert on bad counts).

#include <cstdint>

namespace vxg {

// ggml's row size of count values of a ggml type up to Q2_0 (42); 0 when the type is
// unknown or removed, or count is not a positive multiple of its block size.
int64_t checked_row_size(int type, int64_t count);
// A ggml type whose rows the CPU kernels can multiply with float activations.
bool weight_type_for_product(int type);
// A ggml type whose rows the CPU kernels can fetch as floats.
bool weight_type_for_rows(int type);

}  // namespace vxg
