#pragma once
// A V4.1 vision companion attached to a text model: the text/vision routing-bias
// tensors of every layer in per-device contexts, and a share of the encoder.

#include <array>
#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vxg_dsv41_vision {
class encoder;
}  // namespace vxg_dsv41_vision

namespace vxg_dsv4 {

struct dsv41_vision_attachment {
    std::shared_ptr<vxg_dsv41_vision::encoder> encoder;
    std::vector<ggml_tensor*> router_bias;  // per layer, F32 [n_expert, 2]
    std::array<ggml_context*, 9> contexts{};
    std::array<ggml_backend_buffer_t, 9> buffers{};

    dsv41_vision_attachment() = default;
    // Per device its buffer, then its context; the encoder share goes last.
    ~dsv41_vision_attachment();
    dsv41_vision_attachment(const dsv41_vision_attachment&) = delete;
    dsv41_vision_attachment& operator=(const dsv41_vision_attachment&) = delete;
};

}  // namespace vxg_dsv4
