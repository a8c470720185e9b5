#pragma once
// Which ggml weight types the caller may name, and their row sizes, checked before a
// type code from the caller reaches ggml (whose size helpers assert on bad counts).

#include <cstdint>

namespace vxg {

// ggml's row size of count values of a ggml type up to Q2_0 (42); 0 when the type is
// unknown or removed, or count is not a positive multiple of its block size.
int64_t checked_row_size(int type, int64_t count);
// Whether bytes hold ne1 rows of ne0 values of the type and the tensor's element count
// stays within int64 (low-bit types hold more elements than bytes, so a count that
// fits in bytes may still overflow ggml's element count).
bool weight_fits_bytes(int type, int64_t ne0, int64_t ne1, int64_t bytes);
// A ggml type whose rows the CPU kernels can multiply with float activations.
bool weight_type_for_product(int type);
// A ggml type whose rows the CPU kernels can fetch as floats.
bool weight_type_for_rows(int type);

}  // namespace vxg
