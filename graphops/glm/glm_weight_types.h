#pragma once
// Which weight types the engines' graphs can compute with, asked before any weight is
// placed: ggml reaches a type without a kernel through a null function or an assertion.

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_glm {

// Whether backend multiplies a weight of type by F32 activations: F32, F16, BF16 or a
// quantised type with a CPU dot product, and (for a backend given) one the backend
// reports it runs.
bool matrix_type_multiplies(ggml_type type, ggml_backend_t backend);

// Whether backend gathers rows of a table of type into F32: the float and quantised types
// (for a backend given) it reports it runs.
bool rows_type_gathers(ggml_type type, ggml_backend_t backend);

// Whether backend casts a weight of type to F32: F32 itself, or a float or quantised type
// (for a backend given) it reports it copies into F32.
bool row_type_casts(ggml_type type, ggml_backend_t backend);

// ggml's name of type, "?" for a number that names none.
const char* weight_type_name(ggml_type type);

}  // namespace vxg_glm
