// Kinds 9, 11, 13 and 14: the sparse-attention masks and the key gather. Kinds 13 and 14
// split their items (result elements, rows) among the calling threads.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "deepseek/ops/ggml_ops_dsv4_fused_cpu.h"

namespace vxg_dsv4 {

namespace {

// Builds half-float attention masks, in which minus infinity closes a column, and gathers key
// rows. block_max reduces each row of scores to one value per block, in the blocks-by-rows layout
// that block_mask reads as its scores beside a list of selected blocks. Both take ith and nth and
// write disjoint parts of dst, so threads need no lock, while the other two functions fill dst in
// a single call.
const ggml_fp16_t kF16MinusInf = 0xFC00;
const ggml_fp16_t kF16Zero = 0x0000;

ggml_fp16_t* f16(const ggml_tensor* t) { return static_cast<ggml_fp16_t*>(t->data); }
const float* f32(const ggml_tensor* t) { return static_cast<const float*>(t->data); }
const int32_t* i32(const ggml_tensor* t) { return static_cast<const int32_t*>(t->data); }

}  // namespace

// Selected indices count from the end of the prefix: with W 10 and prefix 4, index 2 restores
// column 6, while index 6 would land on column 10 and is dropped.
void vxg_dsv4_cpu_topk_mask(ggml_tensor* dst, int32_t prefix) {
    const ggml_tensor* base = dst->src[0];
    const ggml_tensor* sel = dst->src[1];
    const int64_t W = base->ne[0], rows = base->ne[1], K = sel->ne[0];
    const int64_t C = std::min<int64_t>(std::max<int32_t>(prefix, 0), W);
    for (int64_t r = 0; r < rows; ++r) {
        const ggml_fp16_t* in = f16(base) + r * W;
        ggml_fp16_t* out = f16(dst) + r * W;
        for (int64_t c = 0; c < W; ++c) out[c] = c < C ? in[c] : kF16MinusInf;
        for (int64_t j = 0; j < K; ++j) {
            const int64_t f = i32(sel)[r * K + j];
            // Copying from base instead of writing zero keeps closed whatever base already closes.
            if (f >= 0 && C + f < W) out[C + f] = in[C + f];
        }
    }
}

// With prefix 2 and ids {5, 0}, result rows 0 and 1 come from pre, and rows 2 and 3 are rows 5 and
// 0 of cache.
void vxg_dsv4_cpu_kgather(ggml_tensor* dst, int32_t prefix) {
    const ggml_tensor* pre = dst->src[0];
    const ggml_tensor* cache = dst->src[1];
    const ggml_tensor* ids = dst->src[2];
    const int64_t n = dst->ne[0], rows = dst->ne[2];
    // Has to come before the divisions by n.
    if (n < 1) return;
    const int64_t pre_rows = ggml_nelements(pre) / n, cache_rows = ggml_nelements(cache) / n;
    for (int64_t i = 0; i < rows; ++i) {
        const ggml_fp16_t* src;
        if (i < prefix) {
            GGML_ASSERT(i < pre_rows);
            src = f16(pre) + i * n;
        } else {
            GGML_ASSERT(i - prefix < ggml_nelements(ids));
            const int32_t id = i32(ids)[i - prefix];
            GGML_ASSERT(id >= 0 && id < cache_rows);
            src = f16(cache) + int64_t(id) * n;
        }
        std::memcpy(f16(dst) + i * n, src, size_t(n) * sizeof(ggml_fp16_t));
    }
}

void block_max(ggml_tensor* dst, const vxg_dsv4_fused_desc* d, int ith, int nth) {
    const ggml_tensor* src = dst->src[0];
    const int32_t* forced = i32(dst->src[1]);
    const int64_t width = src->ne[0], blocks = dst->ne[0], rows = dst->ne[1];
    // The block count rounds up: width 23 in blocks of 5 gives 5 blocks, the last with 3 columns.
    GGML_ASSERT(d->i0 > 0 && blocks == (width + d->i0 - 1) / d->i0);
    GGML_ASSERT(src->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src) && ggml_is_contiguous(dst));
    const int64_t B = d->i0;
    float* out = static_cast<float*>(dst->data);
    for (int64_t o = ith; o < blocks * rows; o += nth) {
        const int64_t r = o / blocks, b = o % blocks;
        float v = -INFINITY;
        // With B 5, forced column 12 sets block 2 to plus infinity; a negative column or one past
        // the last block forces nothing.
        if (forced[r] >= 0 && forced[r] / B == b) {
            v = INFINITY;
        } else {
            const float* s = f32(src) + r * width;
            for (int64_t c = b * B; c < std::min(b * B + B, width); ++c)
                if (s[c] > v) v = s[c];  // NaN never compares greater
        }
        out[o] = v;
    }
}

void block_mask(ggml_tensor* dst, const vxg_dsv4_fused_desc* d, int ith, int nth) {
    const ggml_tensor* scores = dst->src[0];
    const ggml_tensor* selected = dst->src[1];
    GGML_ASSERT(d->i0 > 0 && dst->type == GGML_TYPE_F16);
    GGML_ASSERT(scores->type == GGML_TYPE_F32 && selected->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_contiguous(scores) && ggml_is_contiguous(selected) && ggml_is_contiguous(dst));
    const int64_t B = d->i0, width = dst->ne[0], rows = dst->ne[1];
    const int64_t blocks = scores->ne[0], K = selected->ne[0];
    // One thread owns a whole row, since the fill with minus infinity must finish before that
    // row's blocks are opened.
    for (int64_t r = ith; r < rows; r += nth) {
        ggml_fp16_t* out = f16(dst) + r * width;
        for (int64_t c = 0; c < width; ++c) out[c] = kF16MinusInf;
        for (int64_t j = 0; j < K; ++j) {
            const int64_t p = i32(selected)[r * K + j];
            if (p < 0 || p >= blocks) continue;
            const float s = f32(scores)[r * blocks + p];
            // A block without usable scores, which block_max leaves at minus infinity, stays
            // closed even when selected.
            if (s == -INFINITY || std::isnan(s)) continue;
            for (int64_t c = p * B; c < std::min(p * B + B, width); ++c) out[c] = kF16Zero;
        }
    }
}

}  // namespace vxg_dsv4
