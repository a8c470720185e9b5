// The process-wide backend state machine. Each case runs in a fresh child process,
// since the first backend-creating call fixes the type for the process.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "graphops.h"
#include "platform/metal_backend.h"
#include "platform/sys_info.h"
#include "runtime/core/backend.h"
#include "runtime/core/last_error.h"
#include "runtime/core/runtime_state.h"
#include "testing/test_backend.h"

namespace {

using vxg_test::run_in_child;

// Compared whole by the cases below, so it has to match the library's wording exactly.
constexpr const char* kDifferent = "A different GGML backend was already initialized in this process.";

// Exit codes of the child: 0 success, otherwise the number of the failed check.
#define CHILD_CHECK(n, cond) \
    do {                     \
        if (!(cond)) return n; \
    } while (0)

std::string last() { return vxg::g_last_error; }

// The three values share one child, so a type fixed by one bad value would still show at the next.
// They lie just outside the known types 1 to 4.
TEST(BackendState, InvalidTypesLeaveTheTypeUnset) {
    EXPECT_EQ(run_in_child([] {
                  for (int t : {0, 5, -1}) {
                      CHILD_CHECK(1, !vxg::ensure_backend(t));
                      CHILD_CHECK(2, last() == "Invalid GGML backend type.");
                      CHILD_CHECK(3, vxg::g_backend_type.load() == 0);
                  }
                  return 0;
              }),
              0);
}

TEST(BackendState, FirstTypeWinsAndOthersAreRefused) {
    const int mine = vxg_test::backend_type();
    // Another valid type, so that the refusal below can only come from the type already being
    // fixed and not from a bad number.
    const int other = mine == vxg::kBackendCpu ? vxg::kBackendMetal : vxg::kBackendCpu;
    EXPECT_EQ(run_in_child([&] {
                  CHILD_CHECK(1, vxg::ensure_backend(mine));
                  CHILD_CHECK(2, vxg::g_backend_type.load() == mine);
                  // The overload without an argument accepts whatever type was fixed before it.
                  CHILD_CHECK(3, vxg::ensure_backend());
                  CHILD_CHECK(4, !vxg::ensure_backend(other));
                  CHILD_CHECK(5, last() == kDifferent);
                  // Asking again for the fixed type succeeds. The call also clears the refusal
                  // text that check 5 read, which is why check 7 expects an empty error.
                  CHILD_CHECK(6, VXGgml_IsBackendAvailable(mine) == 1);
                  CHILD_CHECK(7, std::string(VXGgml_GetLastError()).empty());
                  return 0;
              }),
              0);
}

TEST(BackendState, NoPriorCallSelectsMetal) {
    EXPECT_EQ(run_in_child([] {
                  // The result is not checked, since this case is only about which type gets
                  // chosen when nobody named one.
                  vxg::ensure_backend();
                  CHILD_CHECK(1, vxg::g_backend_type.load() == vxg::kBackendMetal);
                  return 0;
              }),
              0);
}

TEST(BackendState, CudaAndVulkanFixTheTypeAndRefuse) {
    struct Case {
        int type;
        const char* message;
    };
    for (Case c : {Case{3, "The ggml-cuda backend is not available in this build."},
                   Case{4, "The ggml-vulkan backend is not available in this build."}}) {
        // Each type needs its own child: in a shared one, type 4 would be refused for differing
        // from type 3 and its own message would never appear.
        EXPECT_EQ(run_in_child([&] {
                      CHILD_CHECK(1, !vxg::ensure_backend(c.type));
                      CHILD_CHECK(2, last() == c.message);
                      // A refused type is still recorded as the process's choice. That is why
                      // check 5 fails even for the CPU, with the message about a different
                      // backend.
                      CHILD_CHECK(3, vxg::g_backend_type.load() == c.type);
                      // The type stays: no backend can be had in this process.
                      CHILD_CHECK(4, !vxg::ensure_backend());
                      CHILD_CHECK(5, !vxg::ensure_backend(vxg::kBackendCpu));
                      CHILD_CHECK(6, last() == kDifferent);
                      return 0;
                  }),
                  0)
            << "type " << c.type;
    }
}

// Makes the one creation attempt fail through a test hook, then shows that later calls give up
// without trying again, although the hook covers only the next creation.
TEST(BackendState, FailedCreationIsNotRetried) {
    const int mine = vxg_test::backend_type();
    EXPECT_EQ(run_in_child([&] {
                  const char* expected = mine == vxg::kBackendMetal ? "ggml-metal backend initialization failed."
                                                                    : "ggml-cpu backend initialization failed.";
                  // Each backend type has its own hook, so the one set must match the type this
                  // test run uses.
                  if (mine == vxg::kBackendMetal)
                      vxg::platform::metal_standin_fail_next_init(true);
                  else
                      vxg::cpu_backend_fail_next_init_for_tests(true);
                  CHILD_CHECK(1, !vxg::ensure_backend(mine));
                  // ggml's own error lines about the failure may follow the sentence.
                  CHILD_CHECK(2, last().rfind(expected, 0) == 0);
                  // Without this, check 4 would read the first failure's text. With it, the check
                  // shows that the second refusal returns false and sets no message.
                  vxg::clear_last_error();
                  // Creation would succeed now, but it is attempted once only.
                  CHILD_CHECK(3, !vxg::ensure_backend(mine));
                  CHILD_CHECK(4, last().empty());
                  CHILD_CHECK(5, VXGgml_IsBackendAvailable(mine) == 0);
                  return 0;
              }),
              0);
}

// Probing a type must leave the process free to choose: after all five probes no type is fixed and
// no backend is marked as initialized.
TEST(BackendState, CanInitializeCreatesNothing) {
    EXPECT_EQ(run_in_child([] {
                  struct Case {
                      int type;
                      int result;
                      const char* message;
                  };
                  const Case cases[] = {
                      {1, 1, ""},
                      {2, 1, ""},
                      {3, 0, "The ggml-cuda backend is not available in this build."},
                      {4, 0, "The ggml-vulkan backend is not available in this build."},
                      {7, 0, "Invalid GGML backend type."},
                  };
                  // Each case takes two check numbers, one for the result and one for the message:
                  // the first uses 1 and 2, the fifth 9 and 10. An exit code therefore names the
                  // case, and 50 and 51 stay free for the checks after the loop.
                  int n = 1;
                  for (const Case& c : cases) {
                      CHILD_CHECK(n, VXGgml_CanInitializeBackend(c.type) == c.result);
                      CHILD_CHECK(n + 1, last() == c.message);
                      n += 2;
                  }
                  CHILD_CHECK(50, vxg::g_backend_type.load() == 0);
                  CHILD_CHECK(51, !vxg::g_backend_initialized);
                  return 0;
              }),
              0);
}

// These functions return an instance or null directly, each refusal with its own text. The number
// 9 gives a different sentence here than an invalid type gives in ensure_backend.
TEST(BackendState, CreationOnDevices) {
    EXPECT_EQ(run_in_child([] {
                  // Device index 1 is the second device, and the message calls it rank 1. Index 0
                  // of the same type succeeds in check 8.
                  CHILD_CHECK(1, vxg::create_backend_instance_on_device(2, 1) == nullptr);
                  CHILD_CHECK(2, last() ==
                                     "The selected GGML backend exposes a single device; rank 1 cannot be initialized.");
                  CHILD_CHECK(3, vxg::create_backend_instance_on_device(4, 0) == nullptr);
                  CHILD_CHECK(4, last() == "The ggml-vulkan backend is not available in this build.");
                  CHILD_CHECK(5, vxg::create_backend_instance(9) == nullptr);
                  CHILD_CHECK(6, last() == "Unknown GGML backend type requested.");
                  // The count is 1 even for types 3 and 4, which cannot be created here, so it
                  // does not tell whether a backend is available.
                  for (int t = 1; t <= 4; ++t) CHILD_CHECK(7, vxg::gpu_device_count(t) == 1);
                  ggml_backend_t b = vxg::create_backend_instance_on_device(2, 0);
                  CHILD_CHECK(8, b != nullptr);
                  // The caller owns an instance made this way and has to free it.
                  ggml_backend_free(b);
                  return 0;
              }),
              0);
}

TEST(BackendState, CpuThreadCountFallsBackOnBadValues) {
    for (const char* value : {"0", "-3", "abc"}) {
        EXPECT_EQ(run_in_child([&] {
                      // Set inside the child, so the variable does not leak into other cases. The
                      // last argument replaces a value already in the environment.
                      setenv("VX_GGML_CPU_THREADS", value, 1);
                      const int physical = vxg::platform::physical_cpu_count();
                      // Zero, negative and non-numeric settings fall back to the physical core
                      // count, or to the hardware thread count when the physical count is not
                      // positive.
                      const int want = physical > 0 ? physical : static_cast<int>(std::thread::hardware_concurrency());
                      return vxg::cpu_backend_thread_count() == want ? 0 : 1;
                  }),
                  0)
            << value;
    }
    // A valid setting is taken as it stands, without regard to the core count.
    EXPECT_EQ(run_in_child([] {
                  setenv("VX_GGML_CPU_THREADS", "3", 1);
                  return vxg::cpu_backend_thread_count() == 3 ? 0 : 1;
              }),
              0);
}

// Backends are stored per rank, but creation happens once per process. The rank active at that
// moment gets the backend, here slot 3, while slot 0 stays empty.
TEST(BackendState, BackendLivesOnTheRankOfFirstUse) {
    const int mine = vxg_test::backend_type();
    EXPECT_EQ(run_in_child([&] {
                  vxg::g_active_rank = 3;
                  CHILD_CHECK(1, vxg::ensure_backend(mine));
                  CHILD_CHECK(2, vxg::g_device_states[3].backend != nullptr);
                  CHILD_CHECK(3, vxg::g_device_states[0].backend == nullptr);
                  vxg::g_active_rank = 0;
                  // The type matches, yet the call fails: rank 0 has no backend of its own and
                  // none is created for it now.
                  CHILD_CHECK(4, !vxg::ensure_backend(mine));
                  return 0;
              }),
              0);
}

}  // namespace

namespace {

// With the switch on, type 3 is accepted and recorded as such while the device underneath is a
// CPU. Code that must know about the hardware therefore has to ask active_device_is_gpu, not look
// at the type.
TEST(BackendState, TestSwitchLetsTheCpuStandInForType3) {
    EXPECT_EQ(vxg_test::run_in_child([] {
                  vxg::cpu_stands_in_for_cuda_for_tests(true);
                  CHILD_CHECK(1, VXGgml_CanInitializeBackend(3) == 1);
                  CHILD_CHECK(2, vxg::ensure_backend(3));
                  CHILD_CHECK(3, vxg::g_backend_type.load() == vxg::kBackendCuda);
                  CHILD_CHECK(4, !vxg::active_device_is_gpu());
                  return 0;
              }),
              0);
}

}  // namespace
