/*
 * Computes the expected decoder and encoder outputs with direct loops in double precision, reading
 * weights straight from the descriptors' host arrays. decode and encode split time into chunks,
 * run each through the residual, attention and resampling blocks, and join the results along time.
 * Temporal layers find their earlier input in Streams by call order alone, so each chunk must
 * start with begin_chunk and then reach the same layers in the same order. Stored history is
 * rounded to F16, while frames of the current chunk keep full precision.
 */
#include "testing/wan_vae_reference.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace vxg_test::wan_ref {

Vid from_floats(const std::vector<float>& f, int64_t W, int64_t H, int64_t C, int64_t T) {
    Vid x(W, H, C, T);
    // The loop runs over the video's size, so f must hold at least W * H * C * T values.
    for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = f[i];
    return x;
}

Vid frames(const Vid& x, int64_t t0, int64_t n) {
    Vid y(x.W, x.H, x.C, n);
    // Time is the slowest index, so a run of frames is one contiguous block; t0 + n must not
    // exceed x.T.
    const size_t per = size_t(x.W * x.H * x.C);
    std::copy(x.v.begin() + t0 * per, x.v.begin() + (t0 + n) * per, y.v.begin());
    return y;
}

Vid concat_t(const Vid& a, const Vid& b) {
    // Lets callers grow a result from a default Vid, whose width, height and channels are all
    // zero. Otherwise both sides must agree in those three.
    if (a.T == 0) return b;
    Vid y(b.W, b.H, b.C, a.T + b.T);
    std::copy(a.v.begin(), a.v.end(), y.v.begin());
    std::copy(b.v.begin(), b.v.end(), y.v.begin() + a.v.size());
    return y;
}

Vid add(const Vid& a, const Vid& b) {
    Vid y = a;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i];
    return y;
}

Vid silu(const Vid& x) {
    Vid y = x;
    for (double& v : y.v) v = v / (1.0 + std::exp(-v));
    return y;
}

double tap_value(const VXGWanVaeConv& c, int i, int64_t kx, int64_t ky, int64_t ci, int64_t co) {
    // kx runs fastest, then ky, ci and co. With k = 3 and cin = 2, element (1, 2, 1, 1) is 1 + 3 *
    // (2 + 3 * (1 + 2)) = 34.
    const size_t idx = size_t(kx + c.k * (ky + c.k * (ci + int64_t(c.cin) * co)));
    if (c.weight_type == 1) return ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(c.tap[i])[idx]);
    return static_cast<const float*>(c.tap[i])[idx];
}

Vid conv2d(const VXGWanVaeConv& c, int tap, const Vid& x, int pad, int stride) {
    // Width 4 with k = 3, pad 1 and stride 1 stays 4; width 17 with pad 0 and stride 2 becomes 8.
    const int64_t OW = (x.W + 2 * pad - c.k) / stride + 1, OH = (x.H + 2 * pad - c.k) / stride + 1;
    Vid y(OW, OH, c.cout, x.T);
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t co = 0; co < c.cout; ++co)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    double s = 0.0;
                    for (int64_t ci = 0; ci < c.cin; ++ci)
                        for (int64_t ky = 0; ky < c.k; ++ky) {
                            const int64_t iy = oy * stride + ky - pad;
                            // Skipping a position outside the frame has the same effect as reading
                            // a zero there.
                            if (iy < 0 || iy >= x.H) continue;
                            for (int64_t kx = 0; kx < c.k; ++kx) {
                                const int64_t ix = ox * stride + kx - pad;
                                if (ix < 0 || ix >= x.W) continue;
                                s += tap_value(c, tap, kx, ky, ci, co) * x.at(ix, iy, ci, t);
                            }
                        }
                    y.at(ox, oy, co, t) = s;
                }
    return y;
}

Vid add_bias(const VXGWanVaeConv& c, Vid y) {
    if (!c.bias) return y;
    for (int64_t t = 0; t < y.T; ++t)
        for (int64_t co = 0; co < y.C; ++co)
            for (int64_t h = 0; h < y.H; ++h)
                for (int64_t w = 0; w < y.W; ++w) y.at(w, h, co, t) += c.bias[co];
    return y;
}

