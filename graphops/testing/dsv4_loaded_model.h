#pragma once
// Test support: a tiny DeepSeek model written as GGUF files (with a DSpark drafter on
// request) and loaded through the library's own loader onto the test device, the way
// the serving entry points meet it.

#include <string>

#include "deepseek/dsv4_model.h"
#include "testing/dsv4_kit.h"
#include "testing/gguf_kit.h"
#include "testing/temp_dir.h"

namespace vxg_test {

struct Dsv4LoadSpec {
    int n_ctx = 320;
    int ubatch = 64;
    bool drafter = false;
    const char* checkpoint = nullptr;  // VX_DSV41_REWIND_CHECKPOINT, null: default
};

class Dsv4LoadedModel {
public:
    Dsv4LoadedModel(const Dsv4KitConfig& c, const Dsv4LoadSpec& spec);
    ~Dsv4LoadedModel();
    Dsv4LoadedModel(const Dsv4LoadedModel&) = delete;
    Dsv4LoadedModel& operator=(const Dsv4LoadedModel&) = delete;

    // Null when loading failed; log() then says why.
    vxg_dsv4::dsv4_model* model() const { return model_; }
    void* handle() const { return model_; }
    const std::string& log() const { return log_; }
    const Dsv4KitConfig& config() const { return config_; }
    const GgufKit& kit() const { return kit_; }
    const GgufKit& drafter() const { return drafter_; }

private:
    Dsv4KitConfig config_;
    GgufKit kit_;
    GgufKit drafter_;
    TempDir dir_;
    vxg_dsv4::dsv4_model* model_ = nullptr;
    std::string log_;
};

}  // namespace vxg_test
