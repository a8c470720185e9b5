/*
 * Builds ggml graphs that decode a latent into video frames and encode video frames into a latent,
 * one time chunk after another. Nothing is computed here: the functions add nodes to b.ctx and
 * return the result tensor. Chunks meet in b.cache, where a temporal step leaves its last frames
 * in F16 for the next chunk. Slots are handed out in call order after begin_chunk, so every chunk
 * has to take them in the same order. Whatever does not fit is refused by an exception while the
 * graph is built, with WanVaePlace naming the spot. The last two functions size the graph and its
 * context.
 */
#include "media/wan/wan_vae_graphs.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/env_settings.h"

namespace vxg::wan {

namespace {

// Throwing leaves the half-built graph to the caller. It is used ahead of ggml calls whose own
// assertions would end the process.
[[noreturn]] void refuse(const char* what) { throw WanBuildRefused(what); }

// A convolution without a bias passes through unchanged. The length must match exactly because
// ggml_add repeats its second operand when the sizes divide: 4 bias values on 8 channels would be
// applied twice over without an error.
ggml_tensor* bias_add(WanVaeBuild& b, const VXGWanVaeConv& c, ggml_tensor* y) {
    ggml_tensor* bias = wan_vae_bias(b, c);
    if (!bias) return y;
    if (bias->ne[2] != y->ne[2]) refuse("bias length differs from the output channels");
    return ggml_add(b.ctx, y, bias);
}

ggml_tensor* f32(ggml_context* ctx, ggml_tensor* t) { return ggml_cast(ctx, t, GGML_TYPE_F32); }

// Every frame twice: frame t becomes frames 2t and 2t + 1.
ggml_tensor* double_frames(ggml_context* ctx, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    // The dimension of size 1 is the place for the copy. Joining there gives [W * H * C, 2, T],
    // which lies in memory as frames 0, 0, 1, 1; joining along time would give 0, 1, 0, 1. The
    // reshape needs contiguous data, hence the ggml_cont.
    ggml_tensor* r = ggml_reshape_3d(ctx, ggml_cont(ctx, x), W * H * C, 1, T);
    return ggml_reshape_4d(ctx, ggml_concat(ctx, r, r, 1), W, H, C, 2 * T);
}

// [W, H, C, T] -> [W, 2H, C/2, T]: output row 2h + a, channel c is input row h, channel 2c + a.
ggml_tensor* channel_pairs_to_rows(ggml_context* ctx, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    // Checked first, since C / 2 rounds down and the reshape below would then not hold all values.
    if (C % 2) refuse("odd channel count for a channel-to-row shortcut");
    // Splits the channel 2c + a into a, which runs fastest, and c. Swapping a with the rows puts
    // it right before h, so the last reshape reads the pair as row 2h + a.
    ggml_tensor* r = ggml_reshape_4d(ctx, ggml_cont(ctx, x), W, H, 2, (C / 2) * T);
    r = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, r, W, 2 * H, C / 2, T);
}

// [W, H, 4C, T] -> [2W, 2H, C, T]: pixel (2w + dx, 2h + dy) of channel c is channel 4c + 2dx + dy.
ggml_tensor* unpatchify(ggml_context* ctx, ggml_tensor* x) {
    // With 12 input channels, channel 6 is c = 1, dx = 1, dy = 0 and lands in channel 1 at pixel
    // (2w + 1, 2h). dy is the fastest part of the channel index, so it first merges with the rows
    // and has to be separated again in the second half.
    const int64_t W = x->ne[0], H = x->ne[1], C4 = x->ne[2], T = x->ne[3];
    if (C4 % 4) refuse("unpatchify needs a multiple of 4 channels");
    const int64_t C = C4 / 4;
    // dims (w, h + H dy, dx, c + C t) -> (dx, w, h + H dy, ...)
    ggml_tensor* r = ggml_reshape_4d(ctx, ggml_cont(ctx, x), W, 2 * H, 2, C * T);
    r = ggml_cont(ctx, ggml_permute(ctx, r, 1, 2, 0, 3));
    // dims (dx + 2w, h, dy, ...) -> (dx + 2w, dy, h, ...)
    r = ggml_reshape_4d(ctx, r, 2 * W, H, 2, C * T);
    r = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, r, 2 * W, 2 * H, C, T);
}

