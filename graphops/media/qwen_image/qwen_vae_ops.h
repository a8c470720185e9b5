#pragma once
// The op kinds of the VAE runner, each turned into graph nodes over the slot tensors.

#include <cstdint>

#include "ggml.h"
#include "graphops/qwen_vae.h"
#include "runners/shared/layer_call.h"

namespace vxg {

class VaeOpBuilder {
public:
    // fast: the vendor convolution runs the graph, so every convolution is direct.
    VaeOpBuilder(LayerCall& call, const VXGgmlQwenVaeRunDesc& d, bool fast, int64_t im2col_budget);

    // The result of op over x (the src slot), given every slot for the add; null with
    // the refusal in error().
    ggml_tensor* apply(const VXGgmlQwenVaeOp& op, ggml_tensor* x, ggml_tensor* const slots[8]);
    const char* error() const { return error_; }

private:
    // A table weight bound as an F32 tensor of the given extents; null when the index,
    // the pointer or the byte count does not fit.
    ggml_tensor* weight(int32_t index, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
    ggml_tensor* refuse(const char* message);

    ggml_tensor* conv(const VXGgmlQwenVaeOp& op, ggml_tensor* x);
    ggml_tensor* rms_norm(const VXGgmlQwenVaeOp& op, ggml_tensor* x);
    ggml_tensor* attention(const VXGgmlQwenVaeOp& op, ggml_tensor* x);

    LayerCall& call_;
    ggml_context* ctx_;
    const VXGgmlQwenVaeWeight* weights_;
    int32_t weight_count_;
    bool fast_;
    int64_t budget_;
    const char* error_ = nullptr;
};

}  // namespace vxg
