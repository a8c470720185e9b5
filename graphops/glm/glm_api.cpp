/*
 * Exports model loading with C linkage: the arguments are packed into load_args, glm_load does the
 * work, and the caller gets an opaque pointer, or null on failure.
 */
#include "graphops/glm.h"

#include "glm/glm_load.h"
#include "runtime/core/entry.h"
#include "runtime/core/last_error.h"

namespace {
constexpr vxg::EntryName kLoad{vxg::UnknownErrorForm::kSentence, "[glm] load failed: unknown error"};
}

extern "C" void* VXGgml_GlmLoadModel(const char* path, int max_gpus, int n_ctx, int n_ubatch, int cpu_threads,
                                     int n_cpu_moe, const char* backend, int tp, int keep_ctx, int spec) {
    vxg::clear_last_error();
    return vxg::guarded_entry(kLoad, static_cast<void*>(nullptr), [&]() -> void* {
        try {
            vxg_glm::load_args a;
            a.path = path;
            a.max_gpus = max_gpus;
            a.n_ctx = n_ctx;
            a.n_ubatch = n_ubatch;
            a.cpu_threads = cpu_threads;
            a.n_cpu_moe = n_cpu_moe;
            a.backend = backend;
            a.tp = tp;
            a.keep_ctx = keep_ctx != 0;
            a.spec = spec != 0;
            return vxg_glm::glm_load(a);
        } catch (const std::exception& e) {
            vxg::report_load_refusal("[glm] load failed: %s\n", e.what());
            return nullptr;
        }
    });
}
