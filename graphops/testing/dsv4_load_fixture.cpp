/*
 * Loads a tiny kit model while capturing standard error, and runs test bodies in a child process
 * under a controlled environment. The load object writes its kit to a temporary directory, then
 * goes through the C entry, or through the C++ loader when options are given. The fake-device
 * helper sets the environment, has the graph cache reread it, registers the devices and only then
 * calls the body.
 */
#include "testing/dsv4_load_fixture.h"

#include <gtest/gtest.h>

#include <exception>

#include "deepseek/dsv4_graph_cache.h"
#include "deepseek/dsv4_load.h"
#include "graphops/control.h"
#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/scoped_env.h"
#include "testing/test_backend.h"

namespace vxg_test {

Dsv4Load::Dsv4Load(const Dsv4KitConfig& c, const char* backend, int tp_ranks, int max_devices,
                   const vxg_dsv4::dsv4_load_options* options)
    : kit(make_dsv4_kit(c)) {
    const std::string path = dir.file("m.gguf");
    EXPECT_TRUE(kit.write(path));
    err = capture_output(stderr, [&] {
        if (!options) {
            model = static_cast<vxg_dsv4::dsv4_model*>(
                VXGgml_Dsv4LoadModel(path.c_str(), max_devices, 64, -1, 2, nullptr, 0, backend, tp_ranks));
            last_error = VXGgml_GetLastError();
            return;
        }
        try {
            model = vxg_dsv4::dsv4_load(path.c_str(), max_devices, 64, -1, 2, nullptr, 0, backend, tp_ranks, *options);
        } catch (const std::exception& e) {
            // An exception leaves model null, and the destructor then passes that null on.
            last_error = e.what();
        }
    });
}

Dsv4Load::~Dsv4Load() { VXGgml_Dsv4Free(model); }

Dsv4FakeCudaPair::Dsv4FakeCudaPair()
    : a(FakeGpuDevice::create({"CUDA", "CUDA0", "Fake A"})), b(FakeGpuDevice::create({"CUDA", "CUDA1", "Fake B"})) {
    a.register_in_ggml();
    b.register_in_ggml();
}

std::initializer_list<std::pair<const char*, const char*>> dsv4_quiet_load_env() {
    // The list does not own its elements, so it is static: a local one would leave the returned
    // copy pointing at a dead array.
    static const std::initializer_list<std::pair<const char*, const char*>> vars = {
        {"VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0"}, {"VX_DSV41_ENGRAM_WARM", "0"},
        {"VX_DSV41_ENGRAM_DEVICE", nullptr},      {"VX_DSV41_ALLOW_NON_CUDA_GPU", nullptr},
        {"VX_DSV4_FA", nullptr}};
    return vars;
}

void expect_in_child(const std::function<void()>& body) {
    EXPECT_EQ(run_in_child([&] {
                  // Failures recorded in the child never reach the parent's gtest state, so the
                  // exit code carries them.
                  body();
                  return ::testing::Test::HasFailure() ? 1 : 0;
              }),
              0);
}

void expect_on_fake_cuda_pair(const std::function<void(Dsv4FakeCudaPair&)>& body) {
    expect_in_child([&] {
        ScopedEnv env(dsv4_quiet_load_env());
        vxg_dsv4::dsv4_reread_graph_cache_settings();
        Dsv4FakeCudaPair gpus;
        body(gpus);
    });
}

}  // namespace vxg_test
