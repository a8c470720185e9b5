// Key rows and visibility mask of the paged-attention graphs.
#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "runtime/attention/paged_attention.h"

namespace vxg {

int64_t paged_attn_rounded_rows(int64_t kv_len, int32_t head_dim) {
    // Rounds up to a multiple of 256: 100 becomes 355 / 256 * 256 = 256, and 256 stays as it is.
    if (head_dim == 512 || head_dim == 576) return (kv_len + 255) / 256 * 256;
    return kv_len;
}

int64_t paged_attn_bucket(int64_t kv_len, int32_t head_dim) {
    const int64_t rows = paged_attn_rounded_rows(kv_len, head_dim);
    int64_t bucket = 64;
    while (bucket < rows) bucket *= 2;
    return bucket;
}

void fill_paged_attn_mask(std::vector<uint16_t>& mask, const PagedSeq& s, int64_t cols) {
    const uint16_t neg_inf = ggml_fp32_to_fp16(-INFINITY);
    mask.assign(size_t(s.q_len) * size_t(cols), ggml_fp32_to_fp16(0.0f));
    for (int64_t r = 0; r < s.q_len; ++r) {
        uint16_t* row = mask.data() + r * cols;
        const int64_t p = int64_t(s.p0) + r;
        // Keys after the position or past the live length are hidden.
        const int64_t end = std::clamp<int64_t>(std::min<int64_t>(p + 1, s.kv_len), 0, cols);
        // At position 10 with 16 keys, end is 11. A negative position clamps it to 0 and hides the
        // whole row.
        std::fill(row + end, row + cols, neg_inf);
        // p - window is the newest key that has dropped out: window 4 at position 10 hides keys 0
        // to 6. While it is negative, nothing has dropped out yet.
        if (s.window >= 1 && p - s.window >= 0) {
            const int64_t last = std::min<int64_t>(p - s.window, cols - 1);
            std::fill(row, row + last + 1, neg_inf);
        }
    }
}

}  // namespace vxg
