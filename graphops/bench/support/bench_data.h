#pragma once
// The data of a benchmark's model: seeded random values and weights of a ggml type, and
// page-aligned copies as a mapped model file gives them (the CPU device reads such
// weights in place instead of copying them for every call).

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "ggml.h"

namespace vxg_bench {

// n values base + uniform(-scale, scale).
std::vector<float> random_floats(std::mt19937& rng, size_t n, float base, float scale);
// rows x ne0 uniform(-scale, scale) values stored as type.
std::vector<uint8_t> random_weight(std::mt19937& rng, ggml_type type, int64_t ne0, int64_t rows, float scale);

class AlignedBytes {
public:
    // A copy of n bytes of src (zeros without src) at a page boundary.
    AlignedBytes(const void* src, size_t n);
    AlignedBytes(AlignedBytes&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; }
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;
    ~AlignedBytes();

    void* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void* data_;
    size_t size_;
};

// The page-aligned host copies a benchmark's model points into, kept as long as the
// store, with every value drawn from the one generator so a model is the same each run.
class HostStore {
public:
    explicit HostStore(std::mt19937& rng) : rng_(rng) {}

    // A kept copy of n bytes of src (zeros without src).
    void* keep(const void* src, size_t n);
    // n values base + uniform(-scale, scale).
    const float* floats(int64_t n, float base, float scale);
    // rows x ne0 uniform(-0.02, 0.02) values stored as type; bytes is its size.
    const void* weight(ggml_type type, int64_t ne0, int64_t rows, size_t& bytes);

private:
    std::mt19937& rng_;
    std::vector<AlignedBytes> mem_;
};

// A weight drawn from a store on first use only, so a model that never needs it
// (a token table most runs skip) does not draw from the generator.
class LazyWeight {
public:
    const void* get(HostStore& store, ggml_type type, int64_t ne0, int64_t rows, uint64_t& bytes) {
        if (!data_) {
            size_t n = 0;
            data_ = store.weight(type, ne0, rows, n);
            bytes_ = n;
        }
        bytes = bytes_;
        return data_;
    }

private:
    const void* data_ = nullptr;
    uint64_t bytes_ = 0;
};

}  // namespace vxg_bench
