#pragma once
// A backend collective that sums one tensor per tensor-parallel rank in place, as a GPU
// registry offers it through its "ggml_backend_comm_*" procedures.

#include "ggml.h"

namespace vxg_glm {

struct glm_model;

struct glm_tp_comm {
    using free_fn = void (*)(void* context);
    using allreduce_fn = bool (*)(void* context, ggml_tensor** tensors);

    void* context = nullptr;
    free_fn free = nullptr;
    allreduce_fn allreduce = nullptr;

    glm_tp_comm() = default;
    glm_tp_comm(void* c, free_fn f, allreduce_fn a) : context(c), free(f), allreduce(a) {}
    glm_tp_comm(const glm_tp_comm&) = delete;
    glm_tp_comm& operator=(const glm_tp_comm&) = delete;
    ~glm_tp_comm() {
        if (free != nullptr && context != nullptr) free(context);
    }
};

// Installs the collective of the ranks' GPU registry on the model; false (the forward
// then sums on the host) when there is none to install.
bool init_glm_tp_comm(glm_model& model);

}  // namespace vxg_glm
