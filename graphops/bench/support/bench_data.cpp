/*
 * Makes the random weights and inputs of a benchmark and keeps them in aligned memory. Values are
 * drawn as floats, converted to the wanted ggml type, then copied into a store that owns them, so
 * the order of calls on the shared generator decides what each weight holds.
 */
#include "bench/support/bench_data.h"

#include <cstring>

#include "graphops.h"

namespace vxg_bench {

std::vector<float> random_floats(std::mt19937& rng, size_t n, float base, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = base + u(rng);
    return v;
}

std::vector<uint8_t> random_weight(std::mt19937& rng, ggml_type type, int64_t ne0, int64_t rows, float scale) {
    const std::vector<float> f = random_floats(rng, size_t(ne0 * rows), 0.0f, scale);
    // Block types need ne0 to be a multiple of the block size: a Q8_0 row of 64 values takes two
    // 34-byte blocks, 68 bytes.
    std::vector<uint8_t> b(ggml_row_size(type, ne0) * size_t(rows));
    ggml_quantize_chunk(type, f.data(), b.data(), 0, rows, ne0, nullptr);
    return b;
}

AlignedBytes::AlignedBytes(const void* src, size_t n) : data_(VXGgml_AlignedAlloc(n)), size_(n) {
    if (src)
        std::memcpy(data_, src, n);
    else
        std::memset(data_, 0, n);
}

AlignedBytes::~AlignedBytes() { VXGgml_AlignedFree(data_); }

void* HostStore::keep(const void* src, size_t n) {
    mem_.emplace_back(src, n);
    // When the vector grows, its elements move but their allocations don't, so pointers returned
    // earlier stay valid.
    return mem_.back().data();
}

const float* HostStore::floats(int64_t n, float base, float scale) {
    const std::vector<float> f = random_floats(rng_, size_t(n), base, scale);
    return static_cast<const float*>(keep(f.data(), f.size() * sizeof(float)));
}

const void* HostStore::weight(ggml_type type, int64_t ne0, int64_t rows, size_t& bytes) {
    const std::vector<uint8_t> b = random_weight(rng_, type, ne0, rows, 0.02f);
    bytes = b.size();
    return keep(b.data(), b.size());
}

}  // namespace vxg_bench
