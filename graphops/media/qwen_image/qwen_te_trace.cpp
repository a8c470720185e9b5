/*
 * Copies chosen tensors of one layer out of a graph and writes each to its own file. add must run
 * while the graph is being built, and write after the compute, while the tensors still hold their
 * results. With no directory set nothing is recorded, so write has nothing to do and returns true.
 */
#include "media/qwen_image/qwen_te_trace.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ggml-backend.h"
#include "runtime/core/entry.h"
#include "runtime/core/env_settings.h"

namespace vxg {

TeTrace::TeTrace() {
    if (const auto dir = env_value("VX_QWEN_TE_TRACE_DIR")) dir_ = *dir;
    if (const auto layer = env_value("VX_QWEN_TE_TRACE_LAYER")) layer_ = std::atoi(layer->c_str());
}

void TeTrace::add(ggml_context* ctx, ggml_cgraph* graph, int layer, ggml_tensor* point, const char* name,
                  float scale) {
    if (dir_.empty() || layer != layer_) return;
    ggml_tensor* copy = ggml_cont(ctx, point);
    ggml_set_output(copy);
    // Nothing else uses the copy, so without this it would not be computed.
    ggml_build_forward_expand(graph, copy);
    tensors_.push_back({copy, name, scale});
}

bool TeTrace::write() const {
    struct Close {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    for (const TraceTensor& t : tensors_) {
        char path[128];
        std::snprintf(path, sizeof(path), "%s/fused.L%02d.%s.f32", dir_.c_str(), layer_, t.name.c_str());
        std::vector<float> values(size_t(ggml_nelements(t.tensor)));
        ggml_backend_tensor_get(t.tensor, values.data(), 0, values.size() * sizeof(float));
        if (t.scale != 1.0f)
            for (float& v : values) v *= t.scale;
        std::unique_ptr<FILE, Close> f(std::fopen(path, "wb"));
        if (!f) return fail(std::string("QwenTeTrunk: cannot create trace file ") + path);
        const size_t written = std::fwrite(values.data(), sizeof(float), values.size(), f.get());
        // release comes first so that Close does not close the file a second time. fclose flushes,
        // so its result also shows a late write failure.
        const bool closed = std::fclose(f.release()) == 0;
        if (written != values.size() || !closed)
            return fail(std::string("QwenTeTrunk: incomplete trace file ") + path);
    }
    return true;
}

}  // namespace vxg
