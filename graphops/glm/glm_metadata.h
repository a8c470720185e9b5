#pragma once
// The hyper-parameters of a GLM checkpoint from its GGUF metadata ("glm-dsa" or
// "glm5next"), derived and checked.

#include <string>

#include "glm/glm_model.h"
#include "gguf.h"

namespace vxg_glm {

// An integer key stored as UINT16, UINT32, INT32 or UINT64 (the last truncated to 32
// bits): stores it and returns 1; otherwise 0 with *out unchanged.
int kv_u32(const gguf_context* g, const char* key, int* out);

// "<arch>.<key>".
std::string akey(const std::string& arch, const char* key);

// Reads, derives and checks the hyper-parameters; refuses the load (stderr line and last
// error) and returns false when the metadata cannot describe a model this engine runs,
// or declares more trunk layers than max_layers (the tensors the shards hold).
bool read_glm_metadata(const gguf_context* g, size_t max_layers, glm_hparams& hp);

// Which trunk layers carry the DSA indexer before any override: all of them for a trained
// context of 1..1048575 tokens, else layers 0, 1, 2 and every fourth from 2.
bool default_layer_has_indexer(int layer, int n_ctx_train);

}  // namespace vxg_glm
