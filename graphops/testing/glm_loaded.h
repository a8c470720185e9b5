#pragma once
// Test support: a tiny GLM kit loaded through the export on the test's backend, freed
// with its owner.

#include <string>

#include "glm/glm_model.h"
#include "testing/glm_kit.h"

namespace vxg_test {

struct GlmLoaded {
    GlmKit kit;
    void* handle = nullptr;
    std::string log;  // stderr of the load

    explicit GlmLoaded(const GlmKitSpec& s) : kit(s) {}
    GlmLoaded(const GlmLoaded&) = delete;
    GlmLoaded& operator=(const GlmLoaded&) = delete;
    ~GlmLoaded();

    vxg_glm::glm_model& model() { return *static_cast<vxg_glm::glm_model*>(handle); }
    // Writes the kit to path and loads it (one thread, n_ctx kept; draft: with the NextN
    // block when usable); a failure is a test failure.
    void open(const std::string& path, int tp = 0, int n_ctx = 512, int n_ubatch = 0, int draft = 0);
};

// Two host MoE threads and none of the tuning variables a GLM graph test must not inherit.
void glm_graph_test_env();

}  // namespace vxg_test