Vid round_f16(const Vid& x) {
    Vid y = x;
    // The round trip drops what F16 cannot hold: 0.1 comes back as about 0.099976.
    for (double& v : y.v) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v)));
    return y;
}

Vid& Streams::next() {
    // A layer's stream is created empty on the first chunk that reaches it. Growing the vector can
    // move its elements, so a returned reference must not be used after a later call to next.
    if (cursor == history.size()) history.emplace_back();
    return history[cursor++];
}

namespace {

// Frame t of the stream's whole input (zero before its start), as a one-frame video.
Vid frame_or_zero(const Vid& all, int64_t t, const Vid& like) {
    // Only the shape of like is used here; t must stay below all.T.
    if (t < 0) return Vid(like.W, like.H, like.C, 1);
    return frames(all, t, 1);
}

}  // namespace

Vid causal_conv(const VXGWanVaeConv& c, const Vid& x, Streams& s) {
    const int pad = c.k == 3 ? 1 : 0;
    // Frame-wise convolutions use tap 0 alone and claim no stream, so they do not shift the order
    // of the temporal layers.
    if (c.kt != 3) return add_bias(c, conv2d(c, 0, x, pad, 1));
    Vid& hist = s.next();
    const Vid all = concat_t(hist, x);
    const int64_t base = hist.T;
    Vid y;
    for (int64_t t = 0; t < x.T; ++t) {
        Vid ft;
        for (int i = 0; i < 3; ++i) {
            // Tap 2 reads the current frame and tap 0 the one two earlier. With one stored frame
            // and t = 0 the taps read frames -1, 0 and 1, the first of them zero.
            Vid part = conv2d(c, i, frame_or_zero(all, base + t + i - 2, x), pad, 1);
            ft = ft.T ? add(ft, part) : part;
        }
        y = concat_t(y, ft);
    }
    // Later chunks see these frames rounded, although this chunk used them unrounded.
    hist = concat_t(hist, round_f16(x));
    // The bias goes in once, after the three taps are summed, which is why conv2d leaves it out.
    return add_bias(c, y);
}

Vid norm(const VXGWanVaeNorm& n, const Vid& x) {
    Vid y = x;
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t h = 0; h < x.H; ++h)
            for (int64_t w = 0; w < x.W; ++w) {
                double ss = 0.0;
                for (int64_t c = 0; c < x.C; ++c) ss += x.at(w, h, c, t) * x.at(w, h, c, t);
                // Each position is divided by its root mean square over the channels: (3, 4) gives
                // about (0.849, 1.131) before gamma. The small constant keeps an all-zero position
                // at zero instead of dividing by zero.
                const double r = 1.0 / std::sqrt(ss / double(x.C) + 1e-12);
                for (int64_t c = 0; c < x.C; ++c) y.at(w, h, c, t) = x.at(w, h, c, t) * r * n.gamma[c];
            }
    return y;
}

Vid res_block(const VXGWanVaeResBlockW& r, const Vid& x, Streams& s) {
    // Without a shortcut the input is added as it is, so conv2 must then return x's channel count.
    // The shortcut runs first and would claim the block's first stream if it were temporal.
    const Vid sc = r.shortcut.tap[0] ? causal_conv(r.shortcut, x, s) : x;
    Vid h = causal_conv(r.conv1, silu(norm(r.norm1, x)), s);
    h = causal_conv(r.conv2, silu(norm(r.norm2, h)), s);
    return add(h, sc);
}

