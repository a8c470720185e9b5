#pragma once
// Loading a GLM checkpoint: the staged steps of glm_load, each usable on its own.

#include <memory>

#include "glm/glm_index.h"
#include "glm/glm_model.h"
#include "glm/glm_weight_loader.h"

namespace vxg_glm {

struct load_args {
    const char* path = nullptr;
    int max_gpus = 0;
    int n_ctx = 0;
    int n_ubatch = 0;
    int cpu_threads = 0;
    int n_cpu_moe = 0;
    const char* backend = nullptr;
    int tp = 0;
    bool keep_ctx = false;
    bool spec = false;
};

// What the load knows about the files; it lives for the load only.
struct load_state {
    shard_files shards;
    tensor_index index;
    std::vector<scanned_tensor> scanned;
    byte_tallies bytes;
    bool graph_cache_env = false;  // VX_GLM_GRAPH_CACHE was set
};

// The graph-cache capacity a NextN draft block asks for from VX_SPEC_DRAFT (null: unset).
int draft_graph_cache_capacity(const char* spec_draft);

// n_vocab from the token embedding; refuses a missing one or a row count int32 ids
// cannot address.
bool read_vocabulary(const tensor_index& index, glm_hparams& hp);

// Decides whether the NextN draft block is served (when speculation is requested).
void decide_nextn(glm_model& model, const load_state& state);

// The layer records of the trunk and, with the draft block, the NextN layer.
void fill_layer_kinds(glm_model& model);

// Devices, metadata, index and layer kinds; null after a refusal (already reported).
std::unique_ptr<glm_model> glm_load_index(const load_args& args, load_state& state);

// Head groups, the memory plan, the partition and every weight tensor of the catalogue,
// recorded in loader; false after a refusal (already reported).
bool glm_place_weights(glm_model& model, const load_args& args, const load_state& state, weight_loader& loader);

// The whole load: the model, or null after a refusal.
glm_model* glm_load(const load_args& args);

}  // namespace vxg_glm
