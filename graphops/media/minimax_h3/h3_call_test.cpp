// Weight binding of the MiniMax H3 entries: small weights copied per call, larger ones
// held by the rank's cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "graphops.h"
#include "media/minimax_h3/h3_call.h"
#include "testing/cache_fixture.h"

namespace {

using H3BinderTest = vxg_test::CacheTest;

// Looks the tensor up by address in the upload list. Asked before run(), which removes the entries
// that got no buffer.
bool queued(const vxg_h3::H3Call& call, const ggml_tensor* t) {
    const auto& u = call.weight_uploads();
    return std::any_of(u.begin(), u.end(), [&](const vxg::HostUpload& e) { return e.tensor == t; });
}

TEST_F(H3BinderTest, CachesFrom4096Bytes) {
    // 1024 floats are exactly 4096 bytes and 1023 are 4092, so the limit itself counts as cached.
    const struct { int64_t floats; bool cached; } cases[] = {{1024, true}, {1023, false}};
    for (const auto& c : cases) {
        float* host = reinterpret_cast<float*>(region(size_t(c.floats) * 4));
        // Steps of 0.5 from -7 up to 504.5 are exact in a float, and so are their doubles, which
        // allows the exact comparison below.
        for (int64_t i = 0; i < c.floats; ++i) host[i] = float(i) * 0.5f - 7.0f;
        vxg_h3::H3Call call("H3Test");
        ASSERT_TRUE(call.init());
        // Placement is decided while binding, so it can be checked before any graph exists.
        ggml_tensor* w = call.vector(host, c.floats);
        if (c.cached) {
            // Resident or wrapped: placed now, not a graph input.
            EXPECT_NE(w->buffer, nullptr);
            EXPECT_FALSE(w->flags & GGML_TENSOR_FLAG_INPUT);
        } else {
            // Below the limit the weight has no buffer yet and waits for the graph allocator,
            // marked as an input.
            EXPECT_EQ(w->buffer, nullptr);
            EXPECT_TRUE(w->flags & GGML_TENSOR_FLAG_INPUT);
            EXPECT_TRUE(queued(call, w));
        }
        std::vector<float> out(size_t(c.floats));
        call.output(ggml_scale(call.ctx(), w, 2.0f), out.data());
        // This 4096 is the node budget of the graph and has nothing to do with the byte limit.
        ASSERT_EQ(call.run(4096), 1) << VXGgml_GetLastError();
        for (int64_t i = 0; i < c.floats; ++i) ASSERT_EQ(out[size_t(i)], 2.0f * host[i]) << c.floats << " floats";
    }
}

// The byte rule itself, on a tensor of exactly 4096 and 4095 bytes.
TEST_F(H3BinderTest, ByteThreshold) {
    // I8 holds one byte per value, which makes 4095 bytes possible; F32 sizes move in steps of 4.
    for (int64_t bytes : {4096, 4095}) {
        char* host = region(size_t(bytes));
        std::memset(host, 1, size_t(bytes));
        vxg_h3::H3Call call("H3Test");
        ASSERT_TRUE(call.init());
        ggml_tensor* t = ggml_new_tensor_1d(call.ctx(), GGML_TYPE_I8, bytes);
        call.bind(t, host, size_t(bytes));
        const bool cached = bytes == 4096;
        EXPECT_EQ(t->buffer != nullptr, cached) << bytes;
        EXPECT_EQ(bool(t->flags & GGML_TENSOR_FLAG_INPUT), !cached) << bytes;
        if (!cached) EXPECT_TRUE(queued(call, t));
    }
}

// A weight the graph does not reach is left unplaced and must not stop the call.
TEST_F(H3BinderTest, UnreachedSmallWeightIsSkipped) {
    std::vector<float> unused(8, 1.0f), x(4, 3.0f), out(4);
    vxg_h3::H3Call call("H3Test");
    ASSERT_TRUE(call.init());
    // These 32 bytes are queued for upload, but no output depends on them, so upload_bound() drops
    // the entry.
    call.vector(unused.data(), 8);
    // The same for an input: compute() passes over it because it has no buffer.
    call.input(unused.data(), 8);
    call.output(ggml_scale(call.ctx(), call.input(x.data(), 4), 2.0f), out.data());
    ASSERT_EQ(call.run(4096), 1) << VXGgml_GetLastError();
    EXPECT_EQ(out, std::vector<float>(4, 6.0f));
}

// The temporal kernels of a 3-D convolution are consecutive blocks of the one weight.
TEST_F(H3BinderTest, Conv3dKernelsAreConsecutiveBlocks) {
    // One kernel has 3 * 3 * 4 * 8 = 288 values, the whole weight 864.
    const int64_t kw = 3, kh = 3, in = 4, out = 8, kt = 3, per = kw * kh * in * out;
    float* host = reinterpret_cast<float*>(region(size_t(per * kt) * 4));
    // Each value is its own index, so a kernel read from a wrong offset shows at once: kernel 1
    // has to start with 288.
    for (int64_t i = 0; i < per * kt; ++i) host[i] = float(i);
    std::vector<float> bias(size_t(out), 0.25f);
    vxg_h3::H3Call call("H3Test");
    ASSERT_TRUE(call.init());
    const VXGH3Conv3d rec{host, bias.data(), kw, kh, kt, in, out, GGML_TYPE_F32, 0};
    const vxg_h3::Conv3d c = call.conv3d(rec);
    ASSERT_EQ(c.kernels.size(), size_t(kt));
    EXPECT_EQ(c.kt, kt);
    std::vector<std::vector<float>> got(static_cast<size_t>(kt), std::vector<float>(static_cast<size_t>(per)));
    // Scaling by 1 keeps the values bit for bit, so each kernel can be compared exactly with its
    // part of host.
    for (int64_t i = 0; i < kt; ++i)
        call.output(ggml_scale(call.ctx(), c.kernels[size_t(i)], 1.0f), got[size_t(i)].data());
    std::vector<float> b(static_cast<size_t>(out));
    call.output(ggml_scale(call.ctx(), c.bias, 1.0f), b.data());
    ASSERT_EQ(call.run(4096), 1) << VXGgml_GetLastError();
    for (int64_t i = 0; i < kt; ++i)
        EXPECT_EQ(got[size_t(i)], std::vector<float>(host + i * per, host + (i + 1) * per)) << "kernel " << i;
    EXPECT_EQ(b, bias);

    // Absent layers: no tensors, and the plain convolution parameters.
    const vxg_h3::Conv1d none = call.conv1d(VXGH3Conv1d{});
    EXPECT_EQ(none.weight, nullptr);
    EXPECT_EQ(none.stride, 1);
    EXPECT_EQ(none.padding, 0);
    EXPECT_EQ(none.dilation, 1);
    // The empty record has a null weight, so the loader returns before it looks at the kernel
    // sizes.
    EXPECT_TRUE(call.conv3d(VXGH3Conv3d{}).kernels.empty());
}

}  // namespace
