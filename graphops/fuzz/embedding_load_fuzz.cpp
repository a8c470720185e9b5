// GGUF files of any content through the embedding encoder's load on the CPU: every
// defect must end as a refusal, never as a ggml assertion, an overrun or a leak.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz/fuzz_input_file.h"
#include "glm/embedding/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string* path = vxg_fuzz::write_input_file("embedding_load_fuzz", data, size);
    if (!path) return 0;
    try {
        vxg_embeddings::load(path->c_str(), "cpu", 0, 1);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
