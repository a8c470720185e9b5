/*
 * Table-driven checks of device selection, the per-variant GPU rules and the auxiliary CPU thread
 * count. Selection runs on invented registry entries with a callback that fails on chosen indices,
 * so no GPU is needed. The family rules are observed through the thrown message and the captured
 * stderr text, with the environment variable set per row. Each failure prints the row's label or
 * inputs.
 */
#include "deepseek/dsv4_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deepseek/dsv4_aux_cpu.h"
#include "testing/capture_output.h"
#include "testing/scoped_env.h"

namespace vxg_dsv4 {
namespace {

constexpr auto GPU = GGML_BACKEND_DEVICE_TYPE_GPU;
constexpr auto CPU = GGML_BACKEND_DEVICE_TYPE_CPU;

// Expected indices refer to the entry list, not to the GPUs alone: in the first row the CPU sits
// at 0, so the two GPUs are 1 and 2.
TEST(Dsv4Devices, ChoiceTakesMatchingGpusInRegistryOrder) {
    // The rows pin the corner cases too. "unknown registry matches" takes entry 0 for a CUDA
    // request, so no fallback happens and the MTL device stays unused. "nothing at all" still
    // reports a fallback although the second walk finds no GPU.
    const struct {
        const char* what;
        std::vector<device_entry> entries;
        const char* request;
        int max_devices;
        std::vector<size_t> failing;  // entries whose initialisation fails
        std::vector<size_t> taken;
        bool fell_back;
    } rows[] = {
        {"any GPU", {{CPU, "CPU"}, {GPU, "CUDA"}, {GPU, "CUDA"}}, nullptr, 0, {}, {1, 2}, false},
        {"empty request", {{GPU, "CUDA"}, {GPU, "MTL"}}, "", 0, {}, {0, 1}, false},
        {"cuda takes ROCm", {{GPU, "ROCm"}, {GPU, "MTL"}}, "cuda", 0, {}, {0}, false},
        {"CUDA takes MUSA and HIP", {{GPU, "MUSA"}, {GPU, "HIP"}}, "CUDA", 0, {}, {0, 1}, false},
        {"case ignored", {{GPU, "MTL"}, {GPU, "CUDA"}}, "mtl", 0, {}, {0}, false},
        {"no match falls back", {{GPU, "MTL"}}, "CUDA", 0, {}, {0}, true},
        {"Cpu is not the CPU request", {{CPU, "CPU"}, {GPU, "MTL"}}, "Cpu", 0, {}, {1}, true},
        {"unknown registry matches", {{GPU, ""}, {GPU, "MTL"}}, "CUDA", 0, {}, {0}, false},
        {"max_devices", {{GPU, "CUDA"}, {GPU, "CUDA"}, {GPU, "CUDA"}}, "CUDA", 2, {}, {0, 1}, false},
        {"at most eight", std::vector<device_entry>(10, {GPU, "CUDA"}), nullptr, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7},
         false},
        {"failed init skipped", {{GPU, "CUDA"}, {GPU, "CUDA"}}, nullptr, 1, {0}, {1}, false},
        {"nothing at all", {{CPU, "CPU"}}, "CUDA", 0, {}, {}, true},
    };
    for (const auto& r : rows) {
        // Stands in for opening a backend: it refuses the indices listed in failing. With
        // max_devices 1 and entry 0 failing, entry 1 must be taken, which shows that failures do
        // not use up the limit.
        const gpu_choice g = choose_gpu_devices(r.entries, r.request, r.max_devices, [&](size_t i) {
            return std::find(r.failing.begin(), r.failing.end(), i) == r.failing.end();
        });
        EXPECT_EQ(g.taken, r.taken) << r.what;
        EXPECT_EQ(g.fell_back, r.fell_back) << r.what;
    }
    // Only the two exact spellings count, and a null request is not a CPU request.
    EXPECT_TRUE(is_cpu_request("CPU"));
    EXPECT_TRUE(is_cpu_request("cpu"));
    EXPECT_FALSE(is_cpu_request("Cpu"));
    EXPECT_FALSE(is_cpu_request(nullptr));
}

// The rejected or noted device is at index 1 in the MTL rows, after an accepted CUDA device, so
// they show that V4.1 looks past the first device and reports the right index.
TEST(Dsv4Devices, FamilyRulesOfEachVariant) {
    const std::string refusal_mtl =
        "DeepSeek V4.1 requires CUDA-family GPU devices; selected device 1 uses MTL. Alternate GPU fallback is not "
        "supported for V4.1. Set VX_DSV41_ALLOW_NON_CUDA_GPU=1 to run it anyway, with this architecture's ops on the "
        "CPU backend (correct, but a host round trip per occurrence).";
    // error and line hold expected beginnings, which lets the unknown-backend rows give just the
    // part that differs. The "empty value" row uses a CUDA device to show that the variable is
    // validated even when no exception to the rule is needed.
    const struct {
        const char* what;
        bool v41;
        std::vector<std::string> registries;
        const char* allow;
        std::string error;
        std::string line;
    } rows[] = {
        {"V4 on CUDA", false, {"CUDA"}, nullptr, "", ""},
        {"V4 on MTL", false, {"MTL"}, nullptr, "",
         "[dsv4] note: the MTL backend has no kernels for this architecture's hyper-connection and lightning-indexer "
         "ops; they run on the CPU backend (correct, but a host round trip per layer). --backend ggml_cuda / cuda "
         "keep everything on the GPU.\n"},
        {"V4 unknown first device", false, {""}, nullptr, "", ""},
        {"V4.1 on ROCm", true, {"ROCm", "hip"}, nullptr, "", ""},
        {"V4.1 on MTL", true, {"CUDA", "MTL"}, nullptr, refusal_mtl, ""},
        {"V4.1 on MTL, 0", true, {"CUDA", "MTL"}, "0", refusal_mtl, ""},
        {"V4.1 on MTL allowed", true, {"CUDA", "MTL"}, "1", "",
         "[dsv41] device 1 uses the MTL backend: V4.1's architecture-specific ops have no kernels there and will run "
         "on the CPU backend, one host round trip each. Correctness path, not a serving path.\n"},
        {"V4.1 unknown allowed", true, {""}, "1", "", "[dsv41] device 0 uses the selected backend:"},
        {"V4.1 unknown", true, {""}, nullptr,
         "DeepSeek V4.1 requires CUDA-family GPU devices; selected device 0 uses an unknown backend. Alternate GPU",
         ""},
        {"empty value", true, {"CUDA"}, "", "VX_DSV41_ALLOW_NON_CUDA_GPU must be 0 or 1", ""},
        {"yes", true, {"MTL"}, "yes", "VX_DSV41_ALLOW_NON_CUDA_GPU must be 0 or 1", ""},
    };
    for (const auto& r : rows) {
        vxg_test::ScopedEnv env{{"VX_DSV41_ALLOW_NON_CUDA_GPU", r.allow}};
        std::string error;
        // The exception is caught inside the captured call, so the capture finishes normally and
        // both the message and the stderr text can be checked.
        const std::string err = vxg_test::capture_output(stderr, [&] {
            try {
                dsv4_check_gpu_family(r.v41, r.registries);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        EXPECT_EQ(error.substr(0, r.error.size()), r.error) << r.what;
        // The prefix comparison above passes for any message when none is expected, because an
        // empty prefix equals an empty string. This line catches an unexpected throw.
        EXPECT_EQ(error.empty(), r.error.empty()) << r.what;
        // For the same reason, a row without a line requires complete silence instead of a prefix
        // match.
        if (r.line.empty())
            EXPECT_EQ(err, "") << r.what;
        else
            EXPECT_EQ(err.substr(0, r.line.size()), r.line) << r.what;
    }
}

// The rows fix an order of precedence: a usable env value wins over the explicit count, so "5"
// beats 6, while "0" leaves the 6 standing and "abc" leaves the 4 from n_threads. Without either,
// a nonzero n_cpu_moe, negative included, gives the 32 available threads; otherwise n_threads
// applies, with 16 for values below 1.
TEST(Dsv4Devices, AuxiliaryPoolThreadCount) {
    const struct {
        int n_threads, n_cpu_moe, available, explicit_count;
        const char* env;
        int expected;
    } rows[] = {
        {4, 0, 32, 0, nullptr, 4},  {0, 0, 32, 0, nullptr, 16}, {-2, 0, 32, 0, nullptr, 16},
        {4, 3, 32, 0, nullptr, 32}, {4, -1, 32, 0, nullptr, 32}, {4, 3, 32, 6, nullptr, 6},
        {4, 0, 32, 6, nullptr, 6},  {4, 3, 32, 6, "5", 5},      {4, 3, 32, 6, "0", 6},
        {4, 0, 32, 0, "abc", 4},
    };
    for (const auto& r : rows)
        EXPECT_EQ(aux_cpu_thread_count(r.n_threads, r.n_cpu_moe, r.available, r.explicit_count, r.env), r.expected)
            << r.n_threads << " " << r.n_cpu_moe << " " << r.explicit_count << " " << (r.env ? r.env : "-");
}

}  // namespace
}  // namespace vxg_dsv4