Vid attn(const VXGWanVaeAttnW& a, const Vid& x) {
    const int64_t C = x.C, P = x.W * x.H;
    Vid n = norm(a.norm, x);
    // Attention joins positions within one frame only and needs no stream. Starting from a copy of
    // x supplies the residual, to which the projection is added below.
    Vid y = x;
    for (int64_t t = 0; t < x.T; ++t) {
        std::vector<double> q(size_t(P * C)), k(size_t(P * C)), v(size_t(P * C));
        for (int64_t p = 0; p < P; ++p)
            for (int64_t o = 0; o < 3 * C; ++o) {
                double s = a.qkv_b[o];
                for (int64_t c = 0; c < C; ++c) s += a.qkv_w[o * C + c] * n.at(p % x.W, p / x.W, c, t);
                // With C = 8, output 10 falls in the key range and lands in its channel 2.
                std::vector<double>& dst = o < C ? q : o < 2 * C ? k : v;
                dst[size_t(p * C + o % C)] = s;
            }
        for (int64_t p = 0; p < P; ++p) {
            std::vector<double> w(static_cast<size_t>(P));
            double mx = -1e300;
            for (int64_t j = 0; j < P; ++j) {
                double s = 0.0;
                for (int64_t c = 0; c < C; ++c) s += q[size_t(p * C + c)] * k[size_t(j * C + c)];
                w[size_t(j)] = s / std::sqrt(double(C));
                mx = std::max(mx, w[size_t(j)]);
            }
            double z = 0.0;
            // Subtracting the largest score first makes the biggest term exp(0) = 1, so nothing
            // overflows and z is at least 1; the softmax itself is unchanged.
            for (double& e : w) z += (e = std::exp(e - mx));
            std::vector<double> o(size_t(C), 0.0);
            for (int64_t j = 0; j < P; ++j)
                for (int64_t c = 0; c < C; ++c) o[size_t(c)] += w[size_t(j)] / z * v[size_t(j * C + c)];
            for (int64_t co = 0; co < C; ++co) {
                double s = a.proj_b[co];
                for (int64_t c = 0; c < C; ++c) s += a.proj_w[co * C + c] * o[size_t(c)];
                y.at(p % x.W, p / x.W, co, t) += s;
            }
        }
    }
    return y;
}

namespace {

Vid upscale2(const Vid& x) {
    Vid y(2 * x.W, 2 * x.H, x.C, x.T);
    for (int64_t t = 0; t < y.T; ++t)
        for (int64_t c = 0; c < y.C; ++c)
            for (int64_t h = 0; h < y.H; ++h)
                for (int64_t w = 0; w < y.W; ++w) y.at(w, h, c, t) = x.at(w / 2, h / 2, c, t);
    return y;
}

// Sum over the three taps of a resampler's temporal convolution at frames i of win.
Vid temporal_taps(const VXGWanVaeConv& c, const std::vector<Vid>& win) {
    Vid y;
    for (int i = 0; i < 3; ++i) {
        // No padding is applied, so width and height survive only with k = 1.
        Vid part = conv2d(c, i, win[size_t(i)], 0, 1);
        y = y.T ? add(y, part) : part;
    }
    return add_bias(c, y);
}

}  // namespace

