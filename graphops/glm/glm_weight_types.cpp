#include "glm/glm_weight_types.h"

#include "ggml-cpu.h"

namespace vxg_glm {

namespace {

bool float_or_quantised(ggml_type type) {
    if (type < 0 || type >= GGML_TYPE_COUNT) return false;
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type);
}

// Whether backend runs the node op makes of a one-block weight of type and an F32 or
// I32 operand; true without a backend.
template <typename Op>
bool backend_runs(ggml_backend_t backend, ggml_type type, ggml_type operand, Op op) {
    if (backend == nullptr) return true;
    ggml_init_params params{ggml_tensor_overhead() * 3, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return false;
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, ggml_blck_size(type), 1);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, operand, operand == GGML_TYPE_I32 ? 1 : ggml_blck_size(type), 1);
    const bool ok = ggml_backend_supports_op(backend, op(ctx, w, x));
    ggml_free(ctx);
    return ok;
}

}  // namespace

bool matrix_type_multiplies(ggml_type type, ggml_backend_t backend) {
    if (!float_or_quantised(type)) return false;
    // The CPU computes a product through the type's dot product; a type without one has
    // no kernel at all.
    const ggml_type_traits_cpu* cpu = ggml_get_type_traits_cpu(type);
    if (cpu == nullptr || cpu->vec_dot == nullptr) return false;
    return backend_runs(backend, type, GGML_TYPE_F32, ggml_mul_mat);
}

bool rows_type_gathers(ggml_type type, ggml_backend_t backend) {
    if (!float_or_quantised(type)) return false;
    if (type != GGML_TYPE_F32 && ggml_get_type_traits(type)->to_float == nullptr) return false;
    return backend_runs(backend, type, GGML_TYPE_I32,
                        [](ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids) { return ggml_get_rows(ctx, w, ids); });
}

bool row_type_casts(ggml_type type, ggml_backend_t backend) {
    if (type == GGML_TYPE_F32) return true;
    if (!float_or_quantised(type) || ggml_get_type_traits(type)->to_float == nullptr) return false;
    auto cast = [](ggml_context* ctx, ggml_tensor* w, ggml_tensor*) { return ggml_cast(ctx, w, GGML_TYPE_F32); };
    return backend_runs(backend, type, GGML_TYPE_F32, cast);
}

const char* weight_type_name(ggml_type type) {
    return type >= 0 && type < GGML_TYPE_COUNT ? ggml_type_name(type) : "?";
}

}  // namespace vxg_glm
