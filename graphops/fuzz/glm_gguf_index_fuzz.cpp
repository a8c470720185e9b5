// GGUF files of any content through the GLM loader's readers (shard list, metadata,
// tensor index and tallies, vocabulary, NextN decision, layer kinds): every defect must
// end as a refusal, never as a ggml assertion, an overrun or a leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ggml.h"
#include "glm/glm_load.h"
#include "glm/glm_metadata.h"
#include "runtime/core/gguf_file.h"

namespace {

void quiet_log(ggml_log_level, const char*, void*) {}

const std::string& scratch_path() {
    static const std::string path = "/tmp/glm_gguf_index_fuzz." + std::to_string(getpid()) + ".gguf";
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

    vxg_glm::glm_model model;
    vxg_glm::load_state state;
    {
        vxg::gguf_file meta(scratch_path().c_str());
        if (!meta) return 0;
        if (!vxg_glm::glm_shard_list(scratch_path(), meta.gguf(), state.shards)) return 0;
        if (!vxg_glm::read_glm_metadata(meta.gguf(), model.hparams)) return 0;
    }
    if (!vxg_glm::scan_shards(state.shards, model.hparams, state.index, state.bytes)) return 0;
    if (!vxg_glm::read_vocabulary(state.index, model.hparams)) return 0;
    vxg_glm::decide_nextn(model, state);
    vxg_glm::fill_layer_kinds(model);
    return 0;
}
