#pragma once
// Every weight the model's graphs and the drafter's compute with, checked in the tensor
// directory before any of it is created or given memory: its type against what the graph
// does with it, its shape against the sizes the hyper-parameters give. ggml asserts (or
// calls a missing kernel) where a graph meets either mismatch; the load refuses instead.

#include <cstdint>
#include <string>
#include <vector>

#include "deepseek/dsv4_gguf_shards.h"
#include "deepseek/dsv4_model.h"
#include "ggml.h"

namespace vxg_dsv4 {

// What the graph does with a weight, which decides the types it may have.
enum class weight_use : uint8_t {
    matrix,  // a matrix product's weight or a row gather's table
    f32,     // added or multiplied into F32 activations, or read by the hyper-connection operators
    i32,     // ids the graph gathers with
};

struct weight_rule {
    std::string name;
    weight_use use = weight_use::matrix;
    std::vector<std::vector<int64_t>> shapes;  // the shapes the graph takes (leading dimensions); empty: any
    std::string refusal;                        // the refusal of the tensor's group; empty: the line itself
};

// ggml's CPU matrix product and row gather compute with the type: F32, F16, BF16 or a
// quantised type with a dot product and a dequantiser. The CPU is every graph's fallback
// and runs the host-resident experts, so no other type may reach a product.
bool dsv4_matrix_type(int32_t type);

// The rules of the tensors the model (and its drafter) will create, under the same
// conditions as their creation, for the model's hyper-parameters, V4.1 topology and
// drafter metadata.
std::vector<weight_rule> dsv4_weight_rules(const dsv4_model& m, const tensor_directory& dir);

// Every directory entry a rule names is checked; absent ones are left to creation, which
// reports them. False after the first failure: its line, naming the tensor, on standard
// error, and refusal set to its group's refusal.
bool dsv4_check_weights(const dsv4_model& m, const tensor_directory& dir, std::string& refusal);

}  // namespace vxg_dsv4