// [W, H, C, T] (T even) -> [W, H, 2C, T/2]: channel 2c + a is channel c of frame 2t + a.
ggml_tensor* frame_pairs_to_channels(ggml_context* ctx, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], T = x->ne[3];
    // The frame index splits into a, running fastest, and t. After the swap a comes before the
    // channel, which makes channel 2c + a: frames 2 and 3 of channel 5 become channels 10 and 11
    // of frame 1. An odd T would lose values here, so the caller pads it first.
    ggml_tensor* r = ggml_reshape_4d(ctx, ggml_cont(ctx, x), W * H, C, 2, T / 2);
    r = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
    return ggml_reshape_4d(ctx, r, W, H, 2 * C, T / 2);
}

// Callers decide by tap 0 alone whether the step exists; the loops that follow bind all three
// taps.
void check_temporal(const VXGWanVaeConv& c) {
    for (int i = 0; i < 3; ++i)
        if (!c.tap[i]) refuse("temporal resampler tap missing");
}

// Frames after the first chunk's meet that chunk's in the tap caches and in the result:
// a temporal resampler, which the first chunk passes by, must keep their size (its taps
// are not padded) and channels (out channels per output frame).
void check_temporal_keeps_frames(const WanVaeBuild& b, const VXGWanVaeConv& c, const ggml_tensor* x,
                                 int frames_out) {
    if (c.k < 1 || c.cin < 1 || c.cout < 1) refuse("convolution extents must be positive");
    // Without padding a kernel of k takes k - 1 off each side length: k = 2 would turn frames 8
    // wide into frames 7 wide, which no longer join the first chunk's.
    if (c.k != 1) wan_vae_refuse(b, "kernel is not 1 x 1.");
    const int64_t C = x->ne[2];
    // For upsampling frames_out is 2: 8 input channels need 16 output channels, which are then
    // split over two frames. For downsampling it is 1 and the count must stay the same.
    if (int64_t(c.cout) != frames_out * C)
        wan_vae_refuse(b, "makes " + std::to_string(c.cout) + " channels, not " + (frames_out == 2 ? "twice " : "") +
                              "its " + std::to_string(C) + " input channels.");
    wan_vae_check_conv(b, c, x, 0);
}

// Decoder temporal upsampling of chunk b (x of T' frames): 2T' frames, half the channels.
ggml_tensor* temporal_up(WanVaeBuild& b, const VXGWanVaeConv& c, ggml_tensor* x) {
    check_temporal(c);
    // The slot is taken before the first chunk returns. Otherwise every later step of that chunk
    // would get a slot number one lower than in the following chunks and they would read each
    // other's frames.
    const int slot = b.take_slot();
    if (b.chunk == 0) return x;  // the first latent frame is not doubled in time
    check_temporal_keeps_frames(b, c, x, 2);
    ggml_context* ctx = b.ctx;
    const int64_t T = x->ne[3];
    wan_vae_check_extents(b, "window", {x->ne[0], x->ne[1], x->ne[2], T + 2});
    // The window is two earlier frames and then x. As chunk 0 stores nothing, chunk 1 finds no
    // history and gets two padding frames. With one frame per chunk the windows run [pad, pad,
    // f1], [pad, f1, f2], [f1, f2, f3].
    ggml_tensor* prev = b.cache[slot];
    ggml_tensor* win = prev ? wan_vae_join_frames(b, f32(ctx, prev), x) : wan_pad_ext_compat(ctx, x, 0, 0, 0, 2);
    ggml_tensor* next = nullptr;
    // The next chunk needs the last two frames seen so far. If x has two, they are its own; if it
    // has one, the last cached frame, or padding when there is none, goes before it.
    if (T >= 2) {
        next = wan_frames(ctx, x, T - 2, 2);
    } else if (prev) {
        ggml_tensor* p = f32(ctx, prev);
        next = wan_vae_join_frames(b, wan_frames(ctx, p, p->ne[3] - 1, 1), x);
    } else {
        next = wan_pad_ext_compat(ctx, x, 0, 0, 0, 1);
    }
    b.cache[slot] = ggml_cast(ctx, next, GGML_TYPE_F16);
    ggml_tensor* y = nullptr;
    // A convolution over three frames, written as a sum of three frame-wise ones: output t is tap
    // 0 on window frame t, tap 1 on t + 1 and tap 2 on t + 2. The window has T + 2 frames, so T
    // come out, and tap 2 falls on frame t of x, never on a later one.
    for (int i = 0; i < 3; ++i) {
        ggml_tensor* yi = wan_vae_conv2d(b, wan_vae_tap(b, c, i), wan_frames(ctx, win, i, T), 0, 1);
        y = y ? ggml_add(ctx, y, yi) : yi;
    }
    y = bias_add(b, c, y);
    // The first half of the channels becomes frame 2t and the second half frame 2t + 1. The
    // halving is exact because the check above demanded twice the input channels.
    return ggml_reshape_4d(ctx, ggml_cont(ctx, y), y->ne[0], y->ne[1], y->ne[2] / 2, 2 * T);
}

