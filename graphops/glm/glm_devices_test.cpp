/*
 * Checks device selection, rank limits and registry name matching without real GPUs, by
 * registering fake devices with ggml and reading back which ones a model opened. The tests that
 * register fakes run their bodies through run_in_child and return 1 if an expectation failed
 * there, so the outer comparison with 0 carries the failure out. The order in which fakes are
 * registered matters, since the expected lists follow it. The last test covers the fake device's
 * own allocation budget.
 */
#include "glm/glm_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/capture_output.h"
#include "testing/fake_gpu_device.h"
#include "testing/test_backend.h"

namespace vxg_glm {
namespace {

using vxg_test::FakeGpuDevice;
using vxg_test::FakeGpuSpec;
using Names = std::vector<std::string>;

FakeGpuDevice& fake(const char* registry, const char* name,
                    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU) {
    FakeGpuSpec s;
    s.registry = registry;
    s.name = name;
    s.type = type;
    FakeGpuDevice& d = FakeGpuDevice::create(s);
    d.register_in_ggml();
    return d;
}

// Lists backend names in place order, so comparing the result checks both which devices were
// opened and their order.
Names opened(const glm_model& m) {
    Names n;
    for (int i = 0; i < m.n_gpu; ++i) n.push_back(ggml_backend_name(m.backends[i]));
    return n;
}

// Each row is a request, a registry and the expected answer. The pairs "metal"/"MTL" and
// "MTL"/"Metal" show that the alias works in one direction only, and "Vulkan0" shows that a prefix
// is not a match.
TEST(GlmDevices, RegistryNamesARequestAccepts) {
    struct Row {
        const char* backend;
        bool has_registry;
        const char* reg;
        bool want;
    } rows[] = {
        {"", true, "Vulkan", true}, {"", false, nullptr, true},   {"CUDA", false, nullptr, false},
        {"cuda", true, nullptr, false}, {"cuda", true, "ROCm", true}, {"CUDA", true, "musa", true},
        {"Cuda", true, "Metal", false}, {"metal", true, "MTL", true}, {"METAL", true, "metal", true},
        {"mtl", true, "MTL", true},     {"MTL", true, "Metal", false}, {"cpu", true, "CPU", true},
        {"vulkan", true, "Vulkan0", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(backend_name_accepts(r.backend, r.has_registry, r.reg), r.want)
            << r.backend << " / " << (r.reg ? r.reg : "(null)");
    }
}

TEST(GlmDevices, SelectionOverFakeGpus) {
    EXPECT_EQ(vxg_test::run_in_child([] {
                  fake("CUDA", "CUDA0");
                  // CUDA1 is registered but cannot be opened, so it is absent from every expected
                  // list and the devices after it move up one place.
                  fake("CUDA", "CUDA1").fail_init(true);
                  for (const char* n : {"CUDA2", "CUDA3", "CUDA4", "CUDA5", "CUDA6"}) fake("CUDA", n);
                  fake("ROCm", "ROCm0");
                  fake("MUSA", "MUSA0");
                  // An accelerator is not of GPU type, so even a request for "npu" passes over it
                  // and falls back to the GPUs.
                  fake("NPU", "NPU0", GGML_BACKEND_DEVICE_TYPE_ACCEL);
                  // MTL0 is the ninth GPU that can be opened; lists capped at eight leave it out,
                  // and only a Metal or MTL request reaches it.
                  fake("MTL", "MTL0");
                  // Six CUDA devices remain after CUDA1 fails, and ROCm0 and MUSA0 fill the last
                  // two of the eight places.
                  const Names first8 = {"CUDA0", "CUDA2", "CUDA3", "CUDA4", "CUDA5", "CUDA6", "ROCm0", "MUSA0"};
                  struct Row {
                      const char* backend;
                      int max_gpus;
                      Names want;
                      bool fallback;
                  } rows[] = {
                      {"CPU", 0, {}, false},
                      {"cpu", 0, first8, true},
                      {"", 0, first8, false},
                      {nullptr, 0, first8, false},
                      {"metal", 0, {"MTL0"}, false},
                      {"MTL", 0, {"MTL0"}, false},
                      {"ROCm", 0, {"ROCm0"}, false},
                      {"cuda", 0, first8, false},
                      {"cuda", 2, {"CUDA0", "CUDA2"}, false},
                      {"musa", -1, {"MUSA0"}, false},
                      {"Vulkan", 3, {"CUDA0", "CUDA2", "CUDA3"}, true},
                      {"npu", 0, first8, true},
                  };
                  for (const Row& r : rows) {
                      SCOPED_TRACE(std::string(r.backend ? r.backend : "(null)") + " max " +
                                   std::to_string(r.max_gpus));
                      // A fresh model for each row keeps one selection from showing up in the
                      // next.
                      glm_model m;
                      const std::string log =
                          vxg_test::capture_output(stderr, [&] { select_devices(m, r.backend, r.max_gpus); });
                      EXPECT_EQ(opened(m), r.want);
                      const std::string line = std::string("[glm] no ") + (r.backend ? r.backend : "") +
                                               " GPU devices found; falling back to any available GPU backend\n";
                      // Comparing the whole log also proves that rows without a fallback print
                      // nothing.
                      EXPECT_EQ(log, r.fallback ? line : "");
                  }

                  // Ranks beyond the GPUs only when packing them is asked for.
                  glm_model m;
                  select_devices(m, "cuda", 2);
                  // Cleared first, since a value inherited from the caller's environment would
                  // turn the expected refusal into a success.
                  unsetenv("VX_GLM_TP_OVERSUBSCRIBE");
                  vxg_test::capture_output(stderr, [&] { EXPECT_FALSE(request_tensor_parallel(m, 4)); });
                  // The refused request for 4 ranks must leave n_rank at its starting value of 1.
                  EXPECT_EQ(m.n_rank, 1);
                  EXPECT_TRUE(request_tensor_parallel(m, 2));
                  setenv("VX_GLM_TP_OVERSUBSCRIBE", "1", 1);
                  const std::string log = vxg_test::capture_output(stderr, [&] { EXPECT_TRUE(request_tensor_parallel(m, 4)); });
                  EXPECT_EQ(log, "[glm] --tp 4 on 2 GPU(s): ranks share devices (testing only, no speedup)\n");
                  EXPECT_EQ(m.n_rank, 4);
                  // With two GPUs the ranks wrap round: ranks 0 and 1 fill both, rank 2 returns to
                  // place 0 and rank 3 to place 1.
                  EXPECT_EQ(rank_place(2, m.n_gpu), 0);
                  EXPECT_EQ(rank_place(3, m.n_gpu), 1);
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }),
              0);
}

// The budget has to count live bytes, not the total ever allocated. After 600 of 1000 bytes only
// 400 remain, so a second 600 gives null; once the first buffer is freed, a full 1000 fits,
// although 1600 bytes have then been granted in all.
TEST(GlmDevices, FakeGpuAllocationBudget) {
    EXPECT_EQ(vxg_test::run_in_child([] {
                  FakeGpuDevice& d = fake("CUDA", "CUDA0");
                  d.set_alloc_budget(1000);
                  ggml_backend_buffer_t a = ggml_backend_buft_alloc_buffer(d.buffer_type(), 600);
                  EXPECT_NE(a, nullptr);
                  EXPECT_EQ(ggml_backend_buft_alloc_buffer(d.buffer_type(), 600), nullptr);
                  ggml_backend_buffer_free(a);
                  ggml_backend_buffer_t b = ggml_backend_buft_alloc_buffer(d.buffer_type(), 1000);
                  EXPECT_NE(b, nullptr);
                  ggml_backend_buffer_free(b);
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }),
              0);
}

}  // namespace
}  // namespace vxg_glm
