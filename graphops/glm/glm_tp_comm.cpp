/*
 * Builds the cross-rank sum from procedures that the ranks' shared GPU registry exports by name,
 * and leaves it on the model as an owning glm_tp_comm.
 */
#include "glm/glm_tp_comm.h"

#include <cstdlib>
#include <cstring>

#include "ggml-backend.h"
#include "glm/glm_model.h"

namespace vxg_glm {

bool init_glm_tp_comm(glm_model& model) {
    const int tp = model.n_rank;
    if (tp < 2 || model.n_gpu < tp) return false;
    if (const char* ar = std::getenv("GGML_CUDA_ALLREDUCE"); ar != nullptr && std::strcmp(ar, "none") == 0) {
        return false;
    }
    ggml_backend_reg_t reg0 = nullptr;
    for (int r = 0; r < tp; ++r) {
        ggml_backend_t b = model.backends[rank_place(r, model.n_gpu)];
        ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
        ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
        // One context spans the ranks, so they must share a registry: a rank with no backend, or
        // one on a second registry, ends the install.
        if (reg == nullptr || (r > 0 && reg != reg0)) return false;
        if (r == 0) reg0 = reg;
    }
    // The last argument, 0, keeps a threshold that the environment already holds.
    setenv("GGML_CUDA_AR_BF16_THRESHOLD", "1048576", 0);

    using init_fn = void* (*)(ggml_backend_t* backends, size_t n);
    auto init = reinterpret_cast<init_fn>(ggml_backend_reg_get_proc_address(reg0, "ggml_backend_comm_init"));
    auto free_proc =
        reinterpret_cast<glm_tp_comm::free_fn>(ggml_backend_reg_get_proc_address(reg0, "ggml_backend_comm_free"));
    auto allreduce = reinterpret_cast<glm_tp_comm::allreduce_fn>(
        ggml_backend_reg_get_proc_address(reg0, "ggml_backend_comm_allreduce_tensor"));
    // free_proc may be null, as the glm_tp_comm destructor checks it before calling.
    if (init == nullptr || allreduce == nullptr) return false;
    void* context = init(model.backends, size_t(tp));
    if (context == nullptr) return false;
    // On a repeated call this assignment destroys the earlier glm_tp_comm, which frees its context
    // after the new one was made.
    model.tp_comm = std::make_unique<glm_tp_comm>(context, free_proc, allreduce);
    return true;
}

}  // namespace vxg_glm
