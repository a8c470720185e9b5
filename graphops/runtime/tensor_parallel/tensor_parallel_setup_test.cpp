// Rank set-up, rank selection and the cross-rank sums. Set-up cases change process-wide
// rank state, so each runs in a fresh child process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graphops.h"
#include "runtime/core/runtime_state.h"
#include "runtime/tensor_parallel/tp_host_allreduce.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::backend_type;
using vxg_test::run_in_child;

// Leaves the child's function with n on failure; 0 means all passed. Inside a loop n names the
// check, not the iteration.
#define CHILD_CHECK(n, cond) \
    do {                     \
        if (!(cond)) return n; \
    } while (0)

std::string last() { return VXGgml_GetLastError(); }

TEST(TensorParallelSetup, DeviceLists) {
    const int t = backend_type();
    EXPECT_EQ(run_in_child([&] {
                  const int one[] = {0};
                  testing::internal::CaptureStderr();
                  // One device needs no communication between ranks, and the set-up is expected to
                  // print nothing.
                  CHILD_CHECK(1, VXGgml_TensorParallelInit(t, one, 1) == 1);
                  CHILD_CHECK(2, testing::internal::GetCapturedStderr().empty());
                  CHILD_CHECK(3, VXGgml_GetTensorParallelDegree() == 1);
                  const int out_of_range[] = {1};
                  // Needs a machine where the backend reports a single device, since index 1 must
                  // be out of range and the message counts one.
                  CHILD_CHECK(4, VXGgml_TensorParallelInit(t, out_of_range, 1) == 0);
                  CHILD_CHECK(5, last() == "Tensor-parallel device index 1 is out of range: 1 device(s) available.");
                  const int dup[] = {0, 0};
                  // Cleared first, so the value found by check 8 can only come from the call in
                  // between.
                  unsetenv("GGML_CUDA_AR_BF16_THRESHOLD");
                  CHILD_CHECK(6, VXGgml_MultiDeviceInit(t, dup, 2) == 0);
                  CHILD_CHECK(7, last() == "Duplicate device index 0 in the tensor-parallel device list.");
                  // The environment step ran before the list was checked.
                  CHILD_CHECK(8, std::string(getenv("GGML_CUDA_AR_BF16_THRESHOLD")) == "1048576");
                  CHILD_CHECK(9, VXGgml_TensorParallelInit(t, nullptr, 1) == 0);
                  CHILD_CHECK(10, last() == "Invalid tensor-parallel device list.");
                  // The array holds one entry, so this relies on the count being refused before
                  // the list is read.
                  CHILD_CHECK(11, VXGgml_TensorParallelInit(t, one, 17) == 0);
                  // The refused calls left the degree of the first successful set-up in place.
                  CHILD_CHECK(12, VXGgml_GetTensorParallelDegree() == 1);
                  return 0;
              }),
              0);
}

TEST(TensorParallelSetup, LoopbackRanksAndSelection) {
    const int t = backend_type();
    EXPECT_EQ(run_in_child([&] {
                  // One rank is too few for loopback and 17 too many; both get the same message.
                  for (int bad : {1, 17}) {
                      CHILD_CHECK(1, VXGgml_TensorParallelInitLoopback(t, bad) == 0);
                      CHILD_CHECK(2, last() == "Invalid loopback tensor-parallel rank count.");
                  }
                  testing::internal::CaptureStderr();
                  CHILD_CHECK(3, VXGgml_TensorParallelInitLoopback(t, 4) == 1);
                  // Reading the captured text also ends the capture, and the whole line is
                  // compared, newline included.
                  CHILD_CHECK(4, testing::internal::GetCapturedStderr() ==
                                     "[TP] loopback tensor parallelism: 4 ranks on one device, AllReduce=host\n");
                  CHILD_CHECK(5, VXGgml_GetTensorParallelDegree() == 4);
                  for (int r = 0; r < 4; ++r) CHILD_CHECK(6, vxg::g_device_states[r].backend != nullptr);
                  // The ranks share one device but each has a backend object of its own.
                  CHILD_CHECK(7, vxg::g_device_states[1].backend != vxg::g_device_states[0].backend);
                  // Four ranks are numbered 0 to 3, so 4 is the first invalid one.
                  CHILD_CHECK(8, VXGgml_SetActiveDevice(4) == 0);
                  CHILD_CHECK(9, last() == "Active device rank out of range.");
                  CHILD_CHECK(10, VXGgml_SetActiveDevice(3) == 1);
                  CHILD_CHECK(11, VXGgml_GetActiveDevice() == 3);
                  // The active rank belongs to the thread: a new thread starts at 0 while this one
                  // has selected 3.
                  int other_thread_rank = -1;
                  std::thread([&] { other_thread_rank = VXGgml_GetActiveDevice(); }).join();
                  CHILD_CHECK(12, other_thread_rank == 0);
                  VXGgml_SetActiveDevice(0);
                  // No collective on these backends: the probe says no, and keeps saying no.
                  CHILD_CHECK(13, VXGgml_TensorParallelHasDeviceAllReduce() == 0);
                  CHILD_CHECK(14, VXGgml_TensorParallelHasDeviceAllReduce() == 0);
                  // Availability follows the rank count and not the device collective, which was
                  // just found missing: 4 matches, 2 does not.
                  CHILD_CHECK(15, VXGgml_TensorParallelFusedAvailable(4) == 1);
                  CHILD_CHECK(16, VXGgml_TensorParallelFusedAvailable(2) == 0);
                  CHILD_CHECK(17, VXGgml_TensorParallelFusedAvailableDistributed(4) == 1);
                  float a[3] = {1, 2, 3}, b[3] = {1, 1, 1}, c[3] = {0}, d[3] = {0};
                  float* bufs[] = {a, b, c, d};
                  // Three buffers against four ranks fail on the count. With four the count is
                  // right, but there is no collective, and the buffers must come back unchanged.
                  CHILD_CHECK(18, VXGgml_TensorParallelAllReduceDevice(bufs, 3, 3) == 0);
                  CHILD_CHECK(19, last() == "AllReduce rank count does not match the initialized device count.");
                  CHILD_CHECK(20, VXGgml_TensorParallelAllReduceDevice(bufs, 4, 3) == 0);
                  CHILD_CHECK(21, a[0] == 1.0f);
                  char desc[64];
                  CHILD_CHECK(22, VXGgml_GetGpuDeviceDescription(t, 0, desc, sizeof desc) == 1);
                  CHILD_CHECK(23, desc[0] != '\0');
                  // A zero-sized buffer has no room even for the terminator and is refused.
                  CHILD_CHECK(24, VXGgml_GetGpuDeviceDescription(t, 0, desc, 0) == 0);
                  // Still one device: loopback ranks do not count as devices.
                  CHILD_CHECK(25, VXGgml_GetGpuDeviceCount(t) == 1);
                  return 0;
              }),
              0);
}

