// The single-convolution entry against a direct convolution in double, its refusals,
// and the vendor-convolution route on Metal against the plain one.
#include "graphops/conv2d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "graphops/control.h"
#include "media/qwen_image/conv2d_graph.h"
#include "platform/mps_graph_conv.h"
#include "runtime/core/backend.h"
#include "runtime/core/runtime_state.h"
#include "testing/conv_reference.h"
#include "testing/graph_test_util.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::ConvShape;

// One convolution to run, with a name for failure messages. Other tests pick entries of the table
// below by index (3 and 5), so new cases belong at its end.
struct ConvCase {
    const char* name;
    ConvShape shape;
    bool bias;
};

// W, H, C, O, kw, kh, stride x/y, pads left/right/top/bottom.
const ConvCase kCases[] = {
    {"k1 s1", {5, 4, 3, 2, 1, 1, 1, 1, 0, 0, 0, 0}, true},
    {"k1 s2", {6, 5, 2, 3, 1, 1, 2, 2, 0, 0, 0, 0}, false},
    {"k3 s1 pad 1", {6, 5, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1}, false},
    {"k3 s2 pad 1", {7, 6, 2, 3, 3, 3, 2, 2, 1, 1, 1, 1}, true},
    {"k3 s1 unpadded", {6, 6, 2, 2, 3, 3, 1, 1, 0, 0, 0, 0}, true},
    {"k3 s2 end pads 8x8", {8, 8, 3, 2, 3, 3, 2, 2, 0, 1, 0, 1}, true},
    {"k3 s1 pads 1,2,0,1", {6, 5, 2, 3, 3, 3, 1, 1, 1, 2, 0, 1}, true},
};

// Owns the buffers that desc points into. Copying it would leave the copy's descriptor pointing at
// the original's vectors, which is why make_data fills one in place.
struct ConvData {
    ConvShape s;
    std::vector<float> input, kernel, bias, output;
    VXGgmlConv2dDesc desc{};
};

// Builds a valid descriptor for the case; tests that need a bad one edit the result.
void make_data(const ConvCase& c, uint32_t seed, ConvData& d) {
    d.s = c.shape;
    const ConvShape& s = d.s;
    // Input, kernel and bias use seed, seed + 1 and seed + 2. run_cases steps the seed by 7, so
    // its cases do not share a seed.
    d.input = vxg_test::seeded_values(size_t(s.W * s.H * s.C), seed);
    d.kernel = vxg_test::seeded_values(size_t(s.kw * s.kh * s.C * s.O), seed + 1);
    if (c.bias) d.bias = vxg_test::seeded_values(size_t(s.O), seed + 2);
    // NaN marks values not yet written; any that remain show up in the comparison, and in a
    // refusal they prove the output was left alone.
    d.output.assign(size_t(s.out_w() * s.out_h() * s.O), NAN);
    VXGgmlConv2dDesc& q = d.desc;
    q = VXGgmlConv2dDesc{};
    q.input = d.input.data();
    q.width = int32_t(s.W);
    q.height = int32_t(s.H);
    q.channels = int32_t(s.C);
    q.weight = d.kernel.data();
    // 0 is GGML_TYPE_F32, the only kernel type the entry takes.
    q.weight_type = 0;
    q.kw = int32_t(s.kw);
    q.kh = int32_t(s.kh);
    q.kernel_in_channels = int32_t(s.C);
    q.out_channels = int32_t(s.O);
    q.weight_bytes = d.kernel.size() * sizeof(float);
    // A null bias means none, so an empty vector must not hand over its data pointer.
    q.bias = d.bias.empty() ? nullptr : d.bias.data();
    q.output = d.output.data();
    q.stride_x = int32_t(s.stride_x);
    q.stride_y = int32_t(s.stride_y);
    q.pad_left = int32_t(s.pad_left);
    q.pad_right = int32_t(s.pad_right);
    q.pad_top = int32_t(s.pad_top);
    q.pad_bottom = int32_t(s.pad_bottom);
    q.size = int32_t(sizeof(VXGgmlConv2dDesc));
}