// Encoder temporal downsampling (stride 2 in time), the last frame carried to the next chunk.
ggml_tensor* temporal_down(WanVaeBuild& b, const VXGWanVaeConv& c, ggml_tensor* x) {
    check_temporal(c);
    ggml_context* ctx = b.ctx;
    const int slot = b.take_slot();
    ggml_tensor* prev = b.cache[slot];
    const int64_t T = x->ne[3];
    // An empty slot marks the first chunk. Its frames pass unchanged and are stored, so that the
    // next chunk can put the last of them before its own.
    if (!prev) {
        b.cache[slot] = ggml_cast(ctx, x, GGML_TYPE_F16);
        return x;
    }
    check_temporal_keeps_frames(b, c, x, 1);
    ggml_tensor* p = f32(ctx, prev);
    ggml_tensor* X = wan_vae_join_frames(b, wan_frames(ctx, p, p->ne[3] - 1, 1), x);
    b.cache[slot] = ggml_cast(ctx, wan_frames(ctx, x, T - 1, 1), GGML_TYPE_F16);
    // Three taps need three frames; fewer would read past the window.
    if (X->ne[3] < 3) refuse("too few frames for a temporal downsampler");
    // Four new frames and the carried one make 5, hence n = 2; two new frames make 3, hence n = 1.
    // For a window of 2 the division would truncate to 0 and still give n = 1, so the check before
    // it cannot be left out.
    const int64_t n = (X->ne[3] - 3) / 2 + 1;
    ggml_tensor* y = nullptr;
    for (int i = 0; i < 3; ++i) {
        // Every second frame from frame i on: with 5 frames and n = 2, tap 0 reads frames 0 and 2,
        // tap 1 reads 1 and 3, tap 2 reads 2 and 4. The view has gaps, so it is copied into
        // contiguous memory for the convolution.
        ggml_tensor* in = ggml_cont(ctx, ggml_view_4d(ctx, X, X->ne[0], X->ne[1], X->ne[2], n, X->nb[1], X->nb[2],
                                                      2 * X->nb[3], i * X->nb[3]));
        ggml_tensor* yi = wan_vae_conv2d(b, wan_vae_tap(b, c, i), in, 0, 1);
        y = y ? ggml_add(ctx, y, yi) : yi;
    }
    return bias_add(b, c, y);
}

// The time chunks' results in order along the frames; refused by name unless their
// frames agree.
ggml_tensor* join_chunks(WanVaeBuild& b, std::vector<ggml_tensor*>& parts, const char* chunk) {
    // Width, height and channels are held against the first part, while the frame counts may
    // differ and are summed. The sum lets the size of the whole result be checked before the parts
    // are joined.
    int64_t frames = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const ggml_tensor* first = parts.front();
        const ggml_tensor* t = parts[i];
        if (t->ne[0] != first->ne[0] || t->ne[1] != first->ne[1] || t->ne[2] != first->ne[2])
            wan_vae_refuse(b, std::string(chunk) + " " + std::to_string(i) + " makes " + std::to_string(t->ne[0]) +
                                  " x " + std::to_string(t->ne[1]) + " x " + std::to_string(t->ne[2]) + " frames, " +
                                  chunk + " 0 " + std::to_string(first->ne[0]) + " x " + std::to_string(first->ne[1]) +
                                  " x " + std::to_string(first->ne[2]) + ".");
        frames += t->ne[3];
    }
    if (!parts.empty())
        wan_vae_check_extents(b, "output", {parts[0]->ne[0], parts[0]->ne[1], parts[0]->ne[2], frames});
    return wan_concat_all(b.ctx, parts, 3);
}

