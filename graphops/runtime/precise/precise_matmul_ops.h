#pragma once
// Shared pieces of the precise CPU operators: the split of output elements between
// threads and the fixed-order dot product.

#include <cstdint>

#include "ggml.h"

namespace vxg {

struct ElementRange {
    int64_t begin;
    int64_t end;
};

// Elements [n * ith / nth, n * (ith + 1) / nth): each element is computed by one thread
// from start to end, so results do not depend on the thread count.
inline ElementRange thread_element_range(int64_t n, int ith, int nth) {
    return {n * ith / nth, n * (ith + 1) / nth};
}

// Dot product of a row of a (F32, F16 or BF16, element stride a_nb0) with an F32 row of b
// over k elements, in the precise operators' summation order.
double precise_dot(ggml_type a_type, const char* a_row, size_t a_nb0, const char* b_row, size_t b_nb0, int64_t k);

}  // namespace vxg