// Runs every case; returns the first failing case's number (1-based), 0 when all agree
// with the reference. runs_per_call: how far each call must move the stand-in's count.
int run_cases(int64_t runs_per_call) {
    uint32_t seed = 11;
    int number = 0;
    for (const ConvCase& c : kCases) {
        ++number;
        ConvData d;
        make_data(c, seed += 7, d);
        const int64_t runs = vxg::platform::mps_standin_counts().runs;
        if (VXGgml_Conv2dF32(&d.desc) != 1) {
            ADD_FAILURE() << c.name << ": " << VXGgml_GetLastError();
            return number;
        }
        // 100 is added to tell a wrong route from a wrong result: 103 means the third case
        // succeeded but moved the count by the wrong amount.
        if (vxg::platform::mps_standin_counts().runs - runs != runs_per_call) return 100 + number;
        const std::vector<double> want = vxg_test::reference_conv2d(d.s, d.input, d.kernel, d.bias);
        const double err = vxg_test::max_rel_diff(d.output, want);
        // Written as a negated <= so that a NaN error counts as a failure; err > 1e-4 would let it
        // through.
        if (!(err <= 1e-4)) {
            ADD_FAILURE() << c.name << ": relative error " << err;
            return number;
        }
    }
    return 0;
}

// The vendor route is decided once per process: the plain route in a fresh child.
TEST(Conv2dF32Plain, MatchesTheReferenceWithoutTheVendorConvolution) {
    // The variable is set in the child before its backend comes up, so the choice of route made
    // there sees it. No vendor runs are expected, hence the 0 passed to run_cases.
    const int code = vxg_test::run_in_child([] {
        setenv("VX_VAE_MPS_CONV", "0", 1);
        if (!vxg_test::ensure_test_backend()) return 1;
        return run_cases(0);
    });
    EXPECT_EQ(code, 0);
}

// The scale is the largest power of two, at most 1, that brings the peak to 32768 or below. 65536
// x 0.5 is exactly 32768 and passes; 65537 x 0.5 is just above, so it needs 0.25. An infinite or
// NaN peak leaves the input unscaled.
TEST(Conv2dInputScale, PowerOfTwoIntoHalfRange) {
    EXPECT_EQ(vxg::conv_input_scale(100000.0f), 0.25f);
    EXPECT_EQ(vxg::conv_input_scale(65537.0f), 0.25f);
    EXPECT_EQ(vxg::conv_input_scale(65536.0f), 0.5f);
    EXPECT_EQ(vxg::conv_input_scale(32768.0f), 1.0f);
    EXPECT_EQ(vxg::conv_input_scale(INFINITY), 1.0f);
    EXPECT_EQ(vxg::conv_input_scale(NAN), 1.0f);
    EXPECT_EQ(vxg::conv_input_scale(1e30f) * 1e30f <= 32768.0f, true);
    // The peak is taken by magnitude and skips NaN, so -100000 wins here; with nothing but NaN it
    // is 0.
    const float values[] = {NAN, -100000.0f, 3.0f, NAN};
    EXPECT_EQ(vxg::max_abs_value(values, 4), 100000.0f);
    EXPECT_EQ(vxg::max_abs_value(values, 1), 0.0f);
}

class Conv2dF32 : public vxg_test::BackendTest {};

TEST_F(Conv2dF32, MatchesTheReference) {
    // On Metal every convolution here goes to the vendor convolution.
    const bool metal = vxg_test::backend_type() == vxg::kBackendMetal;
    // The expected count also proves the route: on Metal one vendor run per call, elsewhere none.
    EXPECT_EQ(run_cases(metal ? 1 : 0), 0);
}

TEST_F(Conv2dF32, EndPadsGiveFourByFourFromEightByEight) {
    ConvData d;
    make_data(kCases[5], 3, d);
    // The padded extent is 8 + 0 + 1 = 9, and (9 - 3) / 2 + 1 = 4 on both axes.
    EXPECT_EQ(d.s.out_w(), 4);
    EXPECT_EQ(d.s.out_h(), 4);
    ASSERT_EQ(VXGgml_Conv2dF32(&d.desc), 1) << VXGgml_GetLastError();
    EXPECT_STREQ(VXGgml_GetLastError(), "");
    // Every one of the 4 x 4 x 2 values written (the output starts as NaN): F32 sums of
    // 27 products of values below 1, far inside 1e-4.
    EXPECT_LE(vxg_test::max_rel_diff(d.output, vxg_test::reference_conv2d(d.s, d.input, d.kernel, d.bias)), 1e-4);
}

// One bad descriptor: edit changes a valid one, and message is the exact text expected. The
// lambdas capture nothing, so a plain function pointer can hold them.
struct Refusal {
    const char* name;
    void (*edit)(VXGgmlConv2dDesc&);
    const char* message;
};

