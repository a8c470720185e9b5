// The vendor convolution service on its stand-in: results against ggml's convolution on
// the CPU backend and a double loop, argument refusals, the graph cache and the buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graphops.h"
#include "platform/gpu_device.h"
#include "platform/mps_graph_conv.h"
#include "testing/test_backend.h"

namespace {

// One convolution's extents and the sizes that follow from them. The divisions are only meaningful
// when the padded input is at least as large as the kernel.
struct Geometry {
    int kw, kh, ic, oc, iw, ih, batch, stride, pad;
    bool f16;
    // Rounds down: input 11, kernel 4, stride 2 and no padding give 7/2+1 = 4, and the last input
    // column is never read.
    int ow() const { return (iw + 2 * pad - kw) / stride + 1; }
    int oh() const { return (ih + 2 * pad - kh) / stride + 1; }
    size_t input_count() const { return size_t(batch) * ic * ih * iw; }
    size_t kernel_count() const { return size_t(oc) * ic * kh * kw; }
    size_t output_count() const { return size_t(batch) * oc * oh() * ow(); }
};

// Holds the same kernel in both element types, so one reference calculation serves the F32 and the
// F16 run.
struct Operands {
    std::vector<float> input, kernel;
    std::vector<ggml_fp16_t> kernel_f16;
    // The pointer leads into this object's vectors, so the object must outlive the call that uses
    // it.
    const void* kernel_ptr(bool f16) const {
        return f16 ? static_cast<const void*>(kernel_f16.data()) : static_cast<const void*>(kernel.data());
    }
};

// Values in [-1, 1); the F16 case keeps kernel values representable in F16.
Operands make_operands(const Geometry& g) {
    // Seeded from the geometry, so that a case gets the same data on each run; kSmall starts from
    // 12345 + 93 + 14 + 5 = 12457.
    uint32_t state = 12345u + uint32_t(g.kw * 31 + g.ic * 7 + g.iw);
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Divided by 2^23 they lie in [0, 2), and
        // subtracting 1 moves them to [-1, 1).
        return float(state >> 8) / float(1u << 23) - 1.0f;
    };
    Operands o;
    for (size_t i = 0; i < g.input_count(); ++i) o.input.push_back(next());
    for (size_t i = 0; i < g.kernel_count(); ++i) {
        // Rounds to F16 first and widens that back, so both vectors hold exactly equal numbers and
        // the kernel adds no conversion error of its own.
        o.kernel_f16.push_back(ggml_fp32_to_fp16(next()));
        o.kernel.push_back(ggml_fp16_to_fp32(o.kernel_f16.back()));
    }
    return o;
}

double as_f16(double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(v))); }

// Plain convolution in double; scale receives the sum of |terms| per output.
std::vector<double> reference(const Geometry& g, const Operands& o, std::vector<double>* scale) {
    // The sum of magnitudes serves as the error measure: when large terms cancel, the result is
    // small but the rounding error still follows the size of the terms.
    std::vector<double> y(g.output_count(), 0.0);
    scale->assign(g.output_count(), 0.0);
    for (int n = 0; n < g.batch; ++n)
        for (int oc = 0; oc < g.oc; ++oc)
            for (int oy = 0; oy < g.oh(); ++oy)
                for (int ox = 0; ox < g.ow(); ++ox) {
                    // Row-major position with the batch outermost and the width innermost, the
                    // layout the service writes.
                    const size_t out = ((size_t(n) * g.oc + oc) * g.oh() + oy) * g.ow() + ox;
                    for (int ic = 0; ic < g.ic; ++ic)
                        for (int ky = 0; ky < g.kh; ++ky)
                            for (int kx = 0; kx < g.kw; ++kx) {
                                // With stride 3 and padding 2, output row 0 starts at input row -2
                                // and output row 1 at input row 1.
                                const int iy = oy * g.stride - g.pad + ky, ix = ox * g.stride - g.pad + kx;
                                // Padding counts as zeros, so positions outside the input add
                                // nothing and can be skipped.
                                if (iy < 0 || iy >= g.ih || ix < 0 || ix >= g.iw) continue;
                                double x = o.input[((size_t(n) * g.ic + ic) * g.ih + iy) * g.iw + ix];
                                // An F16 run takes its input through F16. Rounding it here as well
                                // leaves mainly the rounding of the result for the tolerance to
                                // cover.
                                if (g.f16) x = as_f16(x);
                                const double w = o.kernel[((size_t(oc) * g.ic + ic) * g.kh + ky) * g.kw + kx];
                                y[out] += x * w;
                                (*scale)[out] += std::fabs(x * w);
                            }
                }
    return y;
}