TEST(TensorParallelSetup, GeometryAndEnvironment) {
    // Only shows that a negative value is accepted without a crash; nothing is read back.
    VXGgml_TensorParallelSetGlobalGeometry(-3, 5);
    // The last argument is the overwrite flag. With 0 an existing value stays and the call still
    // reports success, so the second call leaves "a" in place.
    EXPECT_EQ(VXGgml_SetNativeEnvironmentVariable("VXG_TEST_NATIVE_ENV", "a", 0), 1);
    EXPECT_EQ(VXGgml_SetNativeEnvironmentVariable("VXG_TEST_NATIVE_ENV", "b", 0), 1);
    EXPECT_STREQ(getenv("VXG_TEST_NATIVE_ENV"), "a");
    EXPECT_EQ(VXGgml_SetNativeEnvironmentVariable("VXG_TEST_NATIVE_ENV", "b", 1), 1);
    EXPECT_STREQ(getenv("VXG_TEST_NATIVE_ENV"), "b");
    // An empty name, a null name and a null value are each refused.
    EXPECT_EQ(VXGgml_SetNativeEnvironmentVariable("", "b", 1), 0);
    EXPECT_EQ(VXGgml_SetNativeEnvironmentVariable(nullptr, "b", 1), 0);
    EXPECT_EQ(VXGgml_SetNativeEnvironmentVariable("X", nullptr, 1), 0);
}

// Reference: per element ((b0 + b1) + b2) + ... in float, in rank order.
std::vector<float> reference_sum(const std::vector<std::vector<float>>& in) {
    std::vector<float> out = in[0];
    for (size_t r = 1; r < in.size(); ++r)
        for (size_t e = 0; e < out.size(); ++e) out[e] += in[r][e];
    return out;
}

TEST(TensorParallelAllReduce, HostSumIsBitIdenticalAcrossSizes) {
    // A fixed seed gives the same data on each run. Mixed signs and magnitudes make a different
    // order of addition likely to round differently.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1e3f, 1e3f);
    // One element, both sides of 65536, and a length that 2, 3 and 5 do not divide, so no rank
    // count splits it evenly.
    for (int64_t count : {int64_t{1}, int64_t{65535}, int64_t{65536}, int64_t{200003}}) {
        for (int n : {2, 3, 5}) {
            std::vector<std::vector<float>> data(n, std::vector<float>(count));
            for (auto& v : data)
                for (auto& x : v) x = dist(rng);
            // Taken before the call, because the reduction overwrites every rank's buffer with the
            // sum.
            const std::vector<float> want = reference_sum(data);
            std::vector<float*> ptrs;
            for (auto& v : data) ptrs.push_back(v.data());
            // The pointers go into the vectors themselves, so data must not be resized between
            // here and the comparison.
            ASSERT_EQ(VXGgml_TensorParallelAllReduceHost(ptrs.data(), n, count), 1);
            for (int r = 0; r < n; ++r)
                ASSERT_EQ(0, std::memcmp(data[r].data(), want.data(), count * sizeof(float)))
                    << "rank " << r << ", " << count << " floats, " << n << " ranks";
        }
    }
}

TEST(TensorParallelAllReduce, EntryArgumentRules) {
    float a[2] = {1, 2};
    float* one[] = {a};
    // A single rank has nothing to add and succeeds with its buffer unchanged; a missing buffer
    // array also counts as nothing to do.
    EXPECT_EQ(VXGgml_TensorParallelAllReduceHost(one, 1, 2), 1);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(VXGgml_TensorParallelAllReduceHost(nullptr, 2, 2), 1);
    // One null entry refuses the whole call before the other buffer is touched.
    float* with_null[] = {a, nullptr};
    EXPECT_EQ(VXGgml_TensorParallelAllReduceHost(with_null, 2, 2), 0);
    EXPECT_EQ(last(), "Null buffer in tensor-parallel AllReduce.");
    EXPECT_EQ(a[0], 1.0f);
    // The single-threaded form takes the same order at any size.
    std::vector<float> x(70000, 0.1f), y(70000, 0.2f);
    float* xy[] = {x.data(), y.data()};
    vxg::tp_host_allreduce(xy, 2, 70000);
    // Checks the last element and the first, so both ends of the range were summed and copied to
    // the other rank.
    EXPECT_EQ(x[69999], 0.1f + 0.2f);
    EXPECT_EQ(y[0], x[0]);
}

}  // namespace
