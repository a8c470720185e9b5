// Placeholder until the stand-in lands: backend type 1 is not available.
#include "platform/metal_backend.h"

namespace vxg::platform {
ggml_backend_t metal_backend_init() { return nullptr; }
bool backend_is_metal(ggml_backend_t) { return false; }
void metal_standin_fail_next_init(bool) {}
void metal_standin_set_op_refused(ggml_op, bool) {}
void metal_standin_reset_refusals() {}
}  // namespace vxg::platform
