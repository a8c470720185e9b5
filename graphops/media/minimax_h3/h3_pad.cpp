// Padding helpers of the MiniMax H3 graphs, built from views and concatenations so that
// every backend that concatenates can run them.
#include "graphops/minimax_h3.h"

#include <vector>

#include "ggml.h"

namespace {

// Contiguous copy of one slice of x along dim 0 or 1 (index i), all other dims kept.
ggml_tensor* slice(ggml_context* ctx, ggml_tensor* x, int dim, int64_t i) {
    const int64_t ne0 = dim == 0 ? 1 : x->ne[0];
    const int64_t ne1 = dim == 1 ? 1 : x->ne[1];
    return ggml_cont(ctx, ggml_view_4d(ctx, x, ne0, ne1, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       size_t(i) * x->nb[dim]));
}

ggml_tensor* join(ggml_context* ctx, const std::vector<ggml_tensor*>& pieces, int dim) {
    ggml_tensor* out = pieces.front();
    for (size_t i = 1; i < pieces.size(); ++i) out = ggml_concat(ctx, out, pieces[i], dim);
    return out;
}

// Mirror images of the edges along dim, the edge itself not repeated.
ggml_tensor* reflect_axis(ggml_context* ctx, ggml_tensor* x, int dim, int before, int after) {
    if (before <= 0 && after <= 0) return x;
    const int64_t n = x->ne[dim];
    std::vector<ggml_tensor*> pieces;
    for (int i = before; i >= 1; --i) pieces.push_back(slice(ctx, x, dim, i));
    pieces.push_back(x);
    for (int i = 0; i < after; ++i) pieces.push_back(slice(ctx, x, dim, n - 2 - i));
    return join(ctx, pieces, dim);
}

// x seen as [W, H, C, frames] through its own strides.
ggml_tensor* reflect_2d(ggml_context* ctx, ggml_tensor* x, int64_t frames, int left, int right, int top,
                        int bottom) {
    if (left <= 0 && right <= 0 && top <= 0 && bottom <= 0) return x;
    ggml_tensor* v = ggml_view_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], frames, x->nb[1], x->nb[2], x->nb[3], 0);
    return reflect_axis(ctx, reflect_axis(ctx, v, 0, left, right), 1, top, bottom);
}

}  // namespace

extern "C" ggml_tensor* h3_reflect_pad(ggml_context* ctx, ggml_tensor* x, int left, int right, int top, int bottom) {
    return reflect_2d(ctx, x, 1, left, right, top, bottom);
}

extern "C" ggml_tensor* h3_reflect_pad_4d(ggml_context* ctx, ggml_tensor* x, int left, int right, int top,
                                          int bottom) {
    return reflect_2d(ctx, x, x->ne[3], left, right, top, bottom);
}

extern "C" ggml_tensor* h3_replicate_pad_1d(ggml_context* ctx, ggml_tensor* x, int left, int right) {
    if (left <= 0 && right <= 0) return x;
    std::vector<ggml_tensor*> pieces;
    ggml_tensor* first = left > 0 ? slice(ctx, x, 0, 0) : nullptr;
    for (int i = 0; i < left; ++i) pieces.push_back(first);
    pieces.push_back(x);
    ggml_tensor* last = right > 0 ? slice(ctx, x, 0, x->ne[0] - 1) : nullptr;
    for (int i = 0; i < right; ++i) pieces.push_back(last);
    return join(ctx, pieces, 0);
}

extern "C" ggml_tensor* h3_causal_pad_front(ggml_context* ctx, ggml_tensor* x, int n) {
    if (n <= 0) return x;
    ggml_tensor* frame = ggml_cont(ctx, ggml_view_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], 1, x->nb[1], x->nb[2],
                                                     x->nb[3], 0));
    ggml_tensor* zero = ggml_scale(ctx, frame, 0.0f);
    std::vector<ggml_tensor*> pieces(size_t(n), zero);
    pieces.push_back(x);
    return join(ctx, pieces, 3);
}
