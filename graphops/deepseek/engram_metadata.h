#pragma once
// Reading the Engram and V4.1 attention metadata of a DeepSeek V4.1 GGUF file.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "deepseek/engram_data.h"
#include "gguf.h"

namespace vxg_dsv41 {

// A tensor's four dimensions by name, or nothing when the model has no such tensor.
using tensor_dims_lookup = std::function<std::optional<std::array<int64_t, 4>>(const std::string&)>;

// Throws a runtime error "Missing or invalid DeepSeek V4.1 GGUF metadata: <subject>", or
// what validation throws.
engram_data load_engram_gguf(const gguf_context* g, const tensor_dims_lookup& dims);

}  // namespace vxg_dsv41
