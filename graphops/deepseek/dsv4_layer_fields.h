#pragma once
// The tensor fields of a layer record by the suffix of their tensor names
// ("blk.<L>.<suffix>", "mtp.<S>.<suffix>").

#include <vector>

#include "deepseek/dsv4_layer.h"

namespace vxg_dsv4 {

struct dsv4_layer_field {
    const char* suffix;
    ggml_tensor* dsv4_layer::*member;
};

const std::vector<dsv4_layer_field>& dsv4_layer_fields();

// The field named by that suffix, or null.
ggml_tensor* dsv4_layer::*dsv4_layer_member(const char* suffix);

}  // namespace vxg_dsv4
