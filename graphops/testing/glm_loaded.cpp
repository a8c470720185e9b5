/*
 * Loads a tiny kit through the exported loader and hands the resulting handle to its owner, whose
 * destructor frees it.
 */
#include "testing/glm_loaded.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "graphops/glm.h"
#include "testing/capture_output.h"
#include "testing/glm_read_back.h"

namespace vxg_test {

GlmLoaded::~GlmLoaded() { VXGgml_GlmFree(handle); }

void GlmLoaded::open(const std::string& path, int tp, int n_ctx, int n_ubatch, int draft) {
    EXPECT_TRUE(kit.write(path));
    // The load's stderr is captured so that a null handle below fails with the loader's own
    // messages.
    log = capture_output(stderr, [&] {
        handle = VXGgml_GlmLoadModel(path.c_str(), 0, n_ctx, n_ubatch, 1, 0, glm_test_backend_name(), tp, 1, draft);
    });
    EXPECT_NE(handle, nullptr) << log;
}

void glm_graph_test_env() {
    setenv("VX_CPU_MOE_THREADS", "2", 1);
    for (const char* v : {"VX_GLM_TRACE", "VX_GLM_TP_SHARD", "VX_GLM_GRAPH_CACHE", "VX_GLM_NODES_PER_LAYER"}) {
        unsetenv(v);
    }
}

}  // namespace vxg_test
