#pragma once
// Test support for the host-tensor binders: one call's binding of a fresh F32 tensor,
// and the way it took.

#include <cstdint>
#include <functional>

#include "ggml.h"
#include "runners/shared/host_tensor_binder.h"

namespace vxg_test {

struct BindOutcome {
    bool bound;         // placed in a buffer
    bool queued;        // on the call's upload list
    bool call_buffers;  // the call owns a buffer
};

// Binds a new F32 tensor of floats values with bind, inside a pin scope of its own.
BindOutcome bind_fresh_f32(int64_t floats, const std::function<void(vxg::HostBindContext&, ggml_tensor*)>& bind);

}  // namespace vxg_test