// The middle of both passes: a block, attention over the frame and a block, each named.
ggml_tensor* middle(WanVaeBuild& b, const VXGWanVaeResBlockW& block0, const VXGWanVaeAttnW& attn,
                    const VXGWanVaeResBlockW& block1, ggml_tensor* x) {
    {
        // The braces end each name before the next one begins, so a refusal names just the part
        // being built, as in "middle block 0 shortcut kernel".
        WanVaePlace at(b, "middle block 0");
        x = wan_vae_res_block(b, block0, x);
    }
    {
        WanVaePlace at(b, "middle attention");
        x = wan_vae_attn(b, attn, x);
    }
    WanVaePlace at(b, "middle block 1");
    return wan_vae_res_block(b, block1, x);
}

}  // namespace

// Each latent frame is a chunk of its own. The first gives one output frame; each later one is
// doubled by every temporal upsampler, so two of them give four frames.
ggml_tensor* wan_vae_decode(WanVaeBuild& b, const VXGgmlWanVaeDecodeDesc& d, ggml_tensor* latent) {
    ggml_context* ctx = b.ctx;
    // The post convolution runs over all latent frames at once, before any chunk begins. That is
    // possible only because it spans a single frame and needs nothing from a neighbour.
    if (d.post_conv.kt != 1) refuse("decoder post convolution must be frame-wise");
    if (!d.post_conv.tap[0]) refuse("decoder post convolution missing");
    const bool v2 = d.variant == 2;
    ggml_tensor* p = nullptr;
    {
        WanVaePlace at(b, "post convolution");
        p = wan_vae_causal_conv(b, d.post_conv, latent);
    }
    std::vector<ggml_tensor*> frames;
    for (int64_t bi = 0; bi < latent->ne[3]; ++bi) {
        b.begin_chunk(int(bi));
        ggml_tensor* x = wan_frames(ctx, p, bi, 1);
        if (!d.input_conv.tap[0]) refuse("decoder input convolution missing");
        {
            WanVaePlace at(b, "input convolution");
            x = wan_vae_causal_conv(b, d.input_conv, x);
        }
        x = middle(b, d.mid_block0, d.mid_attn, d.mid_block1, x);
        for (int j = 0; j < 4; ++j) {
            ggml_tensor* s_in = x;
            for (int r = 0; r < 3; ++r) {
                WanVaePlace at(b, "stage " + std::to_string(j) + " block " + std::to_string(r));
                x = wan_vae_res_block(b, d.stages[j][r], x);
            }
            // Four stages have three upsamplers between them; the last stage goes straight to the
            // head.
            if (j == 3) break;
            const VXGWanVaeResample& up = d.upsamplers[j];
            const std::string name = "upsampler " + std::to_string(j);
            if (up.conv[0].tap[0]) {
                WanVaePlace at(b, name + " temporal convolution");
                x = temporal_up(b, up.conv[0], x);
            }
            {
                WanVaePlace at(b, name + " spatial convolution");
                // The factors are checked before ggml_upscale multiplies them.
                wan_vae_check_extents(b, "upscaled input", {x->ne[0], 2, x->ne[1], 2, x->ne[2], x->ne[3]});
                x = ggml_upscale(ctx, x, 2, GGML_SCALE_MODE_NEAREST);
                wan_vae_check_conv(b, up.conv[1], x, 1);
                x = bias_add(b, up.conv[1], wan_vae_conv2d(b, wan_vae_tap(b, up.conv[1], 0), x, 1, 1));
            }
            if (v2) {
                WanVaePlace at(b, name + " shortcut");
                const int64_t W = s_in->ne[0], H = s_in->ne[1], C = s_in->ne[2], T = s_in->ne[3];
                ggml_tensor* u = nullptr;
                // The shortcut has to reach the shape of the main path. The first two stages
                // double the frames. In the first chunk the main path is not doubled, so the first
                // copy is dropped: 2T - 1 is 1 for T = 1.
                if (j <= 1) {
                    wan_vae_check_extents(b, "doubled input", {W, 2, H, 2, C, T, 2});
                    u = ggml_interpolate(ctx, double_frames(ctx, s_in), 2 * W, 2 * H, C, 2 * T,
                                         GGML_SCALE_MODE_NEAREST);
                    if (bi == 0) u = wan_frames(ctx, u, 1, 2 * T - 1);
                } else {
                    // The third stage keeps its frames and halves the channels. The channel pairs
                    // already supply the doubled rows, so the interpolation has only the width
                    // left to double.
                    u = ggml_interpolate(ctx, channel_pairs_to_rows(ctx, s_in), 2 * W, 2 * H, C / 2, T,
                                         GGML_SCALE_MODE_NEAREST);
                }
                x = wan_add_same(b, x, u);
            }
        }
        x = ggml_silu(ctx, wan_vae_norm(b, d.head_norm, x));
        if (!d.head_conv.tap[0]) refuse("decoder head convolution missing");
        {
            WanVaePlace at(b, "head convolution");
            x = wan_vae_causal_conv(b, d.head_conv, x);
        }
        if (v2 && d.patch == 2) x = unpatchify(ctx, x);
        frames.push_back(x);
    }
    return join_chunks(b, frames, "latent frame");
}

