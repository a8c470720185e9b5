#pragma once
// The model-level metadata of a DeepSeek V4 or V4.1 file: the architecture, the
// hyper-parameters, the V4.1 cache topology and the vocabulary size.

#include <string>

#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_model.h"
#include "deepseek/engram_data.h"
#include "gguf.h"

namespace vxg_dsv4 {

inline constexpr const char kMetadataRefusal[] = "[dsv4] missing/invalid deepseek4 metadata\n";

// The architecture name ("deepseek4" or "deepseek41"); sets is_v41. Throws on any other.
std::string dsv4_read_architecture(const gguf_context* g, dsv4_model& m);

// Reads every hyper-parameter key (all of them, even after a missing one) into the model.
// False with the metadata refusal when a required key is missing or a value is one no
// graph can be built from.
bool dsv4_read_hparams(const gguf_context* g, const std::string& arch, dsv4_model& m, std::string& refusal);

// V4.1: takes the Engram record, copies its topology into the model and checks it against
// the layer count (throws), then fills the SwiGLU clamp defaults.
void dsv4_apply_v41_topology(dsv4_model& m, vxg_dsv41::engram_data&& engram);

// n_vocab from "token_embd.weight"; false with the refusal text when absent or too large.
bool dsv4_read_vocab(const tensor_directory& dir, dsv4_model& m, std::string& refusal);

}  // namespace vxg_dsv4