// ggml_conv_2d on a CPU backend of the test's own.
std::vector<float> ggml_cpu_conv(const Geometry& g, const Operands& o) {
    // The last parameter keeps tensor data out of the context, which therefore needs room only for
    // up to 64 tensor descriptions and the graph.
    ggml_init_params params{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // ggml lists the width first, which describes the same bytes as the outermost-first layout of
    // the operands, so they can be uploaded unchanged.
    ggml_tensor* k = ggml_new_tensor_4d(ctx, g.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, g.kw, g.kh, g.ic, g.oc);
    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, g.iw, g.ih, g.ic, g.batch);
    ggml_tensor* y = ggml_conv_2d(ctx, k, x, g.stride, g.stride, g.pad, g.pad, 1, 1);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Follows the building of the graph, so that the intermediate tensors of ggml_conv_2d get
    // memory too. The uploads below need it in turn.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_backend_tensor_set(k, o.kernel_ptr(g.f16), 0, ggml_nbytes(k));
    ggml_backend_tensor_set(x, o.input.data(), 0, ggml_nbytes(x));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(ggml_nelements(y));
    EXPECT_EQ(out.size(), g.output_count());
    ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    // The buffer goes before the backend it came from, and the context with the tensor
    // descriptions last.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

// Passes the output extents derived from g, so out must have room for g.output_count() values.
bool run(const Geometry& g, const Operands& o, float* out) {
    return vxg_mps_conv2d(o.kernel_ptr(g.f16), g.f16 ? 1 : 0, g.kw, g.kh, g.ic, g.oc, o.input.data(), g.iw, g.ih,
                          g.batch, g.stride, g.pad, out, g.ow(), g.oh());
}

// Padding 1 with a 3x3 kernel keeps the 5x4 input extents, so the output has 2 x 4 x 5 = 40
// values.
const Geometry kSmall{3, 3, 2, 2, 5, 4, 1, 1, 1, false};

// Availability is decided once per process: each case in a fresh child.
struct AvailabilityCase {
    const char* name;
    const char* env;  // null: unset
    vxg::platform::GpuDeviceStandin device;
    bool available;
};

TEST(MpsConv2dAvailability, Table) {
    const AvailabilityCase cases[] = {
        {"unset", nullptr, {}, true},
        {"1", "1", {}, true},
        {"empty", "", {}, true},
        {"0", "0", {}, false},
        {"07", "07", {}, false},
        {"no device", nullptr, {false, {}, false}, false},
        {"no queue", nullptr, {true, {}, true}, false},
    };
    // The child returns a different code for each failed step, and the parent reports it with the
    // name of the row.
    for (const AvailabilityCase& c : cases) {
        const int code = vxg_test::run_in_child([&] {
            if (c.env) setenv("VX_WAN_VAE_MPS_CONV", c.env, 1);
            else unsetenv("VX_WAN_VAE_MPS_CONV");
            // Has to precede the first call of the service, because that call chooses the device
            // and the choice then stays.
            vxg::platform::gpu_device_standin_configure(c.device);
            if (vxg_mps_conv2d_available() != c.available) return 1;
            const Operands o = make_operands(kSmall);
            // The value 7 marks untouched output; a refused call must leave it in place.
            std::vector<float> out(kSmall.output_count(), 7.0f);
            // The convolution itself has to agree with the reported availability, not just the
            // query.
            if (run(kSmall, o, out.data()) != c.available) return 2;
            if (!c.available && out[0] != 7.0f) return 3;
            return 0;
        });
        EXPECT_EQ(code, 0) << c.name;
    }
}

TEST(MpsConv2dAvailability, DecidedOnce) {
    // Uses a child so that the service has made no decision yet when the variable is cleared.
    EXPECT_EQ(vxg_test::run_in_child([] {
                  unsetenv("VX_WAN_VAE_MPS_CONV");
                  if (!vxg_mps_conv2d_available()) return 1;
                  setenv("VX_WAN_VAE_MPS_CONV", "0", 1);
                  if (!vxg_mps_conv2d_available()) return 2;
                  const Operands o = make_operands(kSmall);
                  std::vector<float> out(kSmall.output_count());
                  return run(kSmall, o, out.data()) ? 0 : 3;
              }),
              0);
}

TEST(MpsConv2d, MatchesGgmlAndReference) {
    // The first two rows differ only in the kernel type. The 4x2 kernel on an 11x6 input would
    // expose swapped width and height, and the last row has a kernel larger than its 2x2 input,
    // which fits only through padding: (2+2-3)/1+1 = 2.
    const Geometry cases[] = {
        {3, 3, 4, 5, 9, 7, 2, 1, 1, false}, {3, 3, 4, 5, 9, 7, 2, 1, 1, true}, {1, 1, 3, 2, 5, 5, 1, 1, 0, false},
        {4, 2, 2, 3, 11, 6, 1, 2, 0, false}, {5, 5, 2, 2, 8, 8, 2, 3, 2, true}, {3, 3, 1, 1, 2, 2, 1, 1, 1, false},
    };
    for (const Geometry& g : cases) {
        SCOPED_TRACE(testing::Message() << "kernel " << g.kw << "x" << g.kh << " stride " << g.stride << " pad "
                                        << g.pad << (g.f16 ? " f16" : " f32"));
        const Operands o = make_operands(g);
        // An output that the service leaves unwritten stays NaN and fails the tolerance checks.
        std::vector<float> out(g.output_count(), NAN);
        ASSERT_TRUE(run(g, o, out.data()));
        std::vector<double> scale;
        const std::vector<double> ref = reference(g, o, &scale);
        const std::vector<float> ggml_out = ggml_cpu_conv(g, o);
        ASSERT_EQ(ggml_out.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            // F32: accumulation order only. F16: the result also passes through F16. ggml's
            // im2col holds the input in F16 whatever the kernel type (2^-11 per term), and its
            // F16 product converts an F32 kernel to F16 too (2 x 2^-11 per term at worst).
            const double tol_ref = g.f16 ? 1e-3 * std::fabs(ref[i]) + 1e-5 * scale[i] : 1e-6 * scale[i] + 1e-7;
            // One rounding to F16 costs at most 2^-11, about 4.9e-4, of a value. That gives 5e-4
            // of the scale for an F16 kernel and 1e-3, just above two such roundings, for an F32
            // one.
            const double tol_ggml = (g.f16 ? 1e-3 * std::fabs(ref[i]) + 5e-4 * scale[i] : 1e-3 * scale[i]) + 1e-6;
            ASSERT_NEAR(out[i], ref[i], tol_ref) << "output " << i;
            ASSERT_NEAR(out[i], ggml_out[i], tol_ggml) << "output " << i;
        }
    }
}

TEST(MpsConv2d, RefusedArgumentsLeaveTheOutput) {
    const Operands o = make_operands(kSmall);
    const Geometry g = kSmall;
    // The arguments that vary between rows; kernel height, input height and the F32 kernel type
    // stay those of kSmall.
    struct Refusal {
        const char* name;
        bool no_kernel = false, no_input = false, no_output = false;
        int kw, iw, batch, stride, pad, ow, oh, ic, oc;
    };
    const int ow = g.ow(), oh = g.oh();
    // The rows start from arguments the service accepts and then spoil them. In the row with
    // kernel width 9 the padded input is only 5+2 = 7 wide, so the computed extent is 0 and not
    // the 1 passed in. In the last row the input needs 4 x 2^30 x 2^30 x 4 = 2^64 bytes, one more
    // than 64 bits can count.
    const Refusal cases[] = {
        {"null kernel", true, false, false, 3, 5, 1, 1, 1, ow, oh, 2, 2},
        {"null input", false, true, false, 3, 5, 1, 1, 1, ow, oh, 2, 2},
        {"null output", false, false, true, 3, 5, 1, 1, 1, ow, oh, 2, 2},
        {"stride 0", false, false, false, 3, 5, 1, 0, 1, ow, oh, 2, 2},
        {"padding -1", false, false, false, 3, 5, 1, 1, -1, ow, oh, 2, 2},
        {"kernel width 0", false, false, false, 0, 5, 1, 1, 1, ow, oh, 2, 2},
        {"batch 0", false, false, false, 3, 5, 0, 1, 1, ow, oh, 2, 2},
        {"output width too large", false, false, false, 3, 5, 1, 1, 1, ow + 1, oh, 2, 2},
        {"output height too small", false, false, false, 3, 5, 1, 1, 1, ow, oh - 1, 2, 2},
        {"kernel wider than padded input", false, false, false, 9, 5, 1, 1, 1, 1, oh, 2, 2},
        // Byte counts beyond 64 bits; 32-bit products would wrap to small sizes.
        {"sizes overflow", false, false, false, 3, 5, 1 << 30, 1, 1, ow, oh, 1 << 30, 1 << 30},
    };
    for (const Refusal& r : cases) {
        std::vector<float> out(g.output_count(), 7.0f);
        EXPECT_FALSE(vxg_mps_conv2d(r.no_kernel ? nullptr : o.kernel.data(), 0, r.kw, g.kh, r.ic, r.oc,
                                    r.no_input ? nullptr : o.input.data(), r.iw, g.ih, r.batch, r.stride, r.pad,
                                    r.no_output ? nullptr : out.data(), r.ow, r.oh))
            << r.name;
        // Also holds in the null-output row, where the vector is never handed over.
        for (float v : out) ASSERT_EQ(v, 7.0f) << r.name;
    }
}

TEST(MpsConv2d, PaddingZeroIsAccepted) {
    // Zero is the smallest padding allowed, next to the refused -1. The output shrinks to 3x2.
    const Geometry g{3, 3, 2, 2, 5, 4, 1, 1, 0, false};
    const Operands o = make_operands(g);
    std::vector<float> out(g.output_count());
    EXPECT_TRUE(run(g, o, out.data()));
}

TEST(MpsConv2d, GraphsAreCachedPerKeyAndRebuiltAfterRelease) {
    using vxg::platform::mps_standin_counts;
    // Other tests in this process may have left graphs and buffers behind. Starting from an empty
    // cache lets the live counts below be compared with absolute numbers.
    vxg_mps_conv2d_release();
    const Operands o = make_operands(kSmall);
    std::vector<float> out(kSmall.output_count());
    const int64_t built = mps_standin_counts().graphs_built;
    ASSERT_TRUE(run(kSmall, o, out.data()));
    ASSERT_TRUE(run(kSmall, o, out.data()));
    // Two identical calls, one build: the second found its graph in the cache.
    EXPECT_EQ(mps_standin_counts().graphs_built, built + 1);
    const std::vector<float> first = out;
    Geometry f16 = kSmall;
    // Changes nothing but the kernel type, which must be enough for a separate graph.
    f16.f16 = true;
    ASSERT_TRUE(run(f16, o, out.data()));
    EXPECT_EQ(mps_standin_counts().graphs_built, built + 2);
    EXPECT_EQ(mps_standin_counts().graphs_live, 2);

    vxg_mps_conv2d_release();
    EXPECT_EQ(mps_standin_counts().graphs_live, 0);
    // The release has to free the three staging buffers as well as the graphs.
    EXPECT_EQ(vxg::platform::gpu_device_standin_counts().buffers_live, 0);
    std::vector<float> again(kSmall.output_count(), NAN);
    ASSERT_TRUE(run(kSmall, o, again.data()));
    EXPECT_EQ(mps_standin_counts().graphs_built, built + 3);
    // One buffer each for input, kernel and output, allocated anew by the run after the release.
    EXPECT_EQ(vxg::platform::gpu_device_standin_counts().buffers_live, 3);
    // Compared exactly, since a rebuilt graph on the same operands should repeat the same
    // arithmetic.
    EXPECT_EQ(again, first);
}

TEST(MpsConv2d, StagingBuffersOnlyGrow) {
    // Clears buffers left by other tests, so that the big run alone sets the capacities.
    vxg_mps_conv2d_release();
    const Geometry big{3, 3, 4, 5, 9, 7, 2, 1, 1, false};
    const Operands ob = make_operands(big), os = make_operands(kSmall);
    std::vector<float> out_big(big.output_count()), out_small(kSmall.output_count());
    ASSERT_TRUE(run(big, ob, out_big.data()));
    const int64_t created = vxg::platform::gpu_device_standin_counts().buffers_created;
    // The big run reserved 2016, 720 and 2520 bytes for input, kernel and output. This one needs
    // 160, 144 and 160, so it must not create a buffer.
    ASSERT_TRUE(run(kSmall, os, out_small.data()));
    EXPECT_EQ(vxg::platform::gpu_device_standin_counts().buffers_created, created);
}

}  // namespace