// The rows start from a 7 x 6 input with 2 channels, a 3 x 3 kernel and pads of 1. A kernel width
// of 12 therefore exceeds the padded 9, and 1 kernel channel differs from 2.
TEST_F(Conv2dF32, RefusesBadDescriptors) {
    const Refusal rows[] = {
        {"size 104", [](VXGgmlConv2dDesc& q) { q.size = 104; }, "Conv2d: bad descriptor."},
        {"F16 kernel", [](VXGgmlConv2dDesc& q) { q.weight_type = 1; }, "Conv2dF32: requires F32 weights."},
        {"kernel in channels", [](VXGgmlConv2dDesc& q) { q.kernel_in_channels = 1; },
         "Conv2dF32: kernel in channels differ from the input channels."},
        {"weight bytes short", [](VXGgmlConv2dDesc& q) { q.weight_bytes -= 4; },
         "Conv2dF32: weight bytes differ from the kernel size."},
        {"weight bytes long", [](VXGgmlConv2dDesc& q) { q.weight_bytes += 4; },
         "Conv2dF32: weight bytes differ from the kernel size."},
        {"weight bytes all ones", [](VXGgmlConv2dDesc& q) { q.weight_bytes = UINT64_MAX; },
         "Conv2dF32: weight bytes differ from the kernel size."},
        {"null input", [](VXGgmlConv2dDesc& q) { q.input = nullptr; },
         "Conv2dF32: input, weight and output are required."},
        {"null weight", [](VXGgmlConv2dDesc& q) { q.weight = nullptr; },
         "Conv2dF32: input, weight and output are required."},
        {"null output", [](VXGgmlConv2dDesc& q) { q.output = nullptr; },
         "Conv2dF32: input, weight and output are required."},
        {"width 0", [](VXGgmlConv2dDesc& q) { q.width = 0; },
         "Conv2dF32: sizes and strides must be at least 1, pads at least 0."},
        {"out channels 0", [](VXGgmlConv2dDesc& q) { q.out_channels = 0; },
         "Conv2dF32: sizes and strides must be at least 1, pads at least 0."},
        {"stride x 0", [](VXGgmlConv2dDesc& q) { q.stride_x = 0; },
         "Conv2dF32: sizes and strides must be at least 1, pads at least 0."},
        {"stride y -1", [](VXGgmlConv2dDesc& q) { q.stride_y = -1; },
         "Conv2dF32: sizes and strides must be at least 1, pads at least 0."},
        {"negative pad", [](VXGgmlConv2dDesc& q) { q.pad_top = -1; },
         "Conv2dF32: sizes and strides must be at least 1, pads at least 0."},
        {"kernel too wide", [](VXGgmlConv2dDesc& q) { q.kw = 12; },
         "Conv2dF32: the kernel is larger than the padded input."},
        // The input fits; zero-padded at both ends it is past int64 bytes. Strides keep
        // the output small.
        {"asymmetric pads past int64",
         [](VXGgmlConv2dDesc& q) {
             // The padded width is about 2^32 and the padded height just over 2^31; with 2
             // channels of 4 bytes that passes 2^66. The huge strides leave an output of only 2 x
             // 2, so the padded input is what gets refused.
             q.width = q.pad_right = q.pad_bottom = q.stride_x = q.stride_y = INT32_MAX;
             // Unpadded, the input stays near 2^31 x 2^27 x 2 x 4 = 2^61 bytes, which still fits
             // in int64.
             q.height = 1 << 27;
         },
         "Conv2dF32: sizes and strides must be at least 1, pads at least 0."},
    };
    // Fresh data for each row, so one edit does not carry over into the next.
    for (const Refusal& r : rows) {
        ConvData d;
        make_data(kCases[3], 5, d);
        r.edit(d.desc);
        EXPECT_EQ(VXGgml_Conv2dF32(&d.desc), 0) << r.name;
        EXPECT_STREQ(VXGgml_GetLastError(), r.message) << r.name;
        for (float v : d.output) ASSERT_TRUE(std::isnan(v)) << r.name << ": output written";
    }
    // Null has to be caught before the size field is read, and gives the same message as a wrong
    // size.
    EXPECT_EQ(VXGgml_Conv2dF32(nullptr), 0);
    EXPECT_STREQ(VXGgml_GetLastError(), "Conv2d: bad descriptor.");
}

}  // namespace