// One chunk for the first frame and one for each started group of four after it: T = 5 gives 7 / 4
// + 1 = 2, T = 6 gives 8 / 4 + 1 = 3.
int wan_vae_encode_chunk_count(int64_t T) { return int(std::max<int64_t>((T + 2) / 4, 0) + 1); }

// Chunk g starts at 4g - 3: for T = 6 the ranges are [0, 1), [1, 5) and [5, 6). The first range
// ignores T, so T must be at least 1, and g must stay below the chunk count or the range comes out
// empty or reversed.
WanFrameRange wan_vae_encode_chunk(int64_t T, int g) {
    if (g == 0) return {0, 1};
    return {4 * int64_t(g) - 3, std::min<int64_t>(4 * int64_t(g) + 1, T)};
}

// The first chunk's single frame passes the temporal steps unchanged and fills their caches; later
// chunks are shortened against it. The chunks therefore have to be built in order.
ggml_tensor* wan_vae_encode(WanVaeBuild& b, const VXGgmlWanVaeEncodeDesc& d, ggml_tensor* video) {
    ggml_context* ctx = b.ctx;
    const bool v2 = d.variant == 2;
    const int64_t T = video->ne[3];
    std::vector<ggml_tensor*> parts;
    const int chunks = wan_vae_encode_chunk_count(T);
    for (int g = 0; g < chunks; ++g) {
        b.begin_chunk(g);
        const WanFrameRange fr = wan_vae_encode_chunk(T, g);
        if (!d.input_conv.tap[0]) refuse("encoder input convolution missing");
        ggml_tensor* x = wan_frames(ctx, video, fr.first, fr.end - fr.first);
        {
            WanVaePlace at(b, "input convolution");
            x = wan_vae_causal_conv(b, d.input_conv, x);
        }
        for (int s = 0; s < 4; ++s) {
            ggml_tensor* s_in = x;
            for (int r = 0; r < 2; ++r) {
                WanVaePlace at(b, "stage " + std::to_string(s) + " block " + std::to_string(r));
                x = wan_vae_res_block(b, d.stages[s][r], x);
            }
            if (s == 3) {
                WanVaePlace at(b, "stage 3 shortcut");
                // No downsampler follows the last stage, so its input already has the shape to be
                // added as it is.
                if (v2) x = wan_add_same(b, x, s_in);
                break;
            }
            const VXGWanVaeResample& down = d.downsamplers[s];
            const std::string name = "downsampler " + std::to_string(s);
            {
                WanVaePlace at(b, name + " spatial convolution");
                // One extra column on the right and one row at the bottom make the unpadded
                // convolution of stride 2 halve exactly: with a 3 x 3 kernel, 16 becomes 17 and
                // (17 - 3) / 2 + 1 = 8, where 16 itself would give 7.
                wan_vae_check_extents(b, "padded input", {x->ne[0] + 1, x->ne[1] + 1, x->ne[2], x->ne[3]});
                x = ggml_pad_ext(ctx, x, 0, 1, 0, 1, 0, 0, 0, 0);
                wan_vae_check_conv(b, down.conv[0], x, 0);
                x = bias_add(b, down.conv[0], wan_vae_conv2d(b, wan_vae_tap(b, down.conv[0], 0), x, 0, 2));
            }
            if (down.conv[1].tap[0]) {
                WanVaePlace at(b, name + " temporal convolution");
                x = temporal_down(b, down.conv[1], x);
            }
            if (v2) {
                WanVaePlace at(b, name + " shortcut");
                ggml_tensor* u = ggml_pool_2d(ctx, s_in, GGML_OP_POOL_AVG, 2, 2, 2, 2, 0, 0);
                if (s == 1 || s == 2) {
                    // Frames are folded in pairs, so an odd count gets one more. The first chunk's
                    // single frame becomes 2 and folds back to 1, which matches temporal_down
                    // passing it through; four frames fold to 2, as its stride gives.
                    if (u->ne[3] % 2) u = wan_pad_ext_compat(ctx, u, 0, 0, 0, 1);
                    u = frame_pairs_to_channels(ctx, u);
                }
                x = wan_add_same(b, x, u);
            }
        }
        x = middle(b, d.mid_block0, d.mid_attn, d.mid_block1, x);
        x = ggml_silu(ctx, wan_vae_norm(b, d.head_norm, x));
        if (!d.head_conv.tap[0] || !d.quant_conv.tap[0]) refuse("encoder head or quant convolution missing");
        {
            WanVaePlace at(b, "head convolution");
            x = wan_vae_causal_conv(b, d.head_conv, x);
        }
        {
            WanVaePlace at(b, "quant convolution");
            x = wan_vae_causal_conv(b, d.quant_conv, x);
        }
        // Must come before the view, which would otherwise reach past the channels that exist.
        if (d.z < 1 || d.z > x->ne[2]) refuse("latent channels outside the quant convolution's output");
        // Keeps the first z channels of the quant convolution's output. The skipped channels leave
        // gaps between frames, so the view is copied to be contiguous.
        x = ggml_cont(ctx, ggml_view_4d(ctx, x, x->ne[0], x->ne[1], d.z, x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0));
        parts.push_back(x);
    }
    return join_chunks(b, parts, "time chunk");
}

