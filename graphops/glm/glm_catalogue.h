#pragma once
// The GLM weight catalogue: which tensors every layer kind needs on every rank, whole or
// cut to the rank's heads and expert rows, checked against the hyper-parameters before
// anything is cut, and the completeness check that refuses a load with missing pieces.

#include "glm/glm_index.h"
#include "glm/glm_model.h"
#include "glm/glm_weight_loader.h"

namespace vxg_glm {

// The weight and constant contexts of every place (the GPUs and the host).
bool create_weight_contexts(glm_model& model);

// What the graph does with a weight, which decides the types it may have: a matrix is
// multiplied (or its rows gathered), a vector is an F32 operand of element-wise operators,
// norms and the hyper-connection and convolution operators.
enum class weight_use { matrix, vector };

// Whether type serves use on backend: vectors are F32; matrices are F32, F16, BF16 or a
// quantised type that the backend multiplies by F32 activations.
bool weight_type_serves(weight_use use, ggml_type type, ggml_backend_t backend);

// Whether the source of name has a type that serves use on the backend of place and the
// shape the hyper-parameters give (kAnyExtent matches any extent, missing trailing extents
// are 1); prints what it has and what the graph needs when it has not. An absent source
// passes: the loader reports it.
inline constexpr int64_t kAnyExtent = -1;
bool source_fits(const weight_loader& loader, const glm_model& model, int place, const char* name, weight_use use,
                 std::initializer_list<int64_t> want);

// Extent dim of the source of name; kAnyExtent when it is absent.
int64_t source_extent(const weight_loader& loader, const char* name, int dim);

// The token embedding (and its per-rank copies), the output norm and the LM head, tied to
// the embedding when the file has none; false when one is missing.
bool load_global_tensors(glm_model& model, weight_loader& loader, int n_host);

// The tensors of layer il on rank r; refuses (false) an incomplete set.
bool load_layer_rank(glm_model& model, weight_loader& loader, int il, int r);

// Contexts, global tensors, then every layer on every rank in order.
bool load_weight_catalogue(glm_model& model, weight_loader& loader, int n_host);

}  // namespace vxg_glm
