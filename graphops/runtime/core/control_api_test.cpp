// The exported control functions, on the test's backend type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "graphops.h"
#include "runtime/core/entry.h"
#include "runtime/core/runtime_state.h"
#include "testing/test_backend.h"

namespace {

std::string last() { return VXGgml_GetLastError(); }

// Needs no backend: the queries fail by their arguments or by the build, and storing an index is
// allowed while no Vulkan backend is active.
TEST(ControlApi, VulkanQueries) {
    struct Case {
        int index;
        bool null_buffer;
        int size;
        const char* message;
    };
    const Case cases[] = {
        {0, true, 10, "Invalid description buffer."},
        {0, false, 0, "Invalid description buffer."},
        {0, false, -1, "Invalid description buffer."},
        {0, false, 16, "The ggml-vulkan backend is not available in this build."},
    };
    for (const Case& c : cases) {
        char buf[16];
        // A known fill, so that the check on the first byte can show that a failed call left the
        // buffer alone.
        std::memset(buf, 'z', sizeof buf);
        EXPECT_EQ(VXGgml_GetVulkanDeviceDescription(c.index, c.null_buffer ? nullptr : buf, c.size), 0);
        EXPECT_EQ(last(), c.message);
        EXPECT_EQ(buf[0], 'z');  // nothing written
    }
    EXPECT_EQ(VXGgml_GetVulkanDeviceCount(), 0);
    EXPECT_EQ(last(), "The ggml-vulkan backend is not available in this build.");
    EXPECT_EQ(VXGgml_SetVulkanDeviceIndex(-1), 0);
    EXPECT_EQ(last(), "Vulkan device index must be non-negative.");
    // Follows a refused call on purpose: the empty message afterwards shows that success clears
    // the old error.
    EXPECT_EQ(VXGgml_SetVulkanDeviceIndex(2), 1);
    EXPECT_EQ(last(), "");
    EXPECT_EQ(vxg::g_vulkan_device_index.load(), 2);
}

TEST(ControlApi, AlignedMemory) {
    EXPECT_EQ(VXGgml_AlignedAlloc(0), nullptr);
    // One byte, one byte more than the alignment, and 1 MiB: the start must be aligned whatever
    // the size.
    for (size_t bytes : {size_t{1}, size_t{16385}, size_t{1} << 20}) {
        void* p = VXGgml_AlignedAlloc(bytes);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16384, 0u);
        // Touches the whole block, to show that all the requested bytes can be written.
        std::memset(p, 1, bytes);
        VXGgml_AlignedFree(p);
    }
    VXGgml_AlignedFree(nullptr);
    int pinned = 0;
    EXPECT_EQ(VXGgml_RegisterPinnedHostBuffer(&pinned, sizeof pinned), 0);
    VXGgml_UnregisterPinnedHostBuffer(&pinned);
}

TEST(ControlApi, MetalProbeCreatesNothing) {
    // Planted so that the empty message below proves the probe cleared it.
    vxg::set_last_error("stale");
    EXPECT_EQ(VXGgml_IsMetalAvailable(), 1);
    EXPECT_EQ(last(), "");
}

class ControlApiBackend : public vxg_test::BackendTest {};

TEST_F(ControlApiBackend, MemoryQueries) {
    // Both outputs may be null here, while VXGgml_DeviceMemoryInfo below refuses a single null
    // one.
    EXPECT_EQ(VXGgml_GetBackendMemory(nullptr, nullptr), 1);
    size_t f = 7, t = 7;
    EXPECT_EQ(VXGgml_GetBackendMemory(&f, &t), 1);
    EXPECT_LE(f, t);
    EXPECT_EQ(VXGgml_DeviceMemoryInfo(nullptr, &t), 0);
    size_t f2 = 0, t2 = 0;
    const int r = VXGgml_DeviceMemoryInfo(&f2, &t2);
    // A device that reports no memory leaves the outputs untouched.
    if (t == 0) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(t2, 0u);
    } else {
        EXPECT_EQ(r, 1);
        // Only the totals are compared, since free memory can change between the two calls.
        EXPECT_EQ(t2, t);
    }
    EXPECT_EQ(VXGgml_IsActiveDeviceIntegrated(), 0);
}

TEST_F(ControlApiBackend, AsyncComputeSwitch) {
    VXGgml_SetAsyncCompute(1);
    EXPECT_EQ(VXGgml_GetAsyncCompute(), 1);
    // Set by hand, so the waiting path runs without real work having been queued.
    vxg::g_pending_gpu_work = true;
    VXGgml_SetAsyncCompute(0);
    EXPECT_EQ(VXGgml_GetAsyncCompute(), 0);
    // Turning it off waited for the pending work.
    EXPECT_FALSE(vxg::g_pending_gpu_work.load());
    EXPECT_EQ(VXGgml_HostReadBarrier(), 0);
    vxg::g_pending_gpu_work = true;
    // The barrier returns 1 when it found pending work and clears the flag, so the second call
    // returns 0.
    EXPECT_EQ(VXGgml_HostReadBarrier(), 1);
    EXPECT_EQ(VXGgml_HostReadBarrier(), 0);
}

// Exceptions must not cross the exported C functions. The wrapper turns them into the caller's
// failure value and a last error, whose wording for unknown exceptions depends on the form.
TEST(EntryShape, ExceptionsBecomeTheLastError) {
    using vxg::EntryName;
    using vxg::UnknownErrorForm;
    struct Case {
        EntryName name;
        const char* unknown;
    };
    const Case cases[] = {
        {{UnknownErrorForm::kInOperation, "addmm"}, "Unknown error in addmm"},
        {{UnknownErrorForm::kGgmlFailure, "addmm"}, "Unknown ggml addmm failure."},
        {{UnknownErrorForm::kEntrySuffix, "VXGgml_Op"}, "VXGgml_Op: unknown error."},
    };
    for (const Case& c : cases) {
        // An int carries no text, so the message has to be built from the entry's name and form.
        EXPECT_EQ(vxg::guarded_entry(c.name, 0, []() -> int { throw 42; }), 0);
        EXPECT_EQ(last(), c.unknown);
        // A standard exception's own text is passed on unchanged, whatever the form. The value -1
        // shows that the failure result is the one given, not a fixed 0.
        EXPECT_EQ(vxg::guarded_entry(c.name, -1, []() -> int { throw std::runtime_error("bad shape."); }), -1);
        EXPECT_EQ(last(), "bad shape.");
        // Success returns 1 and removes the "bad shape." left by the line above.
        EXPECT_EQ(vxg::guarded_entry(c.name, 0, [] { return vxg::succeed(); }), 1);
        EXPECT_EQ(last(), "");
    }
    // A void entry has no result to return, so the last error is the only sign of failure.
    vxg::guarded_void_entry({UnknownErrorForm::kEntrySuffix, "VXGgml_Reset"}, [] { throw 1; });
    EXPECT_EQ(last(), "VXGgml_Reset: unknown error.");
}

}  // namespace
