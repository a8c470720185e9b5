// GGUF files of any content through the GLM loader's readers (shard list, metadata,
// tensor index and tallies, vocabulary, NextN decision, layer kinds): every defect must
// end as a refusal, never as a ggml assertion, an overrun or a leak.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input_file.h"
#include "glm/glm_load.h"
#include "glm/glm_metadata.h"
#include "runtime/core/gguf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string* path = vxg_fuzz::write_input_file("glm_gguf_index_fuzz", data, size);
    if (!path) return 0;
    vxg_glm::glm_model model;
    vxg_glm::load_state state;
    {
        vxg::gguf_file meta(path->c_str());
        if (!meta) return 0;
        if (!vxg_glm::glm_shard_list(*path, meta.gguf(), state.shards)) return 0;
        if (!vxg_glm::scan_shards(state.shards, state.index, state.scanned)) return 0;
        if (!vxg_glm::read_glm_metadata(meta.gguf(), state.index.size(), model.hparams)) return 0;
    }
    vxg_glm::tally_shards(state.scanned, state.index, model.hparams, state.bytes);
    if (!vxg_glm::read_vocabulary(state.index, model.hparams)) return 0;
    vxg_glm::decide_nextn(model, state);
    vxg_glm::fill_layer_kinds(model);
    return 0;
}