Vid decode(const VXGgmlWanVaeDecodeDesc& d) {
    std::vector<float> lat(d.latent, d.latent + int64_t(d.W) * d.H * d.C * d.T);
    Streams s;
    // This covers all latent frames at once, before the first chunk begins. With kt = 1, as
    // TinyDecoder builds it, it claims no stream.
    const Vid p = causal_conv(d.post_conv, from_floats(lat, d.W, d.H, d.C, d.T), s);
    Vid out;
    // Each chunk is one latent frame. With two temporal upsamplers the first yields 1 frame and
    // later ones 4, so T = 3 gives 1 + 4 + 4 = 9.
    for (int64_t b = 0; b < d.T; ++b) {
        s.begin_chunk();
        Vid x = causal_conv(d.input_conv, frames(p, b, 1), s);
        x = res_block(d.mid_block1, attn(d.mid_attn, res_block(d.mid_block0, x, s)), s);
        for (int j = 0; j < 4; ++j) {
            const Vid s_in = x;
            for (int r = 0; r < 3; ++r) x = res_block(d.stages[j][r], x, s);
            if (j == 3) break;
            const VXGWanVaeResample& up = d.upsamplers[j];
            if (up.conv[0].tap[0]) {
                // The stream is claimed on chunk 0 too, although it stays empty, so that later
                // layers keep their places.
                Vid& hist = s.next();
                // Chunk 0 skips the temporal step and its frame is not recorded, so chunk 1 still
                // sees zeros before its first frame.
                if (b > 0) {
                    const Vid all = concat_t(hist, x);
                    Vid y;
                    for (int64_t t = 0; t < x.T; ++t) {
                        std::vector<Vid> win;
                        for (int i = 0; i < 3; ++i) win.push_back(frame_or_zero(all, hist.T + t + i - 2, x));
                        const Vid ft = temporal_taps(up.conv[0], win);
                        // Channels [0, C') make frame 2t, [C', 2C') frame 2t + 1.
                        const int64_t Ch = ft.C / 2;
                        Vid two(ft.W, ft.H, Ch, 2);
                        for (int64_t a = 0; a < 2; ++a)
                            for (int64_t c = 0; c < Ch; ++c)
                                for (int64_t h = 0; h < ft.H; ++h)
                                    for (int64_t w = 0; w < ft.W; ++w) two.at(w, h, c, a) = ft.at(w, h, c + a * Ch, 0);
                        y = concat_t(y, two);
                    }
                    // This must follow the loop, which uses hist.T as the offset of the current
                    // chunk.
                    hist = concat_t(hist, round_f16(x));
                    x = y;
                }
            }
            x = add_bias(up.conv[1], conv2d(up.conv[1], 0, upscale2(x), 1, 1));
            if (d.variant == 2) {
                Vid u;
                if (j <= 1) {
                    // The shortcut repeats each value twice in width, height and time, keeping the
                    // channels.
                    u = Vid(2 * s_in.W, 2 * s_in.H, s_in.C, 2 * s_in.T);
                    for (int64_t t = 0; t < u.T; ++t)
                        for (int64_t c = 0; c < u.C; ++c)
                            for (int64_t h = 0; h < u.H; ++h)
                                for (int64_t w = 0; w < u.W; ++w) u.at(w, h, c, t) = s_in.at(w / 2, h / 2, c, t / 2);
                    // Chunk 0 was not doubled in time on the main path, so one of the two copies
                    // is dropped to match its frame count.
                    if (b == 0) u = frames(u, 1, u.T - 1);
                } else {
                    u = Vid(2 * s_in.W, 2 * s_in.H, s_in.C / 2, s_in.T);
                    for (int64_t t = 0; t < u.T; ++t)
                        for (int64_t c = 0; c < u.C; ++c)
                            for (int64_t h = 0; h < u.H; ++h)
                                for (int64_t w = 0; w < u.W; ++w) {
                                    // Pairs of channels become alternate rows, and columns are
                                    // repeated: output channel 1, row 5 reads channel 3, row 2.
                                    u.at(w, h, c, t) = s_in.at(w / 2, h / 2, 2 * c + h % 2, t);
                                }
                }
                x = add(x, u);
            }
        }
        x = causal_conv(d.head_conv, silu(norm(d.head_norm, x)), s);
        if (d.variant == 2 && d.patch == 2) {
            Vid y(2 * x.W, 2 * x.H, x.C / 4, x.T);
            for (int64_t t = 0; t < y.T; ++t)
                for (int64_t c = 0; c < y.C; ++c)
                    for (int64_t h = 0; h < y.H; ++h)
                        for (int64_t w = 0; w < y.W; ++w)
                            y.at(w, h, c, t) = x.at(w / 2, h / 2, 4 * c + 2 * (w % 2) + h % 2, t);
            x = y;
        }
        out = concat_t(out, x);
    }
    return out;
}

