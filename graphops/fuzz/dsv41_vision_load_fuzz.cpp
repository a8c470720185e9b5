// GGUF files of any content through the V4.1 vision companion's load on the CPU: every
// defect must end as a refusal, never as a ggml assertion, an overrun or a leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "ggml.h"
#include "deepseek/dsv41_vision_encoder.h"

namespace {

void quiet_log(ggml_log_level, const char*, void*) {}

const std::string& scratch_path() {
    static const std::string path = "/tmp/dsv41_vision_load_fuzz." + std::to_string(getpid()) + ".gguf";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ggml_log_set(quiet_log, nullptr);
        return true;
    }();
    (void)quiet;
    FILE* f = std::fopen(scratch_path().c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;
    try {
        vxg_dsv41_vision::encoder::load(scratch_path(), "cpu", 0, 1);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
