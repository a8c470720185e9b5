/*
 * Writes the kit files, loads them through the C entry under a scoped environment, and frees the
 * model on destruction. A failed write ends construction early with a null model and a short log
 * text.
 */
#include "testing/dsv4_loaded_model.h"

#include "graphops/dsv4.h"
#include "testing/capture_output.h"
#include "testing/dsv4_record_builder.h"
#include "testing/scoped_env.h"

namespace vxg_test {

Dsv4LoadedModel::Dsv4LoadedModel(const Dsv4KitConfig& c, const Dsv4LoadSpec& spec)
    : config_(c), kit_(make_dsv4_kit(c)), drafter_(make_dspark_kit(c)) {
    const std::string path = dir_.file("model.gguf");
    // Without a drafter this stays empty, and the loader gets an empty string, not null.
    const std::string drafter_path = spec.drafter ? dir_.file("drafter.gguf") : std::string();
    if (!kit_.write(path) || (spec.drafter && !drafter_.write(drafter_path))) {
        log_ = "kit write failed";
        return;
    }
    // Declared before the load so that the settings hold until the constructor returns.
    ScopedEnv env{{"VX_DSV4_GRAPH_CACHE_HEADROOM_MB", "0"},
                  {"VX_DSV41_ALLOW_NON_CUDA_GPU", "1"},
                  {"VX_DSV41_ENGRAM_DEVICE", "0"},
                  {"VX_DSV41_REWIND_CHECKPOINT", spec.checkpoint}};
    log_ = capture_output(stderr, [&] {
        model_ = static_cast<vxg_dsv4::dsv4_model*>(VXGgml_Dsv4LoadModel(
            path.c_str(), 0, spec.n_ctx, spec.ubatch, 2, drafter_path.c_str(), 0, dsv4_test_backend_name(), 0));
    });
}

Dsv4LoadedModel::~Dsv4LoadedModel() { VXGgml_Dsv4Free(model_); }

}  // namespace vxg_test
