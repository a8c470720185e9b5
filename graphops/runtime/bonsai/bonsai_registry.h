#pragma once
// Per-weight activation transforms of Bonsai weights: a sign flip and a normalised
// block Walsh-Hadamard transform, registered by the front-end per weight host pointer.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/core/handles.h"

namespace vxg {

// The two constant tensors of one transform on one backend. The buffer goes before the context.
struct DeviceConstants {
    ContextHandle context;
    BufferHandle buffer;
    ggml_tensor* hadamard = nullptr;  // "bonsai.normalized_hadamard", n x n
    ggml_tensor* signs = nullptr;     // "bonsai.signs", width
};

struct Transform {
    int32_t width = 0;
    int32_t hadamard_block = 0;
    int32_t lane_width = 0;
    int32_t lanes_per_group = 0;
    int32_t groups = 0;
    bool direction = false;  // false: activation side, true: row side
    std::vector<float> signs;
    std::map<ggml_backend_t, std::unique_ptr<DeviceConstants>> constants;
};

// Side of the product on which a transform applies.
constexpr bool kActivationSide = false;
constexpr bool kRowSide = true;

// Edge of the Hadamard constant: blocks of 1024 are two 512 halves combined afterwards.
inline int32_t hadamard_constant_size(int32_t hadamard_block) { return hadamard_block < 512 ? hadamard_block : 512; }

// Throws std::runtime_error with the registration failure sentence.
void bonsai_register_weight(const void* weight, int width, const float* signs, int hadamard_block, int direction,
                            int lane_width, int lanes_per_group, int groups);
void bonsai_unregister_weight(const void* weight);

bool bonsai_weight_has_transform(const void* weight);
// The weight's transform, or null; free of locking while nothing is registered.
std::shared_ptr<Transform> bonsai_find_transform(const void* weight);
// The transform's constants on the backend, built and uploaded on first use. Throws.
const DeviceConstants& bonsai_device_constants(Transform& transform, ggml_backend_t backend);
// Frees every transform's device constants (before the backends go).
void bonsai_clear_backend();

}  // namespace vxg
