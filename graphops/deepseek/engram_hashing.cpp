/*
 * Turns tokens into row ids for the hashed n-gram tables and keeps the compressed-id history that
 * lets a sequence be fed in pieces. Both checks run before the history is resized, so a call they
 * reject leaves it as it was. Each position then looks back through the history, and one running
 * XOR yields the ids of every order from 2 to max_ngram.
 */
#include <limits>
#include <stdexcept>

#include "deepseek/engram_data.h"

namespace vxg_dsv41 {

std::vector<int32_t> engram_data::hash_tokens(const int32_t* tokens, size_t count, size_t start,
                                              std::vector<int32_t>& history) const {
    if (count > std::numeric_limits<size_t>::max() - start || start > history.size())
        throw std::runtime_error("DeepSeek V4.1 Engram history is not contiguous");
    for (size_t i = 0; i < count; ++i)
        if (tokens[i] >= 0 && uint32_t(tokens[i]) >= n_tokens)
            throw std::runtime_error("DeepSeek V4.1 token is out of bounds");

    history.resize(start + count);
    for (size_t i = 0; i < count; ++i) history[start + i] = tokens[i] < 0 ? -1 : int32_t(token_map[size_t(tokens[i])]);

    const size_t n = max_ngram, H = head_count;
    std::vector<int32_t> out(count * (n > 0 ? n - 1 : 0) * H * layers.size(), 0);
    if (layers.empty() || count == 0 || n < 2) return out;

    const uint64_t pad = uint64_t(uint32_t(pad_id));
    for (size_t l = 0; l < layers.size(); ++l) {
        const layer_layout& L = layers[l];
        for (size_t i = 0; i < count; ++i) {
            const size_t p = start + i;
            uint64_t x = 0;
            bool padded = false;
            int32_t* row = &out[(l * count + i) * (n - 1) * H];
            for (size_t k = 0; k < n; ++k) {
                // Padding is sticky: with a pad at p - 1, the token at p - 2 is hashed as a pad
                // too. Testing p < k first keeps p - k from wrapping.
                if (!padded && (p < k || history[p - k] < 0)) padded = true;
                const uint64_t c = padded ? pad : uint64_t(uint32_t(history[p - k]));
                x ^= c * L.multipliers[k];
                if (k == 0) continue;
                for (size_t h = 0; h < H; ++h) {
                    const size_t j = (k - 1) * H + h;
                    row[j] = int32_t(x % L.primes[j] + L.offsets[j]);
                }
            }
        }
    }
    return out;
}

}  // namespace vxg_dsv41
