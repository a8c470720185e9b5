/*
 * Runs a binder on one fresh tensor and reports where the tensor ended up.
 */
#include "testing/bind_probe.h"

#include "runtime/memory/cache_pins.h"

namespace vxg_test {

BindOutcome bind_fresh_f32(int64_t floats, const std::function<void(vxg::HostBindContext&, ggml_tensor*)>& bind) {
    // The context allocates no tensor data, so t starts without a buffer and a non-null one
    // afterwards comes from bind.
    ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, floats);
    vxg::CachePinScope pins;
    vxg::HostBindContext bc;
    bind(bc, t);
    const BindOutcome o{t->buffer != nullptr, bc.uploads.size() == 1 && bc.uploads[0].tensor == t,
                        !bc.buffers.empty()};
    ggml_free(ctx);
    return o;
}

}  // namespace vxg_test
