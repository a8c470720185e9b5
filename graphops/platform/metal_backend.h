#pragma once
// Backend type 1. On macOS this is ggml's Metal backend; elsewhere a stand-in that
// computes on the CPU but presents itself as a GPU device with asynchronous downloads.

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg::platform {

ggml_backend_t metal_backend_init();
bool backend_is_metal(ggml_backend_t b);

// ggml's Metal backend puts its device in ggml's device registry by itself (registry
// "MTL"); the Linux stand-in does so here, once, so that engines which open their own
// backends by registry or device name find it as on a Mac. metal_backend_init and
// backend_registry_by_name call it; calling it again does nothing.
void register_metal_device();
// ggml's registry of that name ("MTL", "CPU", ...), the Metal device registered first;
// null when there is none.
ggml_backend_reg_t backend_registry_by_name(const char* name);

// Test controls (stand-in only; no-ops on macOS).
void metal_standin_fail_next_init(bool fail);
void metal_standin_set_op_refused(ggml_op op, bool refused);
void metal_standin_reset_refusals();

// Threads of the stand-in's inner CPU backend (hardware threads by default). The same
// is reachable through the "ggml_backend_set_n_threads" proc address of the device's
// registry. No-op for other backends and on macOS.
void metal_standin_set_n_threads(ggml_backend_t b, int n_threads);

}  // namespace vxg::platform
