// Backend type 1 on macOS: ggml's own Metal backend. The stand-in controls do nothing.
#include "platform/metal_backend.h"

#include "ggml-metal.h"

namespace vxg::platform {

ggml_backend_t metal_backend_init() { return ggml_backend_metal_init(); }

bool backend_is_metal(ggml_backend_t b) { return b != nullptr && ggml_backend_is_metal(b); }

void register_metal_device() {}

ggml_backend_reg_t backend_registry_by_name(const char* name) { return name ? ggml_backend_reg_by_name(name) : nullptr; }

void metal_standin_fail_next_init(bool) {}
void metal_standin_set_op_refused(ggml_op, bool) {}
void metal_standin_reset_refusals() {}
void metal_standin_set_n_threads(ggml_backend_t, int) {}

}  // namespace vxg::platform
