#pragma once
// Creating the weight tensor descriptions of a placed DeepSeek V4 / V4.1 model and
// checking that the model is complete and consistent. No data is read here: the
// descriptions get memory and bytes in the upload step.

#include <cstdint>
#include <initializer_list>

#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_model.h"
#include "ggml.h"

namespace vxg_dsv4 {

// A description of the directory entry named by the format, in weight_ctx[backend_index],
// carrying the full name; null after "[dsv4] missing tensor: %s\n" when the name is absent.
// Throws when the context has no room left.
ggml_tensor* dsv4_create_weight(dsv4_model& m, const tensor_directory& dir, int backend_index, const char* format,
                                ...) __attribute__((format(printf, 4, 5)));

// Whether "blk.<layer>.<suffix>" is in the directory.
bool dsv4_has_layer_tensor(const tensor_directory& dir, int layer, const char* suffix);

// The primary name when the directory has it, else the fallback.
ggml_tensor* dsv4_create_drafter_weight(dsv4_model& m, const tensor_directory& dir, int backend_index,
                                        const char* primary, const char* fallback);

// True when t exists, its leading dimensions equal dims and the rest are 1.
bool dsv4_shape_is(const ggml_tensor* t, std::initializer_list<int64_t> dims);

// The shapes of a layer's or drafter stage's tensors at the model's sizes and n_expert
// experts; routed experts and the router bias only when asked.
bool dsv4_stage_shapes_ok(const dsv4_model& m, const dsv4_layer& layer, int64_t n_expert, bool check_routed,
                          bool check_router_bias);

// The token embedding, output norm and head (and the V4 output hyper-connection) on their
// devices. False when any is missing; the missing-tensor lines are the only report.
bool dsv4_create_global_weights(dsv4_model& m, const tensor_directory& dir);

// Every transformer layer's tensors on its device (routed experts of host-expert layers on
// the auxiliary index, or registered with the tensor-parallel executor). False after the
// refusal of the first layer that is incomplete or whose shapes its graph cannot use.
bool dsv4_create_layer_weights(dsv4_model& m, const tensor_directory& dir, const shard_files& shards);

// The DSpark stages and heads on dspark_device. False after the stage or head refusal.
bool dsv4_create_drafter_weights(dsv4_model& m, const tensor_directory& dir);

// V4.1: the cache-sharing sources and Engram indices of every layer from the metadata,
// checked against the tensors present. Throws on a mismatch.
void dsv4_check_v41_topology(dsv4_model& m);

// Uploaded token-to-expert tables must name experts below n_expert: get_rows does not
// check its ids. False after "[dsv4] layer %d token-to-expert table is invalid\n".
bool dsv4_check_token_tables(const dsv4_model& m);

}  // namespace vxg_dsv4
