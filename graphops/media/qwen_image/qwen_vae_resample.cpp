#include "media/qwen_image/qwen_vae_resample.h"

#include "runtime/core/backend.h"
#include "runtime/memory/span_math.h"

namespace vxg {

namespace {

// Zero frames in front of x [P, B, 1, C] on its frame axis: [P, B, frames + 1, C].
ggml_tensor* prepend_zero_frames(ggml_context* ctx, ggml_tensor* x, int64_t frames) {
    ggml_tensor* padded = ggml_pad_ext(ctx, x, 0, 0, 0, 0, int(frames), 0, 0, 0);
    if (backend_supports_op(padded)) return padded;
    ggml_tensor* zeros = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], frames, x->ne[3]);
    return ggml_concat(ctx, ggml_fill(ctx, zeros, 0.0f), x, 2);
}

}  // namespace

bool vae_average_down_ok(const ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels) {
    if (r < 1 || t < 1 || out_channels < 1 || x->ne[3] != 1) return false;
    if (x->ne[0] % r != 0 || x->ne[1] % r != 0) return false;
    if (!tensor_extents_fit({r, r, t, x->ne[2]}, 4) || !tensor_extents_fit({x->ne[0], x->ne[1], t, x->ne[2]}, 4))
        return false;
    return (r * r * t * x->ne[2]) % out_channels == 0;
}

ggml_tensor* vae_average_down(ggml_context* ctx, ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels) {
    const int64_t w = x->ne[0] / r, h = x->ne[1] / r, c = x->ne[2];
    // [r (j), w (X), H C] -> [X, j, (i, Y, c)]
    ggml_tensor* a = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, r, w, x->ne[1] * c), 1, 0, 2, 3));
    // [X, (j, i), Y, c] -> [X, Y, (j, i), c]
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, a, w, r * r, h, c), 0, 2, 1, 3));
    a = ggml_reshape_4d(ctx, a, w * h, r * r, 1, c);
    if (t > 1) a = prepend_zero_frames(ctx, a, t - 1);
    const int64_t group = r * r * t * c / out_channels;
    // [P, G, O] -> [G, P, O]: one mean per row of G values.
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_cont(ctx, a), w * h, group, out_channels), 1, 0,
                                    2, 3));
    return ggml_reshape_3d(ctx, ggml_mean(ctx, a), w, h, out_channels);
}

bool vae_duplicate_up_ok(const ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels) {
    if (r < 1 || t < 1 || out_channels < 1 || x->ne[3] != 1) return false;
    if (!tensor_extents_fit({r, r, t, out_channels}, 4) ||
        !tensor_extents_fit({x->ne[0], x->ne[1], r, r, t, out_channels}, 4))
        return false;
    return (r * r * t * out_channels) % x->ne[2] == 0;
}

ggml_tensor* vae_duplicate_up(ggml_context* ctx, ggml_tensor* x, int64_t r, int64_t t, int64_t out_channels) {
    const int64_t w = x->ne[0], h = x->ne[1], c = x->ne[2];
    const int64_t repeats = r * r * t * out_channels / c;
    // [P, 1, C] repeated to [P, R, C]: channel c gives channels c R .. c R + R - 1.
    ggml_tensor* a = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, x, w * h, 1, c), w * h, repeats, c, 1);
    a = ggml_reshape_4d(ctx, a, w * h, r * r, t, out_channels);
    ggml_tensor* last = ggml_view_4d(ctx, a, w * h, r * r, 1, out_channels, a->nb[1], a->nb[2], a->nb[3],
                                     size_t(t - 1) * a->nb[2]);
    // [X, Y, (j, i), o] -> [X, (j, i), Y, o]
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, last), w, h, r * r, out_channels), 0, 2,
                                    1, 3));
    // [X, j, (i, Y, o)] -> [j, X, (i, Y, o)]
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, a, w, r, r * h * out_channels), 1, 0, 2, 3));
    return ggml_reshape_3d(ctx, a, w * r, h * r, out_channels);
}

}  // namespace vxg
