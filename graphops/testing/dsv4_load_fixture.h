#pragma once
// Test support: DeepSeek models loaded through the C entry from a tiny kit file, with
// what the load wrote to standard error and the last error it left, and the environment
// that keeps such loads off the host's memory readings and file warmers.

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "deepseek/dsv4_load_options.h"
#include "deepseek/dsv4_model.h"
#include "testing/dsv4_kit.h"
#include "testing/fake_gpu_device.h"
#include "testing/gguf_kit.h"
#include "testing/temp_dir.h"

namespace vxg_test {

struct Dsv4Load {
    TempDir dir;
    GgufKit kit;
    vxg_dsv4::dsv4_model* model = nullptr;
    std::string err, last_error;

    // n_ctx 64, automatic ubatch, two threads, no drafter, no host expert layers. With
    // options the loader is called directly (the C entry takes none); its exception
    // text becomes last_error.
    Dsv4Load(const Dsv4KitConfig& c, const char* backend, int tp_ranks = 0, int max_devices = 0,
             const vxg_dsv4::dsv4_load_options* options = nullptr);
    ~Dsv4Load();
    Dsv4Load(const Dsv4Load&) = delete;
    Dsv4Load& operator=(const Dsv4Load&) = delete;
    bool has(const std::string& line) const { return err.find(line) != std::string::npos; }
};

// Two fake CUDA devices, "CUDA0" and "CUDA1", registered in ggml.
struct Dsv4FakeCudaPair {
    FakeGpuDevice& a;
    FakeGpuDevice& b;
    Dsv4FakeCudaPair();
};

// No graph-cache headroom, no Engram warming, and none of the device, non-CUDA and flash
// attention overrides.
std::initializer_list<std::pair<const char*, const char*>> dsv4_quiet_load_env();

// Fake GPUs stay registered for the rest of a process: body runs in a forked child, and
// the test fails when a check failed there.
void expect_in_child(const std::function<void()>& body);
// expect_in_child with the quiet load environment (the graph cache's settings read
// again) and a fake CUDA pair.
void expect_on_fake_cuda_pair(const std::function<void(Dsv4FakeCudaPair&)>& body);

}  // namespace vxg_test
