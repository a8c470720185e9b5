/*
 * Gives layer weight matrices storage in the CPU device's extra buffer types when one of them can
 * multiply the tensor with F32 input. place_cpu_layouts asks the registry for those types, probes
 * each candidate through layout_takes_product and binds the tensor to a buffer of the first type
 * that accepts. It returns the bound names and sets token_padding to 4 only when the quantised
 * layer matrices are all covered.
 */
#include "glm/embedding/load_steps.h"

namespace vxg_embeddings {
namespace {

using extra_bufts_fn = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);

// Biases and norms have a single row and fail the second test.
bool layer_matrix(const std::string& name, const ggml_tensor* t) {
    return name.rfind("blk.", 0) == 0 && t->ne[1] >= 2;
}

// Whether the device multiplies t, held in a buffer of this type, with F32 activations.
bool layout_takes_product(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft, const ggml_tensor* t) {
    ggml_init_params params = {8 * ggml_tensor_overhead() + 4096, nullptr, true};
    ggml_context* probe = ggml_init(params);
    require(probe != nullptr, "cannot allocate CPU layout probe");
    // A zero-size buffer is enough: it gives the probe tensor a buffer type to test and needs no
    // weight memory.
    ggml_backend_buffer_t empty = ggml_backend_buft_alloc_buffer(buft, 0);
    if (!empty) {
        ggml_free(probe);
        return false;
    }
    ggml_tensor* w = ggml_dup_tensor(probe, t);
    w->buffer = empty;
    ggml_tensor* x = ggml_new_tensor_2d(probe, GGML_TYPE_F32, t->ne[0], 16);
    const bool ok = ggml_backend_dev_supports_op(dev, ggml_mul_mat(probe, w, x));
    ggml_backend_buffer_free(empty);
    ggml_free(probe);
    return ok;
}

}  // namespace

std::set<std::string> place_cpu_layouts(encoder& e) {
    std::set<std::string> placed;
    ggml_backend_dev_t dev = ggml_backend_get_device(e.backend);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    auto extra = reg ? reinterpret_cast<extra_bufts_fn>(
                           ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                     : nullptr;
    ggml_backend_buffer_type_t* bufts = extra ? extra(dev) : nullptr;
    if (!bufts || !*bufts) return placed;

    for (const auto& [name, t] : e.tensors) {
        // Tensors the file adds beyond the encoder's may be 3-D or 4-D, which ggml's
        // product would refuse by assertion; they are never multiplied anyway.
        if (!layer_matrix(name, t) || t->ne[2] != 1 || t->ne[3] != 1) continue;
        for (ggml_backend_buffer_type_t* b = bufts; *b; ++b) {
            if (!layout_takes_product(dev, *b, t)) continue;
            ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(*b, ggml_backend_buft_get_alloc_size(*b, t));
            require(buf != nullptr, "cannot allocate optimized CPU weights");
            // Recorded before the tensor is bound, so the encoder already holds the buffer if the
            // next check fails.
            e.optimised.push_back(buf);
            require(ggml_backend_tensor_alloc(buf, t, ggml_backend_buffer_get_base(buf)) == GGML_STATUS_SUCCESS,
                    "cannot initialize optimized CPU weight tensor");
            ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            placed.insert(name);
            break;
        }
    }

    bool covers = !placed.empty();
    // A quantised 3-D layer tensor is skipped above yet counts here, so one such tensor keeps the
    // padding as it was.
    for (const auto& [name, t] : e.tensors)
        if (layer_matrix(name, t) && ggml_is_quantized(t->type) && !placed.count(name)) covers = false;
    if (covers) e.token_padding = 4;
    return placed;
}

}  // namespace vxg_embeddings
