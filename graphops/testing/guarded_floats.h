#pragma once
// Test support: floats in caller memory that ends where an unreadable page begins, so a
// library read past the last of them faults in every build, not only under a sanitizer.

#include <cstddef>
#include <vector>

namespace vxg_test {

class GuardedFloats {
public:
    explicit GuardedFloats(const std::vector<float>& values);
    ~GuardedFloats();
    GuardedFloats(const GuardedFloats&) = delete;
    GuardedFloats& operator=(const GuardedFloats&) = delete;

    // Null for no values.
    const float* data() const { return data_; }

private:
    void* base_ = nullptr;
    size_t bytes_ = 0;
    float* data_ = nullptr;
};

}  // namespace vxg_test
