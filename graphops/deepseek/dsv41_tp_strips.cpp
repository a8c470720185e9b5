// Strip arithmetic of the V4.1 expert executor.

#include <numeric>
#include <stdexcept>

#include "deepseek/tp_executor.h"

namespace vxg_dsv41_tp {

// Deals whole units out evenly and gives the leftover ones to consecutive ranks starting at
// rotation. For total 14, align 2, 3 ranks and rotation 2 there are 7 units: 2 each, the extra one
// to rank 2, so lengths 4, 4, 6.
std::vector<strip> split(int64_t total, int64_t align, int ranks, int rotation) {
    const bool valid_shape = align > 0 && total > 0 && ranks >= 2 && ranks <= 16;
    const int64_t unit = valid_shape ? std::lcm(align, int64_t(2)) : 0;
    if (!valid_shape || total % unit != 0 || total / unit < ranks)
        throw std::runtime_error("Cannot form nonempty aligned V4.1 TP strips");
    const int64_t units = total / unit, base = units / ranks, extra = units % ranks;
    std::vector<strip> out(static_cast<size_t>(ranks));
    int64_t offset = 0;
    for (int i = 0; i < ranks; ++i) {
        // The second modulo keeps turn in 0..ranks-1 when i is below rotation.
        const int64_t turn = ((int64_t(i) - rotation) % ranks + ranks) % ranks;
        const int64_t length = (base + (turn < extra ? 1 : 0)) * unit;
        out[size_t(i)] = {offset, length};
        offset += length;
    }
    return out;
}

std::vector<strip> split_weights(int64_t n, ggml_type type, int ranks, int rotation) {
    int64_t align = ggml_blck_size(type);
    // 64-row units are used only if each rank can get one; otherwise the type's block size
    // applies.
    if ((type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) && n % 64 == 0 && n / 64 >= ranks) align = 64;
    return split(n, align, ranks, rotation);
}

std::vector<strip> split_outputs(int64_t n, int ranks, int rotation) {
    const int64_t align = n % 128 == 0 && n / 128 >= ranks ? 128 : 2;
    return split(n, align, ranks, rotation);
}

}  // namespace vxg_dsv41_tp
