/*
 * Builds a two-stage image encoder with random weights and computes its expected output in double.
 * The EncModel constructor fills the stages and the descriptor, runs reference() on them and sizes
 * the output buffer from the result. After the tested encoder has written to that buffer, error()
 * compares it with the stored result.
 */
#pragma once
// Test support: a tiny MiniMax H3 image encoder (two stages, a stride 2 downsample) in host memory,
// its descriptor, and the network computed naively in double.

#include <functional>
#include <string>
#include <vector>

#include "graphops.h"
#include "testing/h3_encoder_kit.h"
#include "testing/h3_video_kit.h"

namespace vxg_test::h3::image {

struct EncShape {
    int W = 8, H = 6, Q = 3, groups = 2;
    bool downsample = true, final_conv = true;
    ggml_type type = GGML_TYPE_F32;
};

struct EncModel {
    explicit EncModel(const EncShape& s) : w(71, s.type) {
        image = w.vector(int64_t(s.W) * s.H * 3, -1.0f, 1.0f);
        stages.resize(2);
        stages[0].block1 = block(4, 4, false);
        stages[0].block2 = block(4, 6, true);
        // Only the first stage can downsample; the second keeps a null weight, which reference()
        // takes as no downsampling.
        if (s.downsample) stages[0].downsample = w.conv(3, 6, 6, true), stages[0].downsample_stride = 2;
        stages[1].block1 = block(6, 6, false);
        stages[1].block2 = block(6, 6, false);
        d.size = 240;
        d.stages = 2;
        d.image_in = image;
        d.conv_in = w.conv(3, 3, 4, true);
        d.stage_table = stages.data();
        d.out_norm_scale = w.vector(6, 0.8f, 1.2f);
        d.out_norm_shift = w.vector(6, -0.1f, 0.1f);
        d.conv_out = w.conv(3, 6, 5, true);
        if (s.final_conv) d.final_conv = w.conv(1, 5, 4, true);
        d.width = s.W, d.height = s.H, d.out_channels = s.Q, d.groups = s.groups, d.eps = 1e-5f;
        // Needs the descriptor and stages complete. The result is kept, so later changes to them
        // do not alter what error() compares with.
        want = reference();
        out.assign(want.v.size(), 0.0f);
        d.out = out.data();
    }

    // A shortcut is needed where in and out_c differ, since the input is added to the result.
    // norm2_shift stays null and conv2 has no bias.
    VXGH3ResBlock block(int64_t in, int64_t out_c, bool shortcut) {
        VXGH3ResBlock b{};
        b.norm1_scale = w.vector(in, 0.8f, 1.2f);
        b.norm1_shift = w.vector(in, -0.1f, 0.1f);
        b.norm2_scale = w.vector(out_c, 0.8f, 1.2f);
        b.conv1 = w.conv(3, in, out_c, true);
        b.conv2 = w.conv(3, out_c, out_c, false);
        if (shortcut) b.shortcut = w.conv(1, in, out_c, true);
        return b;
    }

    static h3::Map conv(const VXGH3Conv& c, const h3::Map& x, int s) {
        return h3::causal_conv(c.weight, c.type, c.bias, c.kw, c.kh, 1, c.out_channels, x, s, 1);
    }
    h3::Map norm(const h3::Map& x, const float* scale, const float* shift) const {
        return h3::norm_silu(x, d.groups, d.eps, scale, shift);
    }
    // Each 3-wide convolution follows a norm and a reflection by 1, which makes up for the 2
    // places the kernel takes off each axis, so h still fits the shortcut.
    h3::Map run_block(const VXGH3ResBlock& b, const h3::Map& x) const {
        h3::Map h = conv(b.conv1, h3::reflect(norm(x, b.norm1_scale, b.norm1_shift), 1, 1, 1, 1), 1);
        h = conv(b.conv2, h3::reflect(norm(h, b.norm2_scale, b.norm2_shift), 1, 1, 1, 1), 1);
        h3::Map s = b.shortcut.weight ? conv(b.shortcut, x, 1) : x;
        h3::add(s, h);
        return s;
    }

    // The kept channels of the network in double.
    h3::Map reference() const {
        h3::Map x = conv(d.conv_in, h3::reflect(h3::map_of(image, d.width, d.height, 3, 1), 1, 1, 1, 1), 1);
        for (const VXGH3EncStage& st : stages) {
            x = run_block(st.block2, run_block(st.block1, x));
            if (!st.downsample.weight) continue;
            // Padding one side per axis takes 8 x 6 to 9 x 7, and a 3-wide kernel at stride 2 then
            // gives 4 x 3.
            if (st.downsample_stride == 2) x = h3::reflect(x, 0, 1, 0, 1);
            x = conv(st.downsample, x, st.downsample_stride);
        }
        x = conv(d.conv_out, h3::reflect(norm(x, d.out_norm_scale, d.out_norm_shift), 1, 1, 1, 1), 1);
        if (d.final_conv.weight) x = conv(d.final_conv, x, 1);
        // Cutting the tail keeps the first out_channels channels, which relies on v storing one
        // whole channel after another. out_channels must not exceed what the last convolution
        // made: 4 with final_conv, 5 without.
        x.v.resize(size_t(x.w * x.h * d.out_channels));
        x.c = d.out_channels;
        return x;
    }

    double error() const { return h3::rel_error(out.data(), want.v); }

    h3::ConvWeights w;
    const float* image = nullptr;
    std::vector<VXGH3EncStage> stages;
    h3::Map want;
    std::vector<float> out;
    VXGgmlMiniMaxH3VideoVaeEncodeDesc d{};
};

}  // namespace vxg_test::h3::image
