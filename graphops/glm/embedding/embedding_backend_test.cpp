/*
 * Tests how load turns a backend name, device index and thread count into a ggml backend. Fake GPU
 * devices registered in a child process show that the index selects among the GPUs of one registry
 * and that the weights live and die with the encoder. A table then covers CPU and Metal names,
 * thread limits and refusals, counting the process's threads to learn the pool size. That count is
 * only right if the previous pool's threads have gone, so each pass waits first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "ggml-cpu.h"
#include "glm/embedding/encoder.h"
#include "platform/metal_backend.h"
#include "testing/bert_kit.h"
#include "testing/fake_gpu_device.h"
#include "testing/temp_dir.h"
#include "testing/test_backend.h"

namespace vxg_test {
namespace {

// Failures recorded in the forked child do not reach the parent's test, so the exit code carries
// them.
int child_result() { return ::testing::Test::HasFailure() ? 1 : 0; }

// Threads of this process: a pool of n workers runs n - 1 besides the caller.
int process_threads() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
}

// A joined worker can stay listed in /proc for a moment after its pool is freed, so
// wait for the count to fall back before counting the next pool's workers.
void wait_for_threads(int n) {
    // Gives up after 2000 sleeps of at least 1 ms, without failing the test.
    for (int i = 0; i < 2000 && process_threads() > n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string refusal(const std::string& path, const char* backend, int device, int threads) {
    try {
        // The encoder is a temporary here, so a successful load is freed at once.
        vxg_embeddings::load(path.c_str(), backend, device, threads);
        return "loaded";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Registry names are compared in upper case, so "cuda" finds the "CUDA" devices, and
// the index counts only GPU devices of that registry. Forked: ggml keeps what registers.
TEST(EmbeddingBackend, GpuIndexCountsTheMatchingDevicesOfTheRegistry) {
    EXPECT_EQ(run_in_child([] {
                  TempDir dir;
                  const std::string path = dir.file("bert.gguf");
                  EXPECT_TRUE(make_bert_kit(BertKitConfig{}).write(path));
                  FakeGpuSpec accel{"CUDA", "CUDA_ACCEL", "not a GPU"};
                  accel.type = GGML_BACKEND_DEVICE_TYPE_ACCEL;
                  FakeGpuDevice& a = FakeGpuDevice::create(accel);
                  FakeGpuDevice& other = FakeGpuDevice::create({"ROCm", "ROCm0"});
                  FakeGpuDevice& g0 = FakeGpuDevice::create({"CUDA", "CUDA0"});
                  FakeGpuDevice& g1 = FakeGpuDevice::create({"CUDA", "CUDA1"});
                  // The accelerator is registered first and shares the CUDA registry, so index 0
                  // finds CUDA0 only if non-GPU devices are not counted.
                  for (FakeGpuDevice* d : {&a, &other, &g0, &g1}) d->register_in_ggml();

                  for (int device : {0, 1}) {
                      FakeGpuDevice& chosen = device == 0 ? g0 : g1;
                      FakeGpuDevice& idle = device == 0 ? g1 : g0;
                      auto e = vxg_embeddings::load(path.c_str(), "cuda", device, 0);
                      EXPECT_EQ(ggml_backend_get_device(e->backend), chosen.device());
                      EXPECT_EQ(e->threadpool, nullptr);
                      EXPECT_TRUE(e->optimised.empty());
                      EXPECT_EQ(e->token_padding, 16);
                      EXPECT_GT(chosen.live_bytes(), 0u) << "the weights go to the chosen device";
                      EXPECT_EQ(idle.live_bytes(), 0u);
                      e.reset();
                      EXPECT_EQ(chosen.live_bytes(), 0u) << "and are freed with the encoder";
                  }
                  // Only CUDA0 and CUDA1 count, so index 2 is one too many; the message shows the
                  // name without its GGML_ prefix.
                  EXPECT_EQ(refusal(path, "GGML_CUDA", 2, 0), "Embedding encoder: requested backend is unavailable: CUDA");
                  auto rocm = vxg_embeddings::load(path.c_str(), "rocm", 0, 0);
                  EXPECT_EQ(ggml_backend_get_device(rocm->backend), other.device());
                  return child_result();
              }),
              0);
}

struct Choice {
    const char* backend;
    int device;
    int threads;
    std::string expected;  // "cpu N" (N workers), "metal", or the refusal after the prefix
};

TEST(EmbeddingBackend, NamesDevicesAndThreadCountsChooseTheBackend) {
    TempDir dir;
    const std::string path = dir.file("bert.gguf");
    ASSERT_TRUE(make_bert_kit(BertKitConfig{}).write(path));
    // Zero and negative thread counts both give 4 workers, 512 is accepted and 513 refused. A name
    // of just the prefix leaves nothing, so its message ends after the colon.
    const Choice table[] = {
        {nullptr, 0, 2, "cpu 2"},
        {"cpu", 0, 0, "cpu 4"},
        {"Cpu", 0, -3, "cpu 4"},
        {"ggml_cpu", 0, 512, "cpu 512"},
        {"cpu", 0, 513, "thread count exceeds 512"},
        {"cpu", 1, 1, "CPU backend requires device zero"},
        {"ggml_metal", 0, 1, "metal"},
        {"metal", 0, 1, "metal"},
        {"Mtl", 0, 1, "metal"},
        {"metal", 1, 1, "requested backend is unavailable: MTL"},
        {"ggml_", 0, 1, "requested backend is unavailable: "},
        {"cuda", 0, 1, "requested backend is unavailable: CUDA"},
    };
    const int baseline = process_threads();
    for (const Choice& c : table) {
        const std::string label = std::string(c.backend ? c.backend : "null") + " device " + std::to_string(c.device) +
                                  " threads " + std::to_string(c.threads);
        // Freed at the end of each pass, so its pool is gone or going when the next pass waits.
        std::unique_ptr<vxg_embeddings::encoder> e;
        std::string got;
        wait_for_threads(baseline);
        const int before = process_threads();
        try {
            e = vxg_embeddings::load(path.c_str(), c.backend, c.device, c.threads);
            if (ggml_backend_is_cpu(e->backend)) {
                ASSERT_NE(e->threadpool, nullptr) << label;
                // The caller is one of the workers: a pool of 2 adds one thread, and 1 + 1 gives
                // "cpu 2".
                got = "cpu " + std::to_string(process_threads() - before + 1);
            } else {
                got = vxg::platform::backend_is_metal(e->backend) ? "metal" : "other";
                EXPECT_EQ(e->threadpool, nullptr) << label;
            }
        } catch (const std::runtime_error& err) {
            got = err.what();
            const std::string prefix = "Embedding encoder: ";
            // A message without the prefix is marked, so it cannot match an expected text.
            got = got.rfind(prefix, 0) == 0 ? got.substr(prefix.size()) : "unprefixed: " + got;
        }
        EXPECT_EQ(got, c.expected) << label;
    }
}

}  // namespace
}  // namespace vxg_test
