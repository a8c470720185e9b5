// Tiny DeepSeek V4 / V4.1 files, DSpark drafters and V4.1 vision companions, bent by the
// input, through the CPU load and, when the load accepts them, the first computation: a
// forward of two tokens, a draft step or an encode. A file that loads must compute; every
// defect must end as a refusal, never as a ggml assertion, an overrun or a hang.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input_file.h"
#include "fuzz/gguf_mutation.h"
#include "graphops/dsv4.h"
#include "testing/dsv4_kit.h"

namespace {

using vxg_test::Dsv4KitConfig;
using vxg_test::GgufKit;

// What the first byte picks: the file that is bent, and what runs on it.
enum class kind : uint8_t { v4_model, v41_model, v4_drafter, v41_drafter, v41_vision, count };

struct kits {
    GgufKit model, drafter, vision;
    explicit kits(bool v41)
        : model(vxg_test::make_dsv4_kit(vxg_test::dsv4_tiny_config(v41))),
          drafter(vxg_test::make_dspark_kit(vxg_test::dsv4_tiny_config(v41))),
          vision(vxg_test::make_dsv41_vision_kit(vxg_test::dsv4_tiny_config(v41))) {}
};

const kits& base(bool v41) {
    static const kits v4(false), v41k(true);
    return v41 ? v41k : v4;
}

void quiet_environment() {
    static const bool done = [] {
        setenv("VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0", 1);
        setenv("VX_DSV41_ENGRAM_DEVICE", "0", 1);
        setenv("VX_DSV41_ENGRAM_WARM", "0", 1);
        vxg_fuzz::scratch_path("dsv4_model_fuzz");  // quiets ggml's log
        return true;
    }();
    (void)done;
}

// A valid file written beside the bent one.
const std::string* write_plain(const char* tag, const GgufKit& kit) {
    static std::string path;
    path = vxg_fuzz::scratch_path(tag);
    return kit.write(path) ? &path : nullptr;
}

void run_model(FuzzedDataProvider& in, bool v41, bool bend_drafter) {
    const kits& k = base(v41);
    GgufKit model = k.model, drafter = k.drafter;
    vxg_fuzz::mutate_kit(in, bend_drafter ? drafter : model);
    std::string model_path, drafter_path;
    if (bend_drafter) {
        const std::string* m = write_plain("dsv4_model_fuzz_plain", model);
        if (!m) return;
        model_path = *m;
        const std::string* d = vxg_fuzz::write_mutated("dsv4_model_fuzz_drafter", in, drafter);
        if (!d) return;
        drafter_path = *d;
    } else {
        const std::string* m = vxg_fuzz::write_mutated("dsv4_model_fuzz_model", in, model);
        if (!m) return;
        model_path = *m;
    }
    // Every pass count and window computes, but billions of passes do not end within a run
    // and a window of 2^31 rows needs more memory than a fuzzing process has.
    const std::string arch = v41 ? "deepseek41." : "deepseek4.";
    if (!vxg_fuzz::key_at_most(model_path, arch + "hyper_connection.sinkhorn_iterations", 4096) ||
        !vxg_fuzz::key_at_most(model_path, arch + "attention.sliding_window", 65536))
        return;
    void* h = VXGgml_Dsv4LoadModel(model_path.c_str(), 0, 64, 16, 1, bend_drafter ? drafter_path.c_str() : nullptr,
                                   0, "cpu", 0);
    if (!h) return;
    const int vocab = VXGgml_Dsv4VocabSize(h);
    std::vector<float> logits(size_t(vocab > 0 ? vocab : 1));
    const int32_t tokens[2] = {1, 2};
    const int rc = VXGgml_Dsv4Forward(h, tokens, 2, logits.data());
    if (rc == 0 && bend_drafter) {
        const int block = VXGgml_Dsv4DsparkBlockSize(h);
        if (block > 0 && block <= 64) {
            std::vector<int32_t> out(static_cast<size_t>(block));
            std::vector<float> conf(static_cast<size_t>(block));
            VXGgml_Dsv4DsparkDraft(h, 3, out.data(), conf.data());
        }
    }
    VXGgml_Dsv4Free(h);
}

void run_vision(FuzzedDataProvider& in) {
    GgufKit companion = base(true).vision;
    vxg_fuzz::mutate_kit(in, companion);
    const std::string* path = vxg_fuzz::write_mutated("dsv4_model_fuzz_vision", in, companion);
    if (!path) return;
    void* h = VXGgml_Dsv41VisionLoad(path->c_str(), "cpu", 0, 1);
    if (!h) return;
    // Info: patch size, downsample ratio, text width, ...
    int32_t info[8] = {};
    if (VXGgml_Dsv41VisionInfo(h, info, 8) == 0) {
        const int64_t patch = info[0], ratio = info[1];
        // One merged block of patches: the smallest grid the encoder takes whole.
        const int64_t grid = ratio >= 1 && ratio <= 8 ? ratio : 1;
        if (patch >= 1 && patch <= 64) {
            std::vector<float> patches(size_t(patch * patch * 3 * grid * grid), 0.25f);
            std::vector<float> out(size_t(1) << 20);
            VXGgml_Dsv41VisionEncode(h, patches.data(), int(grid), int(grid), out.data(), int(out.size()));
        }
    }
    VXGgml_Dsv41VisionFree(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quiet_environment();
    FuzzedDataProvider in(data, size);
    const auto k = kind(size == 0 ? 0 : in.ConsumeIntegral<uint8_t>() % uint8_t(kind::count));
    switch (k) {
        case kind::v4_model: run_model(in, false, false); break;
        case kind::v41_model: run_model(in, true, false); break;
        case kind::v4_drafter: run_model(in, false, true); break;
        case kind::v41_drafter: run_model(in, true, true); break;
        default: run_vision(in); break;
    }
    return 0;
}
