#pragma once
// Overflow-checked sums of products for byte spans: once any step overflows the sum
// reads as INT64_MAX, which no caller-declared byte count can reach.

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace vxg {

class SpanSum {
public:
    SpanSum& add(int64_t a) {
        overflow_ = overflow_ || __builtin_add_overflow(value_, a, &value_);
        return *this;
    }
    SpanSum& add_product(int64_t a, int64_t b) {
        int64_t p = 0;
        overflow_ = overflow_ || __builtin_mul_overflow(a, b, &p);
        return add(p);
    }
    SpanSum& multiply(int64_t a) {
        overflow_ = overflow_ || __builtin_mul_overflow(value_, a, &value_);
        return *this;
    }
    bool overflowed() const { return overflow_; }
    int64_t value() const { return overflow_ ? std::numeric_limits<int64_t>::max() : value_; }

private:
    int64_t value_ = 0;
    bool overflow_ = false;
};

// The product of non-negative factors into out; false when one is negative or the
// product leaves int64.
inline bool checked_product(std::initializer_list<int64_t> factors, int64_t& out) {
    SpanSum p;
    p.add(1);
    for (int64_t f : factors) {
        if (f < 0) return false;
        p.multiply(f);
    }
    out = p.value();
    return !p.overflowed();
}

// checked_product as an unsigned size: UINT64_MAX, which no memory holds, when it fails.
inline uint64_t product_or_max(std::initializer_list<int64_t> factors) {
    int64_t n = 0;
    return checked_product(factors, n) ? uint64_t(n) : std::numeric_limits<uint64_t>::max();
}

// Whether ggml makes a tensor of these extents with element_bytes per element: ggml
// asserts when the product of its extents above 1 leaves int64 (by its own strict rule,
// which passes over an extent of 0), and a byte count past int64 would wrap where it
// sizes a buffer.
inline bool tensor_extents_fit(std::initializer_list<int64_t> ne, int64_t element_bytes) {
    if (element_bytes < 1) return false;
    int64_t n = 1;
    for (int64_t e : ne) {
        if (e < 0) return false;
        if (e <= 1) continue;
        if (std::numeric_limits<int64_t>::max() / e <= n) return false;
        n *= e;
    }
    int64_t bytes = 0;
    return checked_product({n, element_bytes}, bytes);
}

// Whether [offset, offset + length) lies within [0, limit), without overflow.
inline bool range_within(int64_t offset, int64_t length, int64_t limit) {
    return offset >= 0 && length >= 0 && offset <= limit && length <= limit - offset;
}

}  // namespace vxg
