/*
 * Draws reproducible random weights, passes them through a storage type, and cuts row or column
 * ranges from row-major matrices.
 */
#include "testing/model_weights.h"

#include "ggml.h"
#include "testing/moe_reference.h"

namespace vxg_test {

std::vector<float> random_values(std::mt19937& rng, size_t n, float scale, float offset) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    // The caller's generator advances, so repeated calls give new values, whereas seeded_values
    // restarts from its seed.
    for (float& x : v) x = offset + u(rng) * scale;
    return v;
}

std::vector<float> seeded_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    return random_values(rng, n, scale);
}

std::vector<float> as_stored(const std::vector<float>& v, int type, int64_t row) {
    if (type == GGML_TYPE_F32) return v;
    // Encoding and decoding again gives the reference the same rounded weights that the stored
    // type holds.
    const std::vector<uint8_t> bytes = encode_weights(v, type, row);
    std::vector<float> out(v.size());
    ggml_get_type_traits(ggml_type(type))->to_float(bytes.data(), out.data(), int64_t(v.size()));
    return out;
}

std::vector<float> rows_of(const std::vector<float>& m, int64_t width, int64_t first, int64_t count) {
    return std::vector<float>(m.begin() + first * width, m.begin() + (first + count) * width);
}

std::vector<float> columns_of(const std::vector<float>& m, int64_t width, int64_t first, int64_t count) {
    std::vector<float> out;
    // Each row gives count values: width 4, first 1 and count 2 pick indices 1, 2, 5, 6 from two
    // rows.
    for (size_t r = 0; r < m.size() / size_t(width); ++r)
        out.insert(out.end(), m.begin() + int64_t(r) * width + first, m.begin() + int64_t(r) * width + first + count);
    return out;
}

}  // namespace vxg_test