Vid encode(const VXGgmlWanVaeEncodeDesc& d) {
    std::vector<float> pix(d.video, d.video + int64_t(d.W) * d.H * d.C * d.T);
    const Vid video = from_floats(pix, d.W, d.H, d.C, d.T);
    Streams s;
    Vid out;
    const int64_t chunks = (d.T + 2) / 4 + 1;
    for (int64_t g = 0; g < chunks; ++g) {
        s.begin_chunk();
        // The ranges are half open: frame 0, then 1 to 4, then 5 to 8, with the last one cut at T.
        const int64_t t0 = g == 0 ? 0 : 4 * g - 3, t1 = g == 0 ? 1 : std::min<int64_t>(4 * g + 1, d.T);
        Vid x = causal_conv(d.input_conv, frames(video, t0, t1 - t0), s);
        for (int st = 0; st < 4; ++st) {
            const Vid s_in = x;
            x = res_block(d.stages[st][1], res_block(d.stages[st][0], x, s), s);
            if (st == 3) {
                if (d.variant == 2) x = add(x, s_in);
                break;
            }
            const VXGWanVaeResample& down = d.downsamplers[st];
            // One zero column on the right and one zero row at the bottom; conv2d could only pad
            // both sides alike. Width 16 becomes 17, then 8 after the stride of 2.
            Vid padded(x.W + 1, x.H + 1, x.C, x.T);
            for (int64_t t = 0; t < x.T; ++t)
                for (int64_t c = 0; c < x.C; ++c)
                    for (int64_t h = 0; h < x.H; ++h)
                        for (int64_t w = 0; w < x.W; ++w) padded.at(w, h, c, t) = x.at(w, h, c, t);
            x = add_bias(down.conv[0], conv2d(down.conv[0], 0, padded, 0, 2));
            if (down.conv[1].tap[0]) {
                Vid& hist = s.next();
                if (hist.T == 0) {
                    // The first chunk passes without temporal filtering, but unlike in decode its
                    // frames are recorded for the next one.
                    hist = round_f16(x);
                } else {
                    // Take the last stored frame before hist grows, or it would be the last frame
                    // of x itself.
                    const Vid X = concat_t(frames(hist, hist.T - 1, 1), x);
                    hist = concat_t(hist, round_f16(x));
                    Vid y;
                    // Windows of three frames advance by two: 1 stored and 4 new frames give 2
                    // outputs, and at the next temporal layer 1 + 2 give 1.
                    for (int64_t m = 0; 2 * m + 2 < X.T; ++m) {
                        std::vector<Vid> win;
                        for (int i = 0; i < 3; ++i) win.push_back(frames(X, 2 * m + i, 1));
                        y = concat_t(y, temporal_taps(down.conv[1], win));
                    }
                    x = y;
                }
            }
            if (d.variant == 2) {
                Vid u(s_in.W / 2, s_in.H / 2, s_in.C, s_in.T);
                // The shortcut averages each 2 x 2 square, matching the halved size of the main
                // path.
                for (int64_t t = 0; t < u.T; ++t)
                    for (int64_t c = 0; c < u.C; ++c)
                        for (int64_t h = 0; h < u.H; ++h)
                            for (int64_t w = 0; w < u.W; ++w)
                                u.at(w, h, c, t) = 0.25 * (s_in.at(2 * w, 2 * h, c, t) + s_in.at(2 * w + 1, 2 * h, c, t) +
                                                           s_in.at(2 * w, 2 * h + 1, c, t) +
                                                           s_in.at(2 * w + 1, 2 * h + 1, c, t));
                if (st == 1 || st == 2) {
                    // A zero frame in front makes the count even, so the single frame of chunk 0
                    // still forms a pair.
                    if (u.T % 2) u = concat_t(Vid(u.W, u.H, u.C, 1), u);
                    Vid m(u.W, u.H, 2 * u.C, u.T / 2);
                    for (int64_t t = 0; t < m.T; ++t)
                        for (int64_t c = 0; c < m.C; ++c)
                            for (int64_t h = 0; h < m.H; ++h)
                                for (int64_t w = 0; w < m.W; ++w) m.at(w, h, c, t) = u.at(w, h, c / 2, 2 * t + c % 2);
                    u = m;
                }
                x = add(x, u);
            }
        }
        x = res_block(d.mid_block1, attn(d.mid_attn, res_block(d.mid_block0, x, s)), s);
        x = causal_conv(d.head_conv, silu(norm(d.head_norm, x)), s);
        x = causal_conv(d.quant_conv, x, s);
        // Only the first d.z channels are returned; the rest of the quant_conv output is dropped.
        Vid z(x.W, x.H, d.z, x.T);
        for (int64_t t = 0; t < z.T; ++t)
            for (int64_t c = 0; c < z.C; ++c)
                for (int64_t h = 0; h < z.H; ++h)
                    for (int64_t w = 0; w < z.W; ++w) z.at(w, h, c, t) = x.at(w, h, c, t);
        out = concat_t(out, z);
    }
    return out;
}

}  // namespace vxg_test::wan_ref
