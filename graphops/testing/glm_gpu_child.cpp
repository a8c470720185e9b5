/*
 * Prepares GLM loads for a child process: it writes a kit file, fixes the environment variables,
 * and loads a file while capturing stderr. The path from a kit writer is what the loader takes, so
 * an empty one must be caught in between.
 */
#include "testing/glm_gpu_child.h"

#include <cstdlib>

#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_graph_run.h"
#include "testing/glm_kit.h"

namespace vxg_test {

std::string glm_dsa_gpu_kit(const TempDir& dir) {
    GlmKitSpec s = glm_dsa_graph_spec();
    s.n_layer = 4;
    const std::string path = dir.file("dsa.gguf");
    return GlmKit(s).write(path) ? path : "";
}

std::string glm5next_gpu_kit(const TempDir& dir) {
    const std::string path = dir.file("g5n.gguf");
    return GlmKit(glm5next_graph_spec()).write(path) ? path : "";
}

// This changes the whole process's environment, so inherited values of these variables do not
// reach the load.
void glm_gpu_child_env() {
    setenv("VX_CPU_MOE_THREADS", "2", 1);
    for (const char* v : {"VX_GLM_VRAM_RESERVE_MB", "VX_GLM_TRACE", "VX_GLM_TP_SHARD", "VX_GLM_MOE_MMAP",
                          "VX_GLM_SLOT_HEADROOM_MB", "VX_GLM_GRAPH_CACHE"}) {
        unsetenv(v);
    }
}

void* glm_gpu_load(const std::string& path, int max_gpus, int tp, int n_cpu_moe, std::string* log) {
    void* h = nullptr;
    // The handle leaves through the reference capture because capture_output returns the text.
    const std::string out =
        capture_output(stderr, [&] { h = VXGgml_GlmLoadModel(path.c_str(), max_gpus, 512, 0, 1, n_cpu_moe, "", tp, 1, 0); });
    if (log != nullptr) *log = out;
    return h;
}

}  // namespace vxg_test
