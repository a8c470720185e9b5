/*
 * Sets up random weights, a clip and a descriptor for the library's encode call, and computes the
 * expected latents in the constructor. The network is an input convolution, two stages of two
 * residual blocks, of which the first also downsamples, and an output norm with two convolutions.
 * The result want gives the latent frame count and the size of out, so the forward pass has to run
 * after the other fields of d are set. error() then compares what the library wrote with that
 * stored result.
 */
#pragma once
// Test support: a tiny MiniMax H3 clip encoder (two causal stages) in host memory, its descriptor,
// and the network computed naively in double.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_video_kit.h"
#include "testing/temp_dir.h"

namespace vxg_test::h3::clip {

struct ClipShape {
    int W = 6, H = 4, T = 5, Q = 3, groups = 2, kt = 3, s = 2, t = 2;
    ggml_type type = GGML_TYPE_F32;
};

struct ClipModel {
    explicit ClipModel(const ClipShape& sh) : w(91, sh.type) {
        clip = w.vector(int64_t(sh.W) * sh.H * 3 * sh.T, -1.0f, 1.0f);
        stages.resize(2);
        stages[0].block1 = block(4, 4, false, sh.kt);
        // The block widens 4 channels to 6, so it needs a shortcut convolution to bring its input
        // to the shape of the sum.
        stages[0].block2 = block(4, 6, true, sh.kt);
        stages[0].downsample = w.conv3d(3, sh.kt, 6, 6, true);
        stages[0].spatial_stride = sh.s, stages[0].temporal_stride = sh.t;
        // The last stage leaves downsample zeroed, and reference() takes the null weight as no
        // downsampling.
        stages[1].block1 = block(6, 6, false, sh.kt);
        stages[1].block2 = block(6, 6, false, sh.kt);
        d.size = 272;
        d.stages = 2;
        d.clip_in = clip;
        d.conv_in = w.conv3d(3, sh.kt, 3, 4, true);
        d.stage_table = stages.data();
        d.out_norm_scale = w.vector(6, 0.8f, 1.2f);
        d.out_norm_shift = w.vector(6, -0.1f, 0.1f);
        d.conv_out = w.conv3d(3, sh.kt, 6, 5, true);
        // It yields 4 channels, of which the Q = 3 first are kept.
        d.final_conv = w.conv3d(1, 2, 5, 4, true);  // only its first kernel is used
        d.width = sh.W, d.height = sh.H, d.frames = sh.T, d.out_channels = sh.Q, d.groups = sh.groups;
        d.eps = 1e-5f;
        // Reads the sizes, groups and eps from d, so it must stay below the lines that set them.
        want = reference(-1);
        d.latent_frames = int32_t(want.t);
        out.assign(want.v.size(), 0.0f);
        d.out = out.data();
    }

    VXGH3ResBlock3d block(int64_t in, int64_t out_c, bool shortcut, int kt) {
        VXGH3ResBlock3d b{};
        b.norm1_scale = w.vector(in, 0.8f, 1.2f);
        b.norm1_shift = w.vector(in, -0.1f, 0.1f);
        // norm2 has a scale but no shift, whose pointer stays null from b{}.
        b.norm2_scale = w.vector(out_c, 0.8f, 1.2f);
        b.conv1 = w.conv3d(3, kt, in, out_c, true);
        b.conv2 = w.conv3d(3, kt, out_c, out_c, false);
        if (shortcut) b.shortcut = w.conv3d(1, 1, in, out_c, true);
        return b;
    }

    static h3::Map conv(const VXGH3Conv3d& c, h3::Map x, int s, int t, bool pad) {
        // A 3x3 kernel needs one pixel on every side to keep the size. The downsampling call
        // passes pad = false and is padded by one on a single side per axis: a width of 6 becomes
        // 7, which holds (7 - 3) / 2 + 1 = 3 steps.
        if (pad) x = h3::reflect(x, 1, 1, 1, 1);
        else if (s == 2) x = h3::reflect(x, 0, 1, 0, 1);
        return h3::causal_conv(c.weight, c.type, c.bias, c.kw, c.kh, c.kt, c.out_channels, x, s, t);
    }
    static h3::Map first(const VXGH3Conv3d& c, const h3::Map& x) {
        // Passing 1 in place of c.kt limits the convolution to the first temporal kernel, so
        // final_conv with kt = 2 acts within single frames.
        return h3::causal_conv(c.weight, c.type, c.bias, c.kw, c.kh, 1, c.out_channels, x, 1, 1);
    }
    h3::Map norm(const h3::Map& x, const float* scale, const float* shift) const {
        return h3::norm_silu(x, d.groups, d.eps, scale, shift);
    }
    h3::Map run_block(const VXGH3ResBlock3d& b, const h3::Map& x) const {
        h3::Map h = conv(b.conv1, norm(x, b.norm1_scale, b.norm1_shift), 1, 1, true);
        h = conv(b.conv2, norm(h, b.norm2_scale, b.norm2_shift), 1, 1, true);
        // Without a shortcut the input itself is the other summand, which requires equal input and
        // output channels.
        h3::Map s = b.shortcut.weight ? first(b.shortcut, x) : x;
        h3::add(s, h);
        return s;
    }

    // The kept channels of the network in double; the whole activation at a probe point.
    h3::Map reference(int probe) const {
        h3::Map x = conv(d.conv_in, h3::map_of(clip, d.width, d.height, 3, d.frames), 1, 1, true);
        // Only probe 0 stops early; other values run the whole network.
        if (probe == 0) return x;
        for (const VXGH3EncStage3d& st : stages) {
            x = run_block(st.block2, run_block(st.block1, x));
            if (st.downsample.weight) x = conv(st.downsample, x, st.spatial_stride, st.temporal_stride, false);
        }
        x = conv(d.conv_out, norm(x, d.out_norm_scale, d.out_norm_shift), 1, 1, true);
        if (d.final_conv.weight) x = first(d.final_conv, x);
        // Channels from out_channels upwards are dropped, so out_channels must not exceed what the
        // last convolution gives.
        h3::Map kept(x.w, x.h, d.out_channels, x.t);
        for (int64_t f = 0; f < x.t; ++f)
            for (int64_t c = 0; c < kept.c; ++c)
                for (int64_t y = 0; y < x.h; ++y)
                    for (int64_t i = 0; i < x.w; ++i) kept.at(i, y, c, f) = x.at(i, y, c, f);
        return kept;
    }

    // want is not recomputed, so a change to d or the weights after construction needs a new
    // reference first.
    double error() const { return h3::rel_error(out.data(), want.v); }

    h3::ConvWeights w;
    const float* clip = nullptr;
    std::vector<VXGH3EncStage3d> stages;
    h3::Map want;
    std::vector<float> out;
    VXGgmlMiniMaxH3VideoVaeEncode3DDesc d{};
};

}  // namespace vxg_test::h3::clip
