#pragma once
// Zeroed floats in aligned caller memory, as the zero-copy wraps and device copies want.
// Header only, so every target that takes a fixture of test support has it.

#include <algorithm>
#include <cstddef>
#include <memory>

#include "graphops.h"

namespace vxg_test {

class AlignedFloats {
public:
    explicit AlignedFloats(size_t n = 0, size_t offset = 0) : n_(n), offset_(offset) {
        if (n == 0) return;
        p_.reset(static_cast<float*>(VXGgml_AlignedAlloc((n + offset) * sizeof(float))));
        std::fill(p_.get(), p_.get() + n + offset, 0.0f);
    }
    float* data() const { return p_.get() + offset_; }
    size_t size() const { return n_; }
    float* begin() const { return data(); }
    float* end() const { return data() + n_; }

private:
    struct Free {
        void operator()(float* p) const { VXGgml_AlignedFree(p); }
    };
    std::unique_ptr<float, Free> p_;
    size_t n_ = 0, offset_ = 0;
};

}  // namespace vxg_test