int64_t wan_vae_node_budget(int64_t W, int64_t H, int64_t f, int64_t chunks) {
    // Floating point, because W * H * f may not fit 64 bits for extreme sizes; the cap of 2^20 is
    // applied before the cast back to an integer. The quotient is rounded up, so a small frame
    // counts as 1.
    const long double area = (long double)W * (long double)H;
    int64_t est = int64_t(std::min<long double>((area * f + 399359) / 399360, 1 << 20));
    if (auto v = env_value("VX_WAN_VAE_GEMM_MAX_MB")) {
        const long long mb = std::strtoll(v->c_str(), nullptr, 10);
        // Multiplies by 384 / mb rounded up: mb = 100 gives 483 / 100 = 4, mb = 383 gives 2. Text
        // that is no number reads as 0 and, like values outside the range, leaves the estimate
        // alone.
        if (mb >= 1 && mb <= 383) est *= (mb + 383) / mb;
    }
    // The estimate is held between 1 and 64, so a chunk gets from 4096 to 262144 nodes; three
    // small chunks get 12288.
    return std::min<int64_t>(std::max<int64_t>(est, 1), 64) * chunks * 4096;
}

// Counts the graph and the tensor headers but no tensor data, which therefore needs memory
// elsewhere. There is room for 8192 tensors more than nodes, since leaves such as weights need
// headers too, and 16 MiB to spare.
size_t wan_vae_context_bytes(int64_t nodes) {
    return ggml_graph_overhead_custom(size_t(nodes + 4096), false) + size_t(nodes + 8192) * ggml_tensor_overhead() +
           (size_t(16) << 20);
}

}  // namespace vxg::wan
