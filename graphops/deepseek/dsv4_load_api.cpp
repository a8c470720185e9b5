#include <exception>

#include "deepseek/dsv4_entry.h"
#include "deepseek/dsv4_load.h"
#include "graphops/dsv4.h"
#include "runtime/core/last_error.h"

extern "C" void* VXGgml_Dsv4LoadModel(const char* path, int max_devices, int n_ctx, int ubatch, int n_threads,
                                      const char* dspark_path, int n_cpu_moe, const char* backend, int tp_ranks) {
    vxg::clear_last_error();
    if (dspark_path && !*dspark_path) dspark_path = nullptr;
    return vxg_dsv4::dsv4_entry<void*>(
        nullptr,
        [&]() -> void* {
            try {
                return vxg_dsv4::dsv4_load(path, max_devices, n_ctx, ubatch, n_threads, dspark_path, n_cpu_moe,
                                           backend, tp_ranks);
            } catch (const std::exception& e) {
                // Loader exceptions are refusals too: the caller reads them as the last error.
                vxg::report_load_refusal("[dsv4] load failed: %s\n", e.what());
                return nullptr;
            }
        },
        nullptr, "[dsv4] load failed with an unknown exception\n");
}
